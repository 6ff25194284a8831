// Background work started by the store's init: site check-in, update checks
// and the phone bridge.
export { start_phone_bridge } from '../phone/bridge';
export { start_site_checkin } from './checkin';
export { start_update_checks } from './updates';
