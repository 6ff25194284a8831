// The FT8/FT4/MSK144 exchange: picks the next standard message from what the
// other station sent, transmits it at the start of our period through the rig
// session, and logs the contact once.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { core_api, rx_api, type Qso } from '../api';
import { invoke_command, listen_event, type Unlisten } from '../core_bridge';
import { t } from '../i18n';
import { set_phone_sequencer } from '../phone/link';
import { app_store } from '../store';
import { log_mode_for } from '../tables';
import { count_usage } from '../usage';

type Rec = Record<string, any>;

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

export function ft8_idle(): Ft8State {
  return {
    dx: '', dxGrid: '', tx: 6, enabled: false, auto: true, startedAt: 0, even: true, hz: 1500,
    report: '', rptRcvd: '', heard: 'none', stage: 'idle', lastSent: '', sentAt: 0, unanswered: 0,
    logged: false, log: [],
  };
}

/** The one clock of the sequencer (ms since 1970); tests replace it. */
export const seq_clock = { now: (): number => Date.now() };

export const TICK_MS = 100;
const LOOKAHEAD_S = 0.2;
const LATE_S = 2.5;
const LEAD_S = 0.5;
const WAIT_MS = 3000;
const UNANSWERED_MAX = 6;
const LOG_LINES = 40;
const LOOKUP_MS = 4000;
const NO_DX = '\u2026';

let timer: ReturnType<typeof setInterval> | null = null;
let unwatch: (() => void) | null = null;
let decodes: Promise<Unlisten> | null = null;
let lastPeriod = -1;
let waitingSince = 0;

/** The exchange's own state, apart from the page's store. */
export const exchange_store = createStore<Ft8State>()(() => ft8_idle());
export const useExchange = (): Ft8State => useStore(exchange_store);
export const setFt8 = (p: Partial<Ft8State>): void => exchange_store.setState(p);

const st = () => app_store.getState();
const ft8 = () => exchange_store.getState();

export const my_call = (s: Rec = st().settings) => String(s.my_call ?? '').trim().toUpperCase();
export const my_grid4 = (s: Rec = st().settings) => String(s.my_grid ?? '').trim().toUpperCase().slice(0, 4);

export function exchange_mode(settings: Rec = st().settings): 'FT8' | 'FT4' | 'MSK144' {
  const m = String(settings.rx_mode ?? '');
  return m === 'FT4' || m === 'MSK144' ? m : 'FT8';
}

export const period_length = (mode = exchange_mode()) => (mode === 'FT4' ? 7.5 : 15);

export function period_of(tSec: number, len = period_length()) {
  const index = Math.floor(tSec / len);
  return { index, even: index % 2 === 0, start: index * len };
}

export function period_info() {
  const len = period_length();
  const now = seq_clock.now() / 1000;
  const p = period_of(now, len);
  const into = now - p.start;
  const ours = p.even === ft8().even;
  const nextOurs = (ours ? 2 * len : len) - into;
  return { len, into, ours, nextOurs };
}

/** A report as sent on the air: sign and two digits, limited to -30…+30. */
export function format_report(snr: unknown): string {
  const n = Number(snr);
  if (!Number.isFinite(n)) return '+00';
  const r = Math.max(-30, Math.min(30, Math.round(n)));
  const v = r === 0 ? 0 : r; // no "-00" from -0.4
  return `${v < 0 ? '-' : '+'}${String(Math.abs(v)).padStart(2, '0')}`;
}

export function exchange_messages(f: Ft8State = ft8(), settings: Rec = st().settings): string[] {
  const d = f.dx || NO_DX;
  const c = my_call(settings);
  const g = my_grid4(settings);
  const r = f.report || '-00';
  return [`${d} ${c} ${g}`, `${d} ${c} ${r}`, `${d} ${c} R${r}`, `${d} ${c} RR73`, `${d} ${c} 73`, `CQ ${c} ${g}`];
}

const HEARD = ['none', 'call', 'report', 'rreport', 'rr73', '73'];

