// The receiver directory as the Radio tab uses it: load and rank the public
// web receivers, step between those that have the frequency, keep favourite
// receivers and frequencies, and find a receiver for a catalogue station.
import { rx_api, sat_api } from '../../api';
import { listen_event } from '../../core_bridge';
import { load_countries } from '../../geo/countries';
import { flag_code_at } from '../../geo/flag_codes';
import { i18n, t } from '../../i18n';
import { app_store } from '../../store';
import { mode_passbands } from '../../tables';
import { find_station, station_name, type CatalogueEntry } from '../../catalogue/catalogue';
import { radio_clock } from './clock';
import { DEFAULT_STATION, HF_BANDS, pick_first_run } from './defaults';
import { geo_position } from './geo_position';
import {
  bands_overlap, cached_bands, country_centre, forget_country_centres, has_free_channel, host_of, lack_key,
  limits_text, rank_list, receiver_covers, receiver_distance, receiver_order, receiver_rating, receiver_snr,
  with_favourite, type Favourite, type KiwiEntry, type Pos,
} from './entries';
import { init_recovery, landing_frequency } from './recovery';
import { radio_store, ui_log } from '../session/store';
import * as tab from '../session/actions';
import { bands_cover, decoder_for_mode, host_key, is_ft, is_mode, is_own_source, passband_for, status_max_khz } from '../session/tuning';

type Rec = Record<string, any>;

// --- state --------------------------------------------------------------------

let list: KiwiEntry[] | null = null;
let limited: KiwiEntry[] = [];
// Why the last load failed; none while it loads again or after a good one.
let load_error: string | null = null;
const lacking = new Set<string>();
let loading: Promise<KiwiEntry[] | null> | null = null;
let reload_asked: boolean | null = null;
let progress: { done: number; total: number } | null = null;
const watchers = new Set<() => void>();
let stepping: { freq: number; mode: string; dir: number; skipped: number } | null = null;
let last_played: CatalogueEntry | null = null;
let fallbacks_left = 2;

const app = () => app_store.getState();
const lang = () => i18n.language || 'en';
const toast = (text: unknown) => app().showToast(String(text));
const notify = () => watchers.forEach((w) => w());
const mhz = (khz: number) => (khz / 1000).toFixed(3);

/** Called when the list, the progress or the lacking marks change. */
export function watch_receivers(fn: () => void): () => void {
  watchers.add(fn);
  return () => watchers.delete(fn);
}

export function own_position(): Pos {
  const p = app().myPos;
  if (p && Number.isFinite(p.lat) && Number.isFinite(p.lon)) return [p.lat, p.lon];
  const g = geo_position();
  return g && Number.isFinite(g[0]) && Number.isFinite(g[1]) ? [g[0], g[1]] : null;
}

async function radio() {
  return tab;
}

const settings_json = <T>(key: string, fallback: T, check: (v: any) => boolean): T => {
  try {
    const v = JSON.parse(app().settings[key] ?? '');
    return check(v) ? v : fallback;
  } catch {
    return fallback;
  }
};

export const fav_receivers = (): KiwiEntry[] =>
  settings_json<KiwiEntry[]>('rx_fav_receivers', [], Array.isArray).filter((e) => e && typeof e.url === 'string');

export const favourites = (): Favourite[] =>
  settings_json<Favourite[]>('rx_favorites', [], Array.isArray).filter((f) => f && typeof f.name === 'string' && Number.isFinite(Number(f.khz)));

export const station_receivers = (): Record<string, unknown> =>
  settings_json<Record<string, unknown>>('rx_station_rx', {}, (v) => Boolean(v) && typeof v === 'object' && !Array.isArray(v));

export function remembered_host(station: string): string | null {
  const v = station_receivers()[station] as any;
  if (typeof v === 'string') return v || null;
  if (v && typeof v === 'object') return String(v.day || v.night || '') || null;
  return null;
}

