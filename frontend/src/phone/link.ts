// The phone link: a paired phone's commands arrive as "remote:cmd" and run
// through the page's own machinery; what only the page knows (heard-station
// status, the exchange, the receiver's source) is pushed back to the phone.
import { rx_api } from '../api';
import { invoke_command, listen_event } from '../core_bridge';
import { spot_status } from '../alerts';
import { app_store } from '../store';

type Rec = Record<string, any>;

/** The auto-sequencer's state and operations the link uses; the sequencer installs its own. */
export interface PhoneSequencer {
  state(): Rec;
  subscribe(listener: () => void): () => void;
  answer_decode(decode: Rec): void;
  call_cq(): void;
  halt_exchange(): void;
  choose_tx_message(slot: number): void;
  can_transmit(): boolean;
  exchange_messages(ft8: Rec): string[];
  period_info(): { len: number };
}

const NO_EXCHANGE: Rec = {};
const idle_sequencer: PhoneSequencer = {
  state: () => NO_EXCHANGE,
  subscribe: () => () => {},
  answer_decode: () => {},
  call_cq: () => {},
  halt_exchange: () => {},
  choose_tx_message: () => {},
  can_transmit: () => false,
  exchange_messages: () => [],
  period_info: () => ({ len: 15 }),
};

let sequencer: PhoneSequencer = idle_sequencer;
let unwatch = (): void => {};

export function set_phone_sequencer(s: PhoneSequencer | null): void {
  unwatch();
  sequencer = s ?? idle_sequencer;
  unwatch = sequencer.subscribe(() => {
    if (started) qso_state_changed();
  });
}

const push = (ev: string, data: unknown): void => {
  invoke_command('remote_push', { ev, data }).catch(() => {});
};

const CODE_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';

/** Eight characters of the alphabet from the cryptographic source, "XXXX-XXXX". */
export function make_phone_code(): string {
  const values = new Uint32Array(8);
  crypto.getRandomValues(values);
  const chars = Array.from(values, (v) => CODE_ALPHABET[v % 32]);
  return `${chars.slice(0, 4).join('')}-${chars.slice(4).join('')}`;
}

let started = false;
let lastHeardSig = '';
let heardTimer: ReturnType<typeof setTimeout> | null = null;
let lastSourceKey = '';
let lastFt8: unknown = null;
let lastCanTx: boolean | null = null;

const HEARD_FOLD_MS = 400;

export function push_heard_status(): void {
  heardTimer = null;
  const s = app_store.getState();
  if (!s.phoneOn) return;
  const myCall = String(s.settings.my_call ?? '').toUpperCase();
  const rows: Record<string, Rec> = {};
  for (const [call, st] of Object.entries(s.spots ?? {})) {
    const square = String(st?.grid ?? '').slice(0, 4).toUpperCase();
    rows[call] = {
      st: spot_status(st, myCall, s.settings, s.worked),
      qso: square !== '' && s.worked.grids.has(square),
      qsl: square !== '' && s.worked.confirmed.has(square),
    };
  }
  const raw = s.settings.spot_ttl_min;
  const n = raw == null || String(raw).trim() === '' ? NaN : Number(raw);
  const ttl_min = Number.isFinite(n) ? n : 2;
  const sig = JSON.stringify(rows) + ttl_min;
  if (sig === lastHeardSig) return;
  lastHeardSig = sig;
  push('heard:st', { ttl_min, rows });
}

export function push_qso_state(): void {
  const s = app_store.getState();
  if (!s.phoneOn) return;
  const ft8 = sequencer.state();
  push('qso:state', {
    dx: ft8.dx, dx_grid: ft8.dxGrid, tx: ft8.tx, enabled: ft8.enabled, auto: ft8.auto, stage: ft8.stage,
    report: ft8.report, rpt_rcvd: ft8.rptRcvd, logged: ft8.logged, can_tx: sequencer.can_transmit(),
    msgs: sequencer.exchange_messages(ft8), log: (ft8.log ?? []).slice(0, 8), even: ft8.even,
    period: sequencer.period_info().len,
  });
}