/** Which of Tx1…Tx6 the exchange has reached. */
export function message_availability(f: Ft8State = ft8()): boolean[] {
  const h = HEARD.indexOf(f.heard);
  const has = Boolean(f.dx);
  return [has, has && h >= 1, has && h >= 2, has && h >= 3, has && (h >= 4 || f.logged), true];
}

export function can_transmit(s: Rec = st()): boolean {
  const x = s.rxStatus;
  if (!x?.running || x.source !== 'rig' || !x.rig_connected || x.rig_receiver) return false;
  if (!x.ft8 && x.decoder !== 'msk144') return false;
  return my_call(s.settings) !== '' && s.settings.swl !== '1';
}

export function stop_reason(s: Rec = st()): string {
  const x = s.rxStatus ?? {};
  if (s.settings.swl === '1') return t('ft8.whyListener');
  if (!my_call(s.settings)) return t('ft8.whyNoCall');
  if (!x.running || x.source !== 'rig' || !x.rig_connected) return t('ft8.whyNoLink');
  if (x.rig_receiver) return t('ft8.whyRx');
  return t('ft8.whyMode');
}

const two = (n: number) => String(n).padStart(2, '0');

/** Adds a line to the exchange log, newest first. */
export function exchange_log(text: string): void {
  const d = new Date(seq_clock.now());
  const line = `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())} ${text}`;
  setFt8({ log: [line, ...ft8().log].slice(0, LOG_LINES) });
}

const parity_of_decode = (d: Rec) => period_of(Number(d.time_ms ?? 0) / 1000).even;
const grid4 = (g: unknown) => String(g ?? '').trim().toUpperCase().slice(0, 4);
const last_word = (text: unknown) => {
  const w = String(text ?? '').toUpperCase().split(/\s+/).filter(Boolean);
  return w[w.length - 1] ?? '';
};

export function answer_decode(d: Rec): void {
  const call = String(d?.call ?? '').trim().toUpperCase();
  const me = my_call();
  if (!call || call === me) return;
  const cur = ft8();
  const g = grid4(d.grid);
  const next: Partial<Ft8State> = {
    dx: call,
    dxGrid: g || (call === cur.dx ? cur.dxGrid : ''),
    even: !parity_of_decode(d),
    enabled: true,
    stage: 'calling',
    unanswered: 0,
    logged: false,
    report: format_report(d.snr),
    rptRcvd: '',
    heard: 'none',
    startedAt: seq_clock.now(),
  };
  const toMe = me !== '' && String(d.to ?? '').toUpperCase() === me;
  const lw = last_word(d.text);
  const rpt = String(d.report ?? '').toUpperCase();
  if (toMe && (lw === 'RR73' || lw === 'RRR')) Object.assign(next, { heard: 'rr73', tx: 5 });
  else if (toMe && rpt) {
    const r = rpt.startsWith('R');
    Object.assign(next, { rptRcvd: r ? rpt.slice(1) : rpt, heard: r ? 'rreport' : 'report', tx: r ? 4 : 3 });
  } else if (toMe) Object.assign(next, { heard: 'call', tx: 2 });
  else next.tx = 1;
  setFt8(next);
  exchange_log(`${t('ft8.calling')} ${call}`);
}

export function call_cq(): void {
  const len = period_length();
  const idx = Math.floor((seq_clock.now() / 1000 + 1) / len) + 1;
  setFt8({
    dx: '', dxGrid: '', report: '', rptRcvd: '', tx: 6, enabled: true, stage: 'cq', unanswered: 0,
    logged: false, heard: 'none', even: idx % 2 === 0,
  });
  exchange_log(t('ft8.cqNote'));
}

export function halt_exchange(): void {
  setFt8({ enabled: false, stage: 'idle' });
  rx_api.command({ cmd: 'tx_stop' }).catch(() => {});
}

/** Selects Tx n; anything but a whole number 1…6 (a phone may send 2.5) is refused. */
export function choose_tx_message(n: unknown): boolean {
  const v = typeof n === 'string' && n.trim() !== '' ? Number(n) : n;
  if (typeof v !== 'number' || !Number.isInteger(v) || v < 1 || v > 6) return false;
  setFt8({ tx: v });
  return true;
}

