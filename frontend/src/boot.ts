// The page's background work, started once the store has its first settings:
// site check-in, update checks, the phone link, the recorder's error listener
// and the exchange sequencer.
import { start_phone_link } from './phone/link';
import { publish_dialog_open } from './recording/publish';
import { audio_recording_active, listen_recordings, video_recording_active } from './recording/recordings';
import { start_site_checkin } from './tasks/checkin';
import { start_sequencer } from './tasks/sequencer';
import { start_update_checks, update_busy_probes } from './tasks/updates';
import { when_started } from './store';

export function boot(): void {
  // An update installed now would cut off a recording or a publishing.
  update_busy_probes.push(audio_recording_active, video_recording_active, publish_dialog_open);
  for (const start of [start_site_checkin, start_update_checks, start_phone_link, listen_recordings, start_sequencer]) {
    when_started(start);
  }
}
