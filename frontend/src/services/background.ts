// Background work of later screens: site check-in, update checks and the
// phone bridge. They start from the store's init; until their sides exist
// they do nothing, so a fresh install stays quiet.

let checkinStarted = false;
let updatesStarted = false;
let phoneStarted = false;

export function start_site_checkin(): void {
  if (checkinStarted) return;
  checkinStarted = true;
}

export function start_update_checks(): void {
  if (updatesStarted) return;
  updatesStarted = true;
}

export function start_phone_bridge(): void {
  if (phoneStarted) return;
  phoneStarted = true;
}