export function handle_exchange_decode(d: Rec): void {
  const me = my_call();
  const f = ft8();
  if (!me || !f.enabled || !d) return;
  const call = String(d.call ?? '').trim().toUpperCase();
  if (!call || call === me || String(d.to ?? '').toUpperCase() !== me) return;

  if (!f.dx) {
    if (f.stage !== 'cq') return;
    setFt8({
      dx: call, dxGrid: grid4(d.grid), even: !parity_of_decode(d), report: format_report(d.snr),
      tx: f.auto ? 2 : f.tx, unanswered: 0, logged: false, stage: 'calling', heard: 'call', startedAt: seq_clock.now(),
    });
    exchange_log(`${call} ${t('ft8.answeredCq')}`);
    return;
  }
  if (call !== f.dx) return;

  const words = String(d.text ?? '').toUpperCase().split(/\s+/).filter(Boolean);
  const lw = words[words.length - 1] ?? '';
  const p: Partial<Ft8State> = { unanswered: 0, even: !parity_of_decode(d) };
  let next = 0;
  let logNow = false;
  const rpt = String(d.report ?? '').toUpperCase();
  if (lw === 'RR73' || lw === 'RRR') {
    next = 5;
    Object.assign(p, { stage: 'calling', heard: 'rr73' });
  } else if (lw === '73') {
    p.heard = '73';
    if (f.auto) {
      Object.assign(p, { stage: 'done', enabled: false });
      if (!f.logged) {
        logNow = true;
        p.logged = true;
      }
    }
  } else if (rpt) {
    if (rpt.startsWith('R')) Object.assign(p, { rptRcvd: rpt.slice(1), heard: 'rreport' }), (next = 4);
    else Object.assign(p, { rptRcvd: rpt, heard: 'report', report: f.report || format_report(d.snr) }), (next = 3);
  } else if (d.grid || words.length === 3) {
    Object.assign(p, { dxGrid: grid4(d.grid) || f.dxGrid, report: f.report || format_report(d.snr), heard: 'call' });
    next = 2;
  }
  if (f.auto && next) p.tx = next;
  setFt8(p);
  if (logNow) void log_exchange(ft8());
  reopen_period_for_late_decode(f.lastSent);
}

/**
 * A decode that arrives after our period began (decoding takes a while)
 * and changes what we send: this period is used already, by the message
 * the decode has just answered. It is opened again, so the next tick sends
 * the new message in its place while that can still be heard (2.5 s), instead
 * of repeating the old one for a whole period.
 */
function reopen_period_for_late_decode(sentBefore: string): void {
  const f = ft8();
  if (!f.enabled || !f.auto) return;
  const p = period_of(seq_clock.now() / 1000 + LOOKAHEAD_S);
  if (p.index !== lastPeriod || p.even !== f.even) return;
  const msg = exchange_messages(f)[f.tx - 1];
  if (msg && msg !== sentBefore) lastPeriod = -1;
}

const utc8 = (d: Date) => `${d.getUTCFullYear()}${two(d.getUTCMonth() + 1)}${two(d.getUTCDate())}`;
const utc6 = (d: Date) => `${two(d.getUTCHours())}${two(d.getUTCMinutes())}${two(d.getUTCSeconds())}`;
const orNull = (v: unknown) => (v === undefined || v === null || String(v) === '' ? null : String(v));

const BANDS: [string, number, number][] = [
  ['160m', 1800, 2000], ['80m', 3500, 4000], ['60m', 5250, 5450], ['40m', 7000, 7300], ['30m', 10100, 10150],
  ['20m', 14000, 14350], ['17m', 18068, 18168], ['15m', 21000, 21450], ['12m', 24890, 24990], ['10m', 28000, 29700],
  ['6m', 50000, 54000], ['4m', 70000, 70500], ['2m', 144000, 148000], ['70cm', 430000, 440000], ['23cm', 1240000, 1300000],
];