export const is_fav_receiver = (e: KiwiEntry) => fav_receivers().some((f) => host_of(f.url) === host_of(e.url));
export const is_lacking = (host: string, khz: number) => lacking.has(lack_key(host, khz));

export function mark_lacking(host: string, khz: number): void {
  lacking.add(lack_key(host, khz));
  notify();
}

/** The current web receiver's host and port: the source text says it; the info may lag behind typing. */
export function current_host(): string {
  const s = radio_store.getState();
  return String((!is_own_source(s.source) && host_of(s.source)) || s.rxInfo?.host || '').toLowerCase();
}

export function current_entry(): KiwiEntry | null {
  const h = current_host();
  if (!h) return null;
  return list?.find((e) => host_of(e.url) === h) ?? limited.find((e) => host_of(e.url) === h) ?? null;
}

export const receiver_progress = () => progress;
/** Whether the list is being loaded, and why the last load failed. */
export const receiver_list_state = () => ({ loading: loading !== null, error: load_error });
export const limited_receivers = () => limited;
export const last_station = () => last_played;

// --- loading ------------------------------------------------------------------

async function load_once(silent: boolean): Promise<KiwiEntry[] | null> {
  try {
    const [main, lim] = await Promise.all([
      rx_api.list(),
      load_countries().then(() => rx_api.listLimited()).catch(() => []),
    ]);
    const with_iso = (e: KiwiEntry): KiwiEntry => {
      const gps = Array.isArray(e.gps) && e.gps.length >= 2 ? e.gps : null;
      // The country at the receiver's position; an entry's own code stands when the outlines cannot tell.
      const out: KiwiEntry = { ...e, iso: (gps && flag_code_at(Number(gps[1]), Number(gps[0]))) || String(e.iso ?? '') };
      if (out.loc && out.loc === out.name) out.loc = '';
      return out;
    };
    const got = rank_list((Array.isArray(main) ? main : []).filter((e: any) => e && typeof e.url === 'string').map(with_iso));
    const hosts = new Set(got.map((e) => host_of(e.url)));
    limited = (Array.isArray(lim) ? lim : []).filter((e: any) => e && typeof e.url === 'string' && !hosts.has(host_of(e.url))).map(with_iso);
    list = got;
    const s = radio_store.getState();
    const cur = host_key(s.source);
    const mine = got.find((e) => host_key(e.url) === cur);
    if (mine && mine.bands && mine.bands !== s.rxBands) {
      radio_store.setState({ rxBands: mine.bands });
      void app().saveSettings({ rx_bands: mine.bands }).catch(() => {});
    }
    load_error = null;
    notify();
    void first_run_defaults();
    return list;
  } catch (err) {
    load_error = String(err);
    notify();
    if (!silent) {
      radio_store.setState({ listOpen: false });
      toast(err);
    }
    return null;
  }
}

/** Loads the receiver list; a call during a load is remembered and loads once more after. */
export function load_receivers(silent = true): Promise<KiwiEntry[] | null> {
  if (loading) {
    // The running load may predate a finished directory refresh: take it again after.
    reload_asked = reload_asked === null ? silent : reload_asked && silent;
    return loading;
  }
  let got: KiwiEntry[] | null = null;
  load_error = null;
  loading = load_once(silent).then((r) => (got = r)).finally(() => {
    loading = null;
    notify();
    if (reload_asked !== null) {
      const s = reload_asked;
      reload_asked = null;
      // After a failed load the finish that came meanwhile is the failed build
      // this load waited for: a silent reload would start the next one, and so
      // on for as long as the directory cannot be reached.
      if (got !== null || !s) void load_receivers(s);
    }
  });
  notify();
  return loading;
}

let last_progress = 0;

