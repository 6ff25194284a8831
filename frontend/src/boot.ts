// The page's background work, started once the store has its first settings:
// site check-in, update checks, the phone link, the recorder's error listener
// and the exchange sequencer.
import { start_phone_bridge } from './phone/bridge';
import { listen_recordings } from './radio/recordings';
import { start_site_checkin } from './services/checkin';
import { start_sequencer } from './services/sequencer';
import { start_update_checks } from './services/updates';
import { when_started } from './store';

export function boot(): void {
  for (const start of [start_site_checkin, start_update_checks, start_phone_bridge, listen_recordings, start_sequencer]) {
    when_started(start);
  }
}