export function band_of_khz(khz: number): string {
  return BANDS.find(([, lo, hi]) => khz >= lo && khz <= hi)?.[0] ?? '';
}

/** Fields every radio-side QSO shares: date, band, frequency and station. */
export function base_qso(startedAt: number, offsetHz: number, s: Rec = st()): Qso {
  const d = new Date(startedAt || seq_clock.now());
  const f = Number(s.rxStatus?.freq_khz ?? 0) || 0;
  return {
    qso_date: utc8(d), time_on: utc6(d), call: '', band: band_of_khz(f),
    freq: f > 0 ? (f * 1000 + offsetHz) / 1e6 : null,
    mode: '', submode: null, rst_sent: null, rst_rcvd: null, gridsquare: null, name: null, qth: null,
    my_gridsquare: orNull(s.settings.my_grid), station_callsign: orNull(s.settings.my_call), comment: null,
    prop_mode: s.settings.rx_kiwi === 'air:' ? 'INTERNET' : null,
  } as Qso;
}

export function exchange_qso_record(f: Ft8State, s: Rec = st()): Qso {
  const mode = exchange_mode(s.settings);
  return {
    ...base_qso(f.startedAt, f.hz, s), call: f.dx, mode: log_mode_for(mode), submode: mode === 'FT4' ? 'FT4' : null,
    rst_sent: orNull(f.report), rst_rcvd: orNull(f.rptRcvd), gridsquare: orNull(f.dxGrid),
  } as Qso;
}

/** Name, QTH and grid from the online lookup, when one is set up and answers within 4 s. */
export async function enrich_with_lookup(q: Qso & { _source?: string }, s: Rec = st()): Promise<Qso & { _source?: string }> {
  if (!s.settings.qrz_user && !s.settings.hamqth_user) return q;
  let to: ReturnType<typeof setTimeout> | undefined;
  const timeout = new Promise<null>((res) => (to = setTimeout(() => res(null), LOOKUP_MS)));
  try {
    const r: Rec | null = await Promise.race([core_api.onlineLookup(String(q.call)), timeout]);
    if (!r) return q;
    const out: Rec = { ...q };
    if (!out.name && r.name) out.name = r.name;
    if (!out.qth && r.qth) out.qth = r.qth;
    if (!out.gridsquare && r.gridsquare) out.gridsquare = String(r.gridsquare).toUpperCase().slice(0, 6);
    out._source = r.source;
    return out as Qso & { _source?: string };
  } catch {
    return q;
  } finally {
    clearTimeout(to);
  }
}

const log_hooks = (): LogHooks => ({ setFt8, reload: () => st().reload(), showToast: (x) => st().showToast(x) });

export async function log_exchange(f: Ft8State): Promise<void> {
  const q = await enrich_with_lookup(exchange_qso_record(f));
  if (st().settings.log_prompt === '0') {
    const { _source, ...plain } = q;
    void _source;
    await log_qso_now(plain as Qso, log_hooks());
  } else st().setLogPrompt(q);
}

export async function open_log_prompt(): Promise<void> {
  const f = ft8();
  if (!f.dx) return;
  st().setLogPrompt(await enrich_with_lookup(exchange_qso_record(f)));
}

function stop_now(why: string | null): void {
  waitingSince = 0;
  setFt8({ enabled: false, stage: 'idle' });
  if (why) st().showToast(t('ft8.stoppedWhy', { why }));
}

