// The FT8/FT4 exchange. Its 100 ms tick and decode handling arrive with the
// Radio tab; logging a prepared contact already works.
import { core_api, type Qso } from '../api';
import { invoke_command } from '../bridge';
import { t } from '../i18n';
import { count_usage } from './usage';

export interface Ft8State {
  dx: string;
  dxGrid: string;
  tx: number;
  enabled: boolean;
  auto: boolean;
  startedAt: number;
  even: boolean;
  hz: number;
  report: string;
  rptRcvd: string;
  heard: string;
  stage: 'idle' | 'cq' | 'calling' | 'done';
  lastSent: string;
  sentAt: number;
  unanswered: number;
  logged: boolean;
  log: string[];
}

export const ft8_idle = (): Ft8State => ({
  dx: '', dxGrid: '', tx: 6, enabled: false, auto: true, startedAt: 0, even: true, hz: 1500,
  report: '', rptRcvd: '', heard: 'none', stage: 'idle', lastSent: '', sentAt: 0, unanswered: 0,
  logged: false, log: [],
});

let started = false;

export function start_sequencer(): void {
  if (started) return;
  started = true;
}

export function handle_exchange_decode(_decode: unknown): void {
  // The exchange follows decodes once transmitting exists.
}

export interface LogHooks {
  setFt8: (p: Partial<Ft8State>) => void;
  reload: () => Promise<void>;
  showToast: (text: string) => void;
}

/** Adds the contact and tells the operator how it went. */
export async function log_qso_now(qso: Qso, hooks: LogHooks): Promise<boolean> {
  try {
    await core_api.addQso(qso);
  } catch (err) {
    hooks.showToast(String(err));
    return false;
  }
  count_usage('qsos');
  hooks.setFt8({ logged: true });
  hooks.showToast(t('ft8.logged', { call: qso.call }));
  invoke_command('ui_log', { msg: `Logged: ${qso.call} ${qso.rst_sent ?? ''}/${qso.rst_rcvd ?? ''}` }).catch(() => {});
  void hooks.reload().catch(() => {});
  return true;
}
