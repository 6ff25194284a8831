// What the Radio tab does when a receiver fails or cannot tune: the landing,
// the failover to another receiver and the restarts after "rx:error". Every
// window and delay reads `radio_clock`.
import { rx_api } from '../../api';
import { t } from '../../i18n';
import { app_store } from '../../store';
import { mode_passbands } from '../../tables';
import type { CatalogueEntry } from '../../catalogue/catalogue';
import { radio_clock } from './clock';
import { has_free_channel, host_of, receiver_covers, receiver_distance, receiver_rating, type KiwiEntry } from './entries';
import { radio_store, ui_log, type RadioState } from '../session/store';
import { bands_cover, is_ft, is_own_source, radio_bands } from '../session/tuning';

type Rec = Record<string, any>;

/** What recovery calls of the session and of the receiver list; the list hands it over. */
export interface RecoveryContext {
  apply_frequency_and_mode(freq: number, mode: string, tuneNow: boolean): void;
  effective_passband(s: RadioState): { lo: number; hi: number; demod: string };
  start_listening(freq: number, demod: string, lo: number, hi: number, ft8: boolean): Promise<void>;
  loaded(): KiwiEntry[] | null;
  current_entry(): KiwiEntry | null;
  current_host(): string;
  is_lacking(host: string, khz: number): boolean;
  mark_lacking(host: string, khz: number): void;
  last_station(): CatalogueEntry | null;
  stepping_for(khz: number): { dir: number; skipped: number } | null;
  station_receiver_missing(station: CatalogueEntry, khz: number): Promise<void>;
  step_receiver(dir: 1 | -1): Promise<void>;
  switch_receiver_quietly(entry: KiwiEntry): Promise<void>;
}

let handed: RecoveryContext | null = null;

export function init_recovery(context: RecoveryContext): void {
  handed = context;
}

const ctx = (): RecoveryContext => {
  if (!handed) throw new Error('recovery used before init_recovery');
  return handed;
};

const app = () => app_store.getState();
const rs = () => radio_store.getState();
const toast = (text: string) => app().showToast(text);
const mhz = (khz: number) => (khz / 1000).toFixed(3);

// --- landing ------------------------------------------------------------------

const VHF_TRIES = [145500, 433500, 51510, 70450, 1297500, 10489750];
const HF_TRIES = [14074, 7074, 3573, 14200, 10489750];

/** Where to land on a receiver that cannot tune the current frequency. */
export function landing_frequency(canTune: (khz: number) => boolean, vhf: boolean, first: [number, number] | null): { freq: number; mode: string } {
  const stored = String(app().settings[vhf ? 'rx_last_vhf' : 'rx_last_hf'] ?? '') || (vhf ? '145500|FM' : '14074|FT8');
  const [f, m] = stored.split('|');
  let freq = Number(f);
  if (!f || !Number.isFinite(freq) || freq <= 0) freq = vhf ? 145500 : 14074;
  const mode = m && m in mode_passbands ? m : vhf ? 'FM' : 'USB';
  if (canTune(freq)) return { freq, mode };
  for (const c of vhf ? VHF_TRIES : HF_TRIES) {
    if (!canTune(c)) continue;
    if (c === 10489750 || c === 14200) return { freq: c, mode: 'USB' };
    return { freq: c, mode: vhf ? 'FM' : 'FT8' };
  }
  if (first) return { freq: Math.round((first[0] + first[1]) / 2), mode: vhf ? 'FM' : 'USB' };
  return { freq, mode };
}

function ranges_of(status: Rec | null | undefined): [number, number][] {
  const r = status?.ranges_khz;
  return Array.isArray(r) ? r.filter((x) => Array.isArray(x)).map((x) => [Number(x[0]), Number(x[1])] as [number, number]) : [];
}

/** The tab's receiver can tune f: its bands, else the status ranges, else up to its upper limit. */
export function can_tune(f: number, status: Rec | null | undefined = app().rxStatus, bands = rs().rxBands): boolean {
  if (bands_cover(bands, f)) return true;
  const r = ranges_of(status);
  if (r.length) return r.some(([lo, hi]) => lo <= f && f <= hi);
  const max = Number(status?.max_freq_khz);
  return f <= (Number.isFinite(max) && max > 0 ? max : 30000);
}

export function vhf_receiver(status: Rec | null | undefined = app().rxStatus): boolean {
  const r = ranges_of(status);
  if (r.length) return r.some(([, hi]) => hi >= 50000);
  return Number(status?.max_freq_khz) >= 50000;
}

// --- state ----------------------------------------------------------------------

let corrections: number[] = [];
let busy_restarts: number[] = [];
let loss_restarts: number[] = [];
let last_per_address = -Infinity;
let landed_for: string | null = null;
let watchdog: (() => void) | null = null;
let watch_key = '';

const within = (list: number[], ms: number) => list.filter((at) => radio_clock.now() - at < ms);

/** Forgets counters and timers (tests). */
export function reset_recovery(): void {
  corrections = [];
  busy_restarts = [];
  loss_restarts = [];
  last_per_address = -Infinity;
  landed_for = null;
  watchdog?.();
  watchdog = null;
  watch_key = '';
}