/** "kiwi:progress": at most every 250 ms; the finishing one reloads the list. */
export function take_progress(p: Rec | null): void {
  if (!p) return;
  if (p.finished) {
    progress = null;
    notify();
    void load_receivers(true);
    return;
  }
  const now = radio_clock.now();
  if (now - last_progress < 250) return;
  last_progress = now;
  progress = { done: Number(p.done) || 0, total: Number(p.total) || 0 };
  notify();
}

// --- picking ------------------------------------------------------------------

/** The tab's source text of an entry: the url of an OpenWebRX receiver, host and port of a KiwiSDR. */
export function source_text(entry: KiwiEntry): string {
  const url = String(entry.url ?? '');
  return entry.kind === 'owrx' ? url : url.replace(/^https?:\/\//i, '');
}

const info_of = (entry: KiwiEntry) => ({
  host: host_of(source_text(entry)), iso: String(entry.iso ?? ''), name: String(entry.name ?? ''), loc: String(entry.loc ?? ''),
});

async function make_source(entry: KiwiEntry, closePicker: boolean): Promise<void> {
  const source = source_text(entry);
  const info = info_of(entry);
  const bands = String(entry.bands ?? '');
  const p: Rec = { source, rxInfo: info, rxBands: bands, lastGood: null, bandMemory: {} };
  if (closePicker) p.listOpen = false;
  radio_store.setState(p);
  app().clearSpots();
  await app().saveSettings({ rx_kiwi: source, rx_src: JSON.stringify(info), rx_bands: bands }).catch(() => {});
}

const vhf_only = (e: KiwiEntry) => bands_overlap(e.bands, 50000, 2000000) && !bands_overlap(e.bands, 1800, 30000);

export async function pick_receiver(entry: KiwiEntry): Promise<void> {
  const st = await radio();
  st.clear_failure();
  await make_source(entry, true);
  const s = radio_store.getState();
  let freq = s.freq;
  let mode = s.mode;
  if (!bands_cover(entry.bands, s.freq) || (vhf_only(entry) && s.freq < 30000)) {
    const first = cached_bands(entry.bands_live)[0] ?? cached_bands(entry.bands)[0] ?? null;
    const land = landing_frequency((f) => bands_cover(entry.bands, f), bands_overlap(entry.bands, 50000, 2000000), first);
    ui_log(`pick ${entry.url} -> ${land.freq}|${land.mode} bands=${String(entry.bands ?? '').slice(0, 80)}`);
    freq = land.freq;
    mode = land.mode;
    st.apply_frequency_and_mode(freq, mode, false);
  }
  if (app().rxStatus?.running) {
    await st.stop_session();
    const pb = st.effective_passband();
    await st.start_listening(freq, pb.demod, pb.lo, pb.hi, is_ft(mode));
  }
}

export async function switch_receiver_quietly(entry: KiwiEntry): Promise<void> {
  const st = await radio();
  await make_source(entry, false);
  ui_log(`station: receiver ${entry.url}`);
  await st.stop_session();
}

/** Receivers that can take the frequency now, best first, then by name. */
export function step_candidates(khz: number): KiwiEntry[] {
  const own = own_position();
  const order = receiver_order(own);
  return (list ?? [])
    .filter((e) => has_free_channel(e) && receiver_covers(e, khz) && !is_lacking(host_of(e.url), khz))
    .sort((a, b) => order(a, b) || String(a.name ?? '').localeCompare(String(b.name ?? '')));
}

export async function step_receiver(dir: 1 | -1): Promise<void> {
  const s = radio_store.getState();
  const cands = step_candidates(s.freq);
  if (!stepping || Math.abs(stepping.freq - s.freq) > 0.5) stepping = { freq: s.freq, mode: s.mode, dir, skipped: 0 };
  stepping.dir = dir;
  const none = () => toast(t('sdr.noOtherRx'));
  if (!cands.length) return none();
  const here = current_host();
  const i = cands.findIndex((e) => host_of(e.url) === here);
  const j = i < 0 ? (dir > 0 ? 0 : cands.length - 1) : (i + dir + cands.length) % cands.length;
  const next = cands[j];
  if (host_of(next.url) === here) return none();
  ui_log(`receiver ${dir > 0 ? 'next' : 'prev'} ${j + 1}/${cands.length} ${next.url} f=${s.freq}`);
  toast(`${j + 1}/${cands.length} · ${next.name ?? next.url}`);
  await pick_receiver(next);
}

/** The landing rules' hook: the stepping memory for this frequency, if stepping. */
export function stepping_for(khz: number): { dir: number; skipped: number } | null {
  return stepping && Math.abs(stepping.freq - khz) <= 0.5 ? stepping : null;
}

export function forget_stepping(): void {
  stepping = null;
}

export async function toggle_favourite_receiver(entry: KiwiEntry): Promise<void> {
  const all = fav_receivers();
  const h = host_of(entry.url);
  const next = all.some((e) => host_of(e.url) === h) ? all.filter((e) => host_of(e.url) !== h) : [...all, entry];
  await app().saveSettings({ rx_fav_receivers: JSON.stringify(next) }).catch(() => {});
  notify();
}

// --- favourites ---------------------------------------------------------------

async function save_favourites(next: Favourite[]): Promise<void> {
  await app().saveSettings({ rx_favorites: JSON.stringify(next) }).catch(() => {});
  notify();
}

/** The entry a favourite is saved with: loaded, limited, or made from the source text. */
export async function current_receiver_record(): Promise<KiwiEntry | undefined> {
  const e = current_entry();
  if (e) return e;
  const s = radio_store.getState();
  if (!s.source || is_own_source(s.source)) return undefined;
  return { kind: s.source.includes('://') ? 'owrx' : 'kiwi', url: s.source, name: s.rxInfo?.name ?? '', loc: s.rxInfo?.loc ?? '', iso: s.rxInfo?.iso ?? '' };
}

export async function save_favourite(name: string, note: string): Promise<void> {
  const st = await radio();
  const s = radio_store.getState();
  const n = name.trim();
  if (!n) return;
  const pb = st.effective_passband(s);
  const fav: Favourite = { name: n, khz: s.freq, mode: s.mode, lo: pb.lo, hi: pb.hi };
  if (note.trim()) fav.note = note.trim();
  const src = await current_receiver_record();
  if (src) fav.src = src;
  if (s.station?.name) fav.station = String(s.station.name);
  await save_favourites(with_favourite(favourites(), fav));
}

export async function delete_favourite(name: string): Promise<void> {
  await save_favourites(favourites().filter((f) => f.name !== name));
}

export async function move_favourite(name: string, by: -1 | 1): Promise<void> {
  const all = favourites();
  const i = all.findIndex((f) => f.name === name);
  const j = i + by;
  if (i < 0 || j < 0 || j >= all.length) return;
  [all[i], all[j]] = [all[j], all[i]];
  await save_favourites(all);
}

export function favourite_label(f: Favourite, language = lang()): string {
  const st = f.station ? find_station(f.station) : null;
  return st ? station_name(st, language) : f.name;
}

const usable = (e: KiwiEntry | null | undefined, khz: number): e is KiwiEntry =>
  Boolean(e) && has_free_channel(e!) && receiver_covers(e!, khz) && !is_lacking(host_of(e!.url), khz);

const loaded_by_host = (h: string | null | undefined) => (h ? list?.find((e) => host_of(e.url) === host_of(h)) ?? null : null);

async function run_tuning(st: Awaited<ReturnType<typeof radio>>, chosen: KiwiEntry | null, khz: number, mode: string,
  pb: { lo: number; hi: number }, announce: boolean, rtty?: [number, number]): Promise<void> {
  const s = radio_store.getState();
  const demod = st.effective_passband(s).demod;
  if (chosen && host_of(chosen.url) !== current_host()) {
    await switch_receiver_quietly(chosen);
    if (announce) toast(t('sdr.switchedRx', { name: chosen.name ?? chosen.url }));
    await st.start_listening(khz, demod, pb.lo, pb.hi, is_ft(mode));
  } else {
    st.tune_or_start(khz, demod, pb.lo, pb.hi);
  }
  if (app().rxStatus?.running) {
    void rx_api.command({ cmd: 'ft8', on: is_ft(mode), ft4: mode === 'FT4' }).catch(() => {});
    const dec: Rec = { cmd: 'decoder', name: decoder_for_mode(mode) };
    if (rtty) {
      dec.rtty_baud = rtty[0];
      dec.rtty_shift = rtty[1];
    }
    void rx_api.command(dec).catch(() => {});
  }
  void app().saveSettings({ rx_mode: mode, rx_freq: String(khz) }).catch(() => {});
}

export async function play_favourite(f: Favourite): Promise<void> {
  const st = await radio();
  app().clearSpots();
  const station = f.station ? find_station(f.station) : null;
  last_played = station;
  fallbacks_left = 2;
  const mode = is_mode(f.mode) ? f.mode : 'USB';
  const row = (mode_passbands as Record<string, any>)[mode] ?? (mode_passbands as Record<string, any>).USB;
  const lo = Number(f.lo);
  const hi = Number(f.hi);
  const override = row && (row.lo !== lo || row.hi !== hi) ? { lo, hi } : null;
  const khz = Number(f.khz);
  let chosen: KiwiEntry | null = null;
  const src = loaded_by_host(f.src?.url);
  const cur = current_entry();
  if (usable(src, khz)) chosen = src;
  else if (!list && f.src) chosen = f.src;
  else if (station && usable(loaded_by_host(remembered_host(station.name)), khz)) chosen = loaded_by_host(remembered_host(station.name));
  else if (usable(cur, khz)) chosen = cur;
  else if (list) {
    const target: CatalogueEntry = station ?? { name: f.name, nameEn: f.name, khz, mode, cat: 'featured', ru: '', en: '' };
    const r = await choose_station_receiver(target, Boolean(station));
    if (r.note) toast(r.note);
    chosen = r.receiver;
    if (chosen) {
      const all = favourites().map((x) => (x.name === f.name ? { ...x, src: chosen! } : x));
      await save_favourites(all);
    }
  }
  radio_store.setState({ mode, override, freq: khz, station: station as any });
  await run_tuning(st, chosen, khz, mode, { lo, hi }, true, station?.rtty);
  radio_store.setState({ station: station as any });
}

// --- stations -----------------------------------------------------------------

export interface Choice {
  receiver: KiwiEntry | null;
  note: string | null;
}

async function satellite(norad: number): Promise<Rec | null> {
  try {
    const all = await sat_api.now();
    const sats = Array.isArray(all) ? all : Array.isArray(all?.sats) ? all.sats : [];
    return sats.find((x: Rec) => Number(x?.norad ?? x?.id) === norad) ?? null;
  } catch {
    return null;
  }
}

function pass_time(sat: Rec): string {
  const at = Number(sat?.next_pass?.start ?? sat?.next_pass_start ?? NaN);
  if (!Number.isFinite(at) || at <= 0) return '—';
  const d = new Date(at < 1e12 ? at * 1000 : at);
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}

const nearest_to = (cands: KiwiEntry[], lat: number, lon: number): KiwiEntry | null => {
  let best: KiwiEntry | null = null;
  let bestD = Infinity;
  for (const e of cands) {
    const d = receiver_distance(e, [lat, lon]);
    if (d === null) continue;
    if (d < bestD || (d === bestD && best && receiver_rating(e) > receiver_rating(best))) {
      best = e;
      bestD = d;
    }
  }
  return best;
};

export async function choose_station_receiver(station: CatalogueEntry, remember = true): Promise<Choice> {
  const khz = station.khz;
  const own = own_position();
  const order = receiver_order(own);
  let cands = (list ?? []).filter((e) => usable(e, khz));
  let limitedUsed = false;
  if (!cands.length && list) {
    cands = limited.filter((e) => usable(e, khz));
    limitedUsed = cands.length > 0;
  }
  const cur = current_entry();
  const curHost = current_host();
  const result = (e: KiwiEntry | null, note: string | null = null): Choice => {
    let n = note;
    if (e && limitedUsed && !n) {
      n = t('sdr.rxLimitedUsed', { name: e.name ?? e.url, why: limits_text(e.restriction ?? ''), f: mhz(khz) });
    }
    return { receiver: e && host_of(e.url) === curHost ? null : e, note: n };
  };
  if (station.sat) {
    const sat = await satellite(station.sat);
    if (sat) {
      const lat = Number(sat.lat);
      const lon = Number(sat.lon);
      const reach = 0.85 * Number(sat.footprint_km ?? sat.footprint ?? 0);
      const satName = String(sat.name ?? station.nameEn);
      const near = cands
        .map((e) => [e, receiver_distance(e, [lat, lon])] as const)
        .filter(([, d]) => d !== null && d < reach)
        .sort((a, b) => a[1]! - b[1]! || receiver_rating(b[0]) - receiver_rating(a[0]));
      if (near.length) return result(near[0][0], t('sdr.satOver', { sat: satName, name: near[0][0].name ?? near[0][0].url }));
      const fallback = cur && receiver_covers(cur, khz) ? cur : [...cands].sort(order)[0] ?? null;
      return result(fallback, t('sdr.satAway', { sat: satName, lat: Math.round(lat), lon: Math.round(lon), when: pass_time(sat) }));
    }
  }
  const remembered = remembered_host(station.name);
  if (remembered) {
    const hit = cands.find((e) => host_of(e.url) === host_of(remembered));
    if (hit) return result(hit);
    if (host_of(remembered) === curHost && !is_lacking(curHost, khz)) return result(cur);
  }
  let pick: KiwiEntry | null = null;
  if (cur && receiver_covers(cur, khz) && !is_lacking(curHost, khz)) pick = cur;
  else if (station.loc) pick = nearest_to(cands, station.loc[0], station.loc[1]);
  if (!pick && station.iso) {
    const inCountry = cands.filter((e) => e.iso === station.iso)
      .sort((a, b) => receiver_rating(b) - receiver_rating(a) || receiver_snr(b) - receiver_snr(a));
    pick = inCountry[0] ?? null;
    const c = pick ? null : country_centre(station.iso);
    if (c) pick = nearest_to(cands, c[0], c[1]);
  }
  if (!pick) pick = [...cands].sort(order)[0] ?? null;
  if (pick && remember && !remembered && host_of(pick.url) !== curHost) {
    await app().saveSettings({ rx_station_rx: JSON.stringify({ ...station_receivers(), [station.name]: host_of(pick.url) }) }).catch(() => {});
  }
  return result(pick);
}

export async function play_station(station: CatalogueEntry, firstTry = true): Promise<void> {
  const st = await radio();
  app().clearSpots();
  last_played = station;
  if (firstTry) fallbacks_left = 2;
  const mode = station.mode;
  const pb = station.pb ? { lo: station.pb[0], hi: station.pb[1] } : passband_for(mode, station.khz);
  const r = await choose_station_receiver(station);
  if (r.note) toast(r.note);
  const cur = current_entry();
  const curCovers = Boolean(cur && receiver_covers(cur, station.khz)) || (!cur && bands_cover(radio_store.getState().rxBands, station.khz));
  if (!r.receiver && list && !curCovers) {
    toast(t('sdr.noRxFor', { f: mhz(station.khz) }));
    return;
  }
  const khz = !r.receiver && !curCovers ? Math.min(Math.max(station.khz, 0), status_max_khz(app().rxStatus)) : station.khz;
  radio_store.setState({ mode, override: station.pb ? pb : null, freq: khz, station: station as any });
  await run_tuning(st, r.receiver, khz, mode, pb, !r.note, station.rtty);
  radio_store.setState({ station: station as any });
}

export async function station_receiver_missing(station: CatalogueEntry, khz: number): Promise<void> {
  const host = current_host();
  mark_lacking(host, khz);
  const name = radio_store.getState().rxInfo?.name || host;
  ui_log(`station ${station.nameEn}: ${host} lacks ${khz}, fallbacks ${fallbacks_left}`);
  if (fallbacks_left <= 0) {
    toast(t('sdr.rxLacksStation', { name, f: mhz(khz) }));
    void rx_api.stop().catch(() => {});
    return;
  }
  fallbacks_left -= 1;
  toast(t('sdr.rxLacksRetry', { name, f: mhz(khz) }));
  radio_clock.after(150, () => void play_station(station, false));
}

export async function preview_on_receiver(khz: number, mode: string, entry: KiwiEntry): Promise<void> {
  const st = await radio();
  radio_store.setState({ mode, freq: khz, override: null });
  if (host_of(entry.url) === current_host()) await st.stop_session();
  else await switch_receiver_quietly(entry);
  const pb = st.effective_passband();
  await st.start_listening(khz, pb.demod, pb.lo, pb.hi, is_ft(mode));
}

export async function remember_station_receiver(station: CatalogueEntry, entry: KiwiEntry): Promise<void> {
  await app().saveSettings({ rx_station_rx: JSON.stringify({ ...station_receivers(), [station.name]: host_of(entry.url) }) }).catch(() => {});
  toast(t('sdr.rxPicked', { station: station_name(station, lang()), name: entry.name ?? entry.url }));
  if (host_of(entry.url) !== current_host()) await preview_on_receiver(station.khz, station.mode, entry);
}

export async function set_favourite_receiver(f: Favourite, entry: KiwiEntry): Promise<void> {
  await save_favourites(favourites().map((x) => (x.name === f.name ? { ...x, src: entry } : x)));
  toast(t('sdr.rxPicked', { station: f.name, name: entry.name ?? entry.url }));
  if (host_of(entry.url) !== current_host()) await preview_on_receiver(Number(f.khz), f.mode, entry);
}

/** Receivers for a station card: favourites, others, then limited ones; unlimited when any. */
export function station_card_receivers(khz: number): KiwiEntry[] {
  const order = receiver_order(own_position());
  const favs = fav_receivers().map((f) => loaded_by_host(f.url) ?? f);
  const favHosts = new Set(favs.map((f) => host_of(f.url)));
  const fit = (e: KiwiEntry) => receiver_covers(e, khz) || (favHosts.has(host_of(e.url)) && bands_cover(e.bands, khz));
  const rows = [
    ...favs.filter(fit).sort(order),
    ...(list ?? []).filter((e) => !favHosts.has(host_of(e.url)) && fit(e)).sort(order),
    ...limited.filter((e) => !favHosts.has(host_of(e.url)) && fit(e)).sort(order),
  ];
  const free = rows.filter((e) => !e.restricted);
  return free.length ? free : rows;
}

// --- first run and wiring -----------------------------------------------------

let defaults_busy = false;

/** Whether the first-run receivers are still to come from the directory. */
export const first_run_pending = () => app().settingsLoaded && app().settings.rx_favorites_init !== '1';

/**
 * Fills the default favourite, receivers and source into settings that are
 * empty, from the loaded directory; until it has loaded there is nothing to
 * fill and `rx_favorites_init` stays unset, so a later load (or start) fills them.
 */
export async function first_run_defaults(): Promise<void> {
  if (!app().settingsLoaded || defaults_busy) return;
  const s = app().settings;
  if (s.rx_favorites_init === '1' || !list?.length) return;
  const pick = pick_first_run(list, limited, receiver_order(own_position()));
  const source = pick.source;
  if (!source) return;
  defaults_busy = true;
  try {
    const station = find_station(DEFAULT_STATION)!;
    const map: Record<string, string> = { rx_favorites_init: '1' };
    if (!s.rx_favorites) {
      map.rx_favorites = JSON.stringify([{ name: station.name, khz: station.khz, mode: station.mode, lo: station.pb![0], hi: station.pb![1], src: source, station: station.name }]);
    }
    if (!s.rx_fav_receivers) map.rx_fav_receivers = JSON.stringify(pick.favourites);
    if (!s.rx_station_rx) map.rx_station_rx = JSON.stringify({ [station.name]: host_of(source.url) });
    // A source the user typed meanwhile stays.
    if (!s.rx_kiwi && !radio_store.getState().source) {
      const info = info_of(source);
      const text = source_text(source);
      Object.assign(map, { rx_kiwi: text, rx_src: JSON.stringify(info), rx_bands: HF_BANDS, rx_freq: String(station.khz), rx_mode: station.mode });
      if (!app().rxStatus?.running) {
        radio_store.setState({ source: text, rxInfo: info, rxBands: HF_BANDS, freq: station.khz, mode: station.mode, override: null });
      }
    }
    ui_log(`first-run receivers: ${pick.favourites.map((e) => e.url).join(' ')}; source ${source.url}`);
    await app().saveSettings(map).catch(() => {});
  } finally {
    defaults_busy = false;
  }
  notify();
}

let wired = false;

/** Page-long: the silent load, the refresh reloads and the first-run defaults. */
export function wire_receivers(): void {
  if (wired) return;
  wired = true;
  listen_event('kiwi:progress', (e) => take_progress(e.payload)).catch(() => {});
  const run_defaults = () => void first_run_defaults();
  if (app().settingsLoaded) run_defaults();
  else {
    const off = app_store.subscribe((s) => {
      if (s.settingsLoaded) {
        off();
        run_defaults();
      }
    });
  }
  void load_receivers(true);
}

// --- what the rest of the tab used before ------------------------------------

export const receivers = {
  loaded(): KiwiEntry[] | null {
    return list;
  },

  async load(): Promise<KiwiEntry[]> {
    if (list) return list;
    return (await load_receivers(true)) ?? [];
  },

  /** A receiver with a free channel that has `khz`; the asked-for host first. */
  async for_request(khz: number, req: Rec): Promise<KiwiEntry | null> {
    const all = await receivers.load();
    const rx = host_of(String(req.rx ?? ''));
    const fit = all.filter((e) => has_free_channel(e) && bands_cover(e.bands, khz));
    fit.sort((a, b) => Number(host_of(b.url) === rx) - Number(host_of(a.url) === rx) || receiver_order(own_position())(a, b));
    return fit[0] ?? null;
  },

  /** Makes the entry the tab's source (the caller decides about starting). */
  pick(entry: KiwiEntry): Promise<void> {
    return make_source(entry, true);
  },

  /** Forgets the loaded list and marks (tests). */
  reset(): void {
    list = null;
    limited = [];
    lacking.clear();
    loading = null;
    reload_asked = null;
    progress = null;
    stepping = null;
    last_played = null;
    fallbacks_left = 2;
    last_progress = 0;
    load_error = null;
    defaults_busy = false;
    forget_country_centres();
  },
};

// Recovery switches receivers and restarts the session through what it is
// handed here, so it imports neither.
init_recovery({
  apply_frequency_and_mode: (freq, mode, tuneNow) => tab.apply_frequency_and_mode(freq, mode, tuneNow),
  effective_passband: (s) => tab.effective_passband(s),
  start_listening: (freq, demod, lo, hi, ft8) => tab.start_listening(freq, demod, lo, hi, ft8),
  loaded: () => list,
  current_entry, current_host, is_lacking, mark_lacking, last_station, stepping_for,
  station_receiver_missing, step_receiver, switch_receiver_quietly,
});