/** Where the receiver listens, from the Radio tab when it is there, else from the settings. */
export function source_record(): Rec {
  const s = app_store.getState();
  const api = s.remoteApi;
  if (api) return api.current();
  const src = String(s.settings.rx_kiwi ?? '');
  if (src.startsWith('air:')) return { kind: 'air', name: '', host: '' };
  if (src.startsWith('rig:') || src.startsWith('sdr:'))
    return { kind: 'mine', name: s.rxStatus?.rig_name || s.settings.rig_name || '', host: '' };
  let name = src;
  try {
    const meta = JSON.parse(s.settings.rx_src || '{}') ?? {};
    if (meta.name) {
      name = String(meta.name);
      if (meta.loc && !name.includes(String(meta.loc))) name += `, ${meta.loc}`;
    } else {
      name = src.replace(/^https?:\/\//, '');
    }
  } catch {
    name = src;
  }
  return { kind: 'online', name, host: src };
}

export function push_source(): void {
  if (!app_store.getState().phoneOn) return;
  push('src', source_record());
}

const num = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

export async function run_phone_command(c: Rec): Promise<void> {
  const s = app_store.getState();
  const api = s.remoteApi;
  try {
    switch (c?.cmd) {
      case 'start':
        if (api) await api.start();
        break;
      case 'stop':
        if (api) await api.stop();
        else await rx_api.stop();
        break;
      case 'tune':
        if (num(c.khz) && c.khz > 0) {
          const req: Rec = { dial_khz: c.khz, df: null, call: '', rx: c.host };
          if (c.mode != null) req.mode = String(c.mode).toUpperCase();
          s.setTuneRequest(req);
        }
        break;
      case 'ft8':
        await rx_api.command({ cmd: 'ft8', on: !!c.on, ft4: false });
        break;
      case 'ptt':
        await rx_api.command({ cmd: 'raw', line: c.on ? 'PTT 1' : 'PTT 0' });
        break;
      case 'tx':
        if (c.kind) {
          await rx_api.command({
            cmd: 'tx', kind: c.kind, text: c.text || '', hz: c.hz || 1500, secs: c.secs || 0, start_at: 0, mode: '', data: '',
          });
        }
        break;
      case 'txstop':
        await rx_api.command({ cmd: 'tx_stop' });
        break;
      case 'call':
        if (c.decode?.call) {
          sequencer.answer_decode({
            slot_utc: '', time_ms: Date.now(), snr: 0, dt: 0, freq: 1500, text: '', band: '', dial_khz: 0, mode: 'FT8',
            ...c.decode,
          });
        }
        break;
      case 'cq':
        sequencer.call_cq();
        break;
      case 'halt':
        sequencer.halt_exchange();
        break;
      case 'source':
        if (['mine', 'air', 'kiwi'].includes(c.src) && api) await api.source(c.src, c.host);
        break;
      case 'receivers':
        push('receivers', (api && (await api.receivers())) || []);
        break;
      case 'txslot':
        // Whole numbers 1 to 6 only.
        if (Number.isInteger(c.slot) && c.slot >= 1 && c.slot <= 6) sequencer.choose_tx_message(c.slot);
        break;
      default:
        break;
    }
  } catch (err) {
    console.warn('remote cmd', c?.cmd, err);
  }
}

async function on_phone(connected: boolean, via: string): Promise<void> {
  const s = app_store.getState();
  if (connected) {
    s.setPhoneOn(via);
  } else {
    // Another phone may still be paired: keep its road.
    s.setPhoneOn('');
    try {
      const info = await invoke_command('remote_info');
      const still = (info?.phones ?? [])[0];
      if (still?.via) app_store.getState().setPhoneOn(String(still.via));
    } catch {
      // No answer: no phone then.
    }
    return;
  }
  push_qso_state();
  push_source();
  lastHeardSig = '';
  push_heard_status();
  const api = app_store.getState().remoteApi;
  if (api) {
    try {
      await api.autoSource();
      push_source();
    } catch {
      // The source stays as it was.
    }
  }
}

export function start_phone_link(): void {
  if (started) return;
  started = true;
  listen_event('remote:cmd', (e) => {
    void run_phone_command(e.payload as Rec);
  }).catch(() => {});
  listen_event('remote:phone', (e) => {
    const p = (e.payload ?? {}) as Rec;
    void on_phone(!!p.connected, String(p.via ?? ''));
  }).catch(() => {});
  app_store.subscribe((s, prev) => {
    if (s.spots !== prev.spots || s.worked !== prev.worked || s.settings.spot_ttl_min !== prev.settings.spot_ttl_min) {
      if (!heardTimer) heardTimer = setTimeout(push_heard_status, HEARD_FOLD_MS);
    }
    const key = `${s.settings.rx_kiwi ?? ''}|${s.settings.rx_src ?? ''}|${s.rxStatus?.rig_name ?? ''}`;
    if (key !== lastSourceKey) {
      lastSourceKey = key;
      push_source();
    }
    qso_state_changed();
  });
}

// The exchange, or whether the rig lets it transmit, changed: the phone hears of it.
function qso_state_changed(): void {
  const ft8 = sequencer.state();
  const canTx = sequencer.can_transmit();
  if (ft8 === lastFt8 && canTx === lastCanTx) return;
  lastFt8 = ft8;
  lastCanTx = canTx;
  push_qso_state();
}

/** Forgets the link's state (tests). */
export function reset_phone_link_for_test(): void {
  started = false;
  lastHeardSig = '';
  if (heardTimer) clearTimeout(heardTimer);
  heardTimer = null;
  lastSourceKey = '';
  lastFt8 = null;
  lastCanTx = null;
  set_phone_sequencer(null);
}