function remember_last(): void {
  const s = rs();
  if (!app().rxStatus?.running) return;
  void app().saveSettings({ [s.freq >= 30000 ? 'rx_last_vhf' : 'rx_last_hf']: `${s.freq}|${s.mode}` }).catch(() => {});
}

let subscribed = false;

// While receiving, each frequency or mode change is kept for the next landing.
function keep_last_tunings(): void {
  if (subscribed) return;
  subscribed = true;
  radio_store.subscribe((s, p) => {
    if (s.freq !== p.freq || s.mode !== p.mode) remember_last();
  });
}

function land(freq: number, mode: string, reason: string): void {
  corrections.push(radio_clock.now());
  ui_log(`receiver has no profile for ${rs().freq}|${rs().mode}: ${reason} -> ${freq}|${mode}`);
  ctx().apply_frequency_and_mode(freq, mode, true);
}

function near_last_station(f: number) {
  const st = ctx().last_station();
  return st && Math.abs(st.khz - f) <= 0.5 ? st : null;
}

function landing_after_connect(status: Rec): void {
  const f = rs().freq;
  if (can_tune(f, status)) return;
  const st = near_last_station(f);
  if (st) {
    void ctx().station_receiver_missing(st, f);
    return;
  }
  const r = ranges_of(status);
  const to = landing_frequency((x) => can_tune(x, status), vhf_receiver(status), r[0] ?? null);
  ui_log(`landing after connect: from ${f}|${rs().mode} to ${to.freq}|${to.mode} ranges=${JSON.stringify(status.ranges_khz ?? [])}`);
  if (can_tune(to.freq, status)) {
    ctx().apply_frequency_and_mode(to.freq, to.mode, true);
    toast(t('sdr.rxRetuned', { f: mhz(to.freq) }));
  }
}

function no_profile(status: Rec): void {
  const r = ranges_of(status);
  corrections = within(corrections, 30000);
  if (corrections.length >= 3) return;
  const s = rs();
  const f = s.freq;
  const held = (x: number) => r.some(([lo, hi]) => lo <= x && x <= hi);
  const step = ctx().stepping_for(f);
  if (step && step.skipped < 12) {
    step.skipped += 1;
    const host = ctx().current_host();
    ctx().mark_lacking(host, f);
    ui_log(`receiver ${host} lacks ${f}, skipped ${step.skipped}`);
    toast(t('sdr.rxSkipped', { name: s.rxInfo?.name || host }));
    radio_clock.after(150, () => void ctx().step_receiver(step.dir > 0 ? 1 : -1));
    return;
  }
  const st = near_last_station(f);
  if (st) {
    void ctx().station_receiver_missing(st, f);
    return;
  }
  const band = radio_bands.find(([, lo, hi]) => f >= lo - 50 && f <= hi + 50);
  if (band) {
    const over = r.map(([lo, hi]) => [Math.max(lo, band[1]), Math.min(hi, band[2])]).find(([lo, hi]) => lo <= hi);
    if (over) {
      const mid = (over[0] + over[1]) / 2;
      const target = f >= 30000 ? Math.round(mid / 25) * 25 : Math.round(mid);
      if (target !== f && held(target)) {
        land(target, target >= 30000 ? 'FM' : s.mode, 'band');
        toast(t('sdr.rxRetuned', { f: mhz(target) }));
        return;
      }
    }
  }
  const good = s.lastGood;
  if (good && good.freq !== f && held(good.freq)) {
    land(good.freq, good.mode, 'last good');
    toast(t('sdr.rxNoBand', { f: mhz(f), g: mhz(good.freq) }));
    return;
  }
  const to = landing_frequency(held, vhf_receiver(status), r[0] ?? null);
  if (held(to.freq) && to.freq !== f) {
    land(to.freq, to.mode, 'landing');
    toast(t('sdr.rxRetuned', { f: mhz(to.freq) }));
  }
}

// --- failover and restarts ------------------------------------------------------

/** Switches to the nearest other free receiver that has the frequency; whether it did. */
export async function receiver_failover(): Promise<boolean> {
  const s = rs();
  if (!s.source || is_own_source(s.source)) return false;
  const f = s.freq;
  const here = ctx().current_host();
  ctx().mark_lacking(here, f);
  const cands = (ctx().loaded() ?? []).filter((e) => host_of(e.url) !== here && has_free_channel(e)
    && receiver_covers(e, f) && !ctx().is_lacking(host_of(e.url), f));
  if (!cands.length) return false;
  const from = ctx().current_entry();
  const pos = from?.gps ? [Number(from.gps[0]), Number(from.gps[1])] as [number, number] : null;
  const dist = (e: Rec) => receiver_distance(e as any, pos) ?? 1e9;
  cands.sort((a, b) => dist(a) - dist(b) || receiver_rating(b) - receiver_rating(a));
  const to = cands[0];
  toast(t('sdr.rxSwitched', { from: from?.name || here, to: to.name ?? to.url }));
  await ctx().switch_receiver_quietly(to);
  radio_store.setState({ autoRestart: true });
  radio_clock.after(600, () => {
    if (rs().autoRestart && !app().rxStatus?.running) restart_now();
  });
  return true;
}