export async function sequencer_tick(): Promise<void> {
  const s = st();
  const f = ft8();
  if (!f.enabled) {
    waitingSince = 0;
    return;
  }
  if (!can_transmit(s)) {
    const x = s.rxStatus ?? {};
    if (!x.running || x.source !== 'rig') return stop_now(stop_reason(s));
    const nowMs = seq_clock.now();
    if (!waitingSince) waitingSince = nowMs;
    if (nowMs - waitingSince > WAIT_MS) {
      const diag = {
        running: x.running, source: x.source, rig_connected: x.rig_connected, rig_receiver: x.rig_receiver,
        ft8: x.ft8, decoder: x.decoder, call: my_call(s.settings), swl: s.settings.swl,
      };
      invoke_command('ui_log', { msg: `ft8 sequencer stopped: ${JSON.stringify(diag)}` }).catch(() => {});
      stop_now(stop_reason(s));
    }
    return;
  }
  waitingSince = 0;
  const len = period_length();
  const now = seq_clock.now() / 1000;
  const p = period_of(now + LOOKAHEAD_S, len);
  if (p.even !== f.even || p.index === lastPeriod) return;
  const into = now - p.start;
  if (into > LATE_S || (f.tx === 5 && f.stage === 'done')) return;
  const msg = exchange_messages(f, s.settings)[f.tx - 1];
  if (!msg || msg.includes(NO_DX) || (f.tx !== 6 && !f.dx)) return;
  lastPeriod = p.index;
  const mode = exchange_mode(s.settings);
  const kind = mode === 'FT4' ? 'ft4' : mode === 'MSK144' ? 'msk144' : 'ft8';
  const start_at = into < LEAD_S ? p.start + LEAD_S : 0;
  try {
    await rx_api.command({ cmd: 'tx', kind, text: msg, hz: f.hz, start_at });
  } catch (e) {
    st().showToast(String(e));
    return;
  }
  const unanswered = f.tx === 6 ? 0 : f.unanswered + 1;
  setFt8({ lastSent: msg, sentAt: now, unanswered });
  exchange_log(`TX ${msg}`);
  if ((f.tx === 4 || f.tx === 5) && f.dx && !ft8().logged) {
    setFt8({ logged: true });
    void log_exchange(ft8());
  }
  if (f.tx === 5) setFt8({ stage: 'done', enabled: false });
  if (f.tx !== 6 && unanswered >= UNANSWERED_MAX) {
    setFt8({ enabled: false, stage: 'idle' });
    st().showToast(t('ft8.noAnswer', { call: f.dx }));
  }
}

/**
 * An own decode from the core. The store keeps each decode once; one it held
 * before this delivery was answered then. (The store may have kept this very
 * delivery already, whichever of us hears it first.)
 */
function on_decode(d: Rec | null): void {
  if (!d) return;
  const held = st().rxDecodes.some((x) => x !== d && x.slot_utc === d.slot_utc && x.text === d.text);
  if (!held) setTimeout(() => handle_exchange_decode(d), 0);
}

// The tick runs only while the exchange is on: an idle page wakes for nothing.
function tick_while_enabled(enabled: boolean): void {
  if (enabled && !timer) timer = setInterval(() => void sequencer_tick(), TICK_MS);
  if (!enabled && timer) {
    clearInterval(timer);
    timer = null;
    waitingSince = 0;
  }
}

export function start_sequencer(): void {
  if (unwatch) return;
  tick_while_enabled(ft8().enabled);
  unwatch = exchange_store.subscribe((s) => tick_while_enabled(s.enabled));
  decodes = listen_event('rx:decode', ({ payload }) => on_decode(payload));
  decodes.catch(() => {});
  set_phone_sequencer({
    state: () => exchange_store.getState(),
    subscribe: (listener) => exchange_store.subscribe(listener),
    answer_decode, call_cq, halt_exchange, choose_tx_message: (n) => void choose_tx_message(n),
    can_transmit: () => can_transmit(), exchange_messages: (f) => exchange_messages(f as Ft8State), period_info,
  });
}

/** For tests: forget the timer and the module state. */
export function reset_sequencer(): void {
  unwatch?.();
  unwatch = null;
  if (timer) clearInterval(timer);
  timer = null;
  void decodes?.then((off) => off(), () => {});
  decodes = null;
  lastPeriod = -1;
  waitingSince = 0;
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
  const line = `Logged: ${qso.call} ${qso.rst_sent ?? ''}/${qso.rst_rcvd ?? ''}`;
  exchange_log(line);
  invoke_command('ui_log', { msg: line }).catch(() => {});
  void hooks.reload().catch(() => {});
  return true;
}
