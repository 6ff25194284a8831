// Background work started by the store's init: site check-in, update checks
// the phone bridge and the screen recorder's error listener.
export { start_phone_bridge } from '../phone/bridge';
export { start_site_checkin } from './checkin';
export { start_update_checks } from './updates';
export { listen_recordings } from '../radio/recordings';