function restart_now(): void {
  const s = rs();
  if (!s.autoRestart || app().rxStatus?.running) return;
  const pb = ctx().effective_passband(s);
  void ctx().start_listening(s.freq, pb.demod, pb.lo, pb.hi, is_ft(s.mode));
}

const restart_after = (ms: number) => radio_clock.after(ms, restart_now);

const disallow = () => radio_store.setState({ autoRestart: false });

/** `stem` at the start of a word; "ban" only as ban, bans or banned. */
export function has_stem(text: string, stem: string): boolean {
  const low = text.toLowerCase();
  const alnum = (c: string | undefined) => c !== undefined && /[\p{L}\p{N}]/u.test(c);
  for (let i = low.indexOf(stem); i >= 0; i = low.indexOf(stem, i + 1)) {
    if (alnum(low[i - 1])) continue;
    if (stem !== 'ban') return true;
    const rest = low.slice(i + 3);
    if (/^(s|ned)?(?![\p{L}\p{N}])/u.test(rest)) return true;
  }
  return false;
}

const any_of = (text: string, words: string[]) => words.some((w) => text.toLowerCase().includes(w));
const any_stem = (text: string, stems: string[]) => stems.some((w) => has_stem(text, w));

const UNREACHABLE = ['connection refused', 'timed out', 'unreachable', 'no route', 'could not resolve', 'failed to lookup', 'offline', 'not running'];
const FULL = ['receiver is full', 'all channels busy', 'too_busy'];
const REFUSALS = ['limit', 'exceed', 'ban', 'kick', 'busy', 'password', 'does not allow', 'refused', 'prohib', 'sperr', 'bloq'];
const LOST = ['closed the connection', 'connection lost', 'stream closed', 'timed out'];

export async function on_error(text: string): Promise<void> {
  const s = rs();
  if (s.source === 'rig:') ui_log(`rig session: ${text}`);
  if (any_of(text, UNREACHABLE) && (await receiver_failover())) return;
  if (!rs().autoRestart) return;
  if (any_of(text, ['one connection per address'])) {
    if (radio_clock.now() - last_per_address < 10000) return;
    last_per_address = radio_clock.now();
    restart_after(2500);
    return;
  }
  if (any_of(text, FULL)) {
    busy_restarts = within(busy_restarts, 90000);
    if (busy_restarts.length < 4) {
      busy_restarts.push(radio_clock.now());
      toast(t('sdr.rxBusyRetry', { n: busy_restarts.length, of: 4 }));
      restart_after(15000);
      return;
    }
    if (!(await receiver_failover())) disallow();
    return;
  }
  if (any_stem(text, REFUSALS)) {
    if (any_of(text, ['busy', 'refused']) && (await receiver_failover())) return;
    disallow();
    return;
  }
  if (!any_of(text, LOST)) return;
  loss_restarts = within(loss_restarts, 600000);
  if (loss_restarts.length >= 2) {
    // This loss is the third in ten minutes.
    if (!(await receiver_failover())) {
      disallow();
      toast(t('sdr.rxNoAnswer'));
    }
    return;
  }
  loss_restarts.push(radio_clock.now());
  restart_after(3000);
}

// --- watching the status ----------------------------------------------------------

function watch_connecting(status: Rec | null): void {
  const key = status?.running && status.message === 'connecting' ? `c|${status.source ?? ''}` : '';
  if (key === watch_key) return;
  watchdog?.();
  watchdog = null;
  watch_key = key;
  if (!key) return;
  watchdog = radio_clock.after(15000, () => {
    watchdog = null;
    const now = app().rxStatus;
    if (!now?.running || now.message !== 'connecting') return;
    toast(t('sdr.rxNoSound'));
    void rx_api.stop().catch(() => {});
    ui_log(`receiver stuck connecting: ${now.source ?? ''}`);
    radio_clock.after(300, () => void on_error('timed out: no sound from the receiver in 15 s'));
  });
}

export function on_status(status: Rec | null, _prev: Rec | null): void {
  keep_last_tunings();
  watch_connecting(status);
  if (!status?.running) {
    landed_for = null;
    return;
  }
  const ranges = ranges_of(status);
  const key = String(status.source ?? '');
  if ((ranges.length || status.message === 'receiving') && landed_for !== key) {
    landed_for = key;
    landing_after_connect(status);
  }
  const msg = String(status.message ?? '').toLowerCase();
  if (ranges.length && (msg.includes('no profile') || msg.includes('does not cover'))) no_profile(status);
}

export const recovery = {
  /** A web receiver could not be reached: try another one. */
  async failover(_reason: string): Promise<void> {
    await receiver_failover();
  },
  /** An "rx:error" arrived (already toasted by the store). */
  on_error(text: string): void {
    void on_error(text);
  },
  /** Every new receiver status, for the landing and the connect watchdog. */
  on_status,
};
