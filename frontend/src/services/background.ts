// Background work of later screens: site check-in, update checks and the
// phone bridge. They start from the store's init; until their sides exist
// they do nothing, so a fresh install stays quiet.
export { start_phone_bridge } from '../phone/bridge';

let checkinStarted = false;
let updatesStarted = false;

export function start_site_checkin(): void {
  if (checkinStarted) return;
  checkinStarted = true;
}

export function start_update_checks(): void {
  if (updatesStarted) return;
  updatesStarted = true;
}
