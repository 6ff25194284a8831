// What the Radio tab does with the receiver session: start, stop, tune,
// choose mode, band and source, follow the rig, take tune requests from other
// screens. Its state is session/store.ts; the tab's components only render it.
import { rig_api, rx_api } from '../../api';
import { t } from '../../i18n';
import { app_store } from '../../store';
import {
  air_rig_config, mode_passbands, rig_config_from_settings, rig_mode_to_rx_mode, sdr_rig_config, type Settings,
} from '../../tables';
import { playback_off, playback_on } from '../sound/playback';
import { recovery } from '../receivers/recovery';
import { ALL_BANDS, initial_radio_state, radio_store, ui_log, type RadioState } from './store';
import {
  allowed_modes, band_edges, band_of, band_target, bands_cover, clamp_dial, decoder_for_mode, demod_for, is_ft,
  is_mode, is_own_source, parse_web_source, passband_for, preset_dial, radio_bands, request_mode, rig_demod_mode,
  tuning_steps,
} from './tuning';

type Rec = Record<string, any>;

const rs = () => radio_store.getState();
const set = (p: Partial<RadioState>) => radio_store.setState(p);
const app = () => app_store.getState();
const running = () => Boolean(app().rxStatus?.running);

const save = (map: Settings) => app().saveSettings(map).catch(() => {});
const toast = (text: unknown) => app().showToast(String(text));
const freq_text = (f: number) => String(Math.round(f * 1000) / 1000);
const send_cmd = (cmd: Rec) => rx_api.command(cmd);
const quiet = (p: Promise<unknown>) => void p.catch(() => {});

/** The passband in use: the override when there is one, else the mode's own. */
export function effective_passband(s: RadioState = rs()): { lo: number; hi: number; demod: string } {
  const pb = passband_for(s.mode, s.freq);
  const demod = demod_for(s.mode, s.freq, s.sam);
  return s.override ? { ...s.override, demod } : { lo: pb.lo, hi: pb.hi, demod };
}

/** Forgets the station being listened to and the map's picks. */
function clear_spots_and_station(): void {
  app().clearSpots();
  app().setDx(null);
  set({ station: null });
}

function send_mode_cmds(mode: string, ft: { on: boolean; ft4: boolean } = { on: is_ft(mode), ft4: mode === 'FT4' }): void {
  if (!running()) return;
  quiet(send_cmd({ cmd: 'ft8', on: ft.on, ft4: ft.ft4 }));
  quiet(send_cmd({ cmd: 'decoder', name: decoder_for_mode(mode) }));
}

// --- starting and stopping ----------------------------------------------------

let starting = false;

export function is_starting(): boolean {
  return starting;
}

/** Own-source diagnostics; the report itself belongs to the site check-in. */
function report_start_failure(reason: string): void {
  ui_log(`rig start: ${reason}`);
}

/** A try to listen failed: the tab says so beside Listen and the log keeps it with the source. */
export function note_failure(text: unknown): void {
  const why = String(text ?? '').trim();
  if (!why) return;
  set({ failure: why });
  ui_log(`listen failed on ${rs().source || '(no source)'}: ${why}`);
}

export function clear_failure(): void {
  if (rs().failure !== null) set({ failure: null });
}

async function find_rig(settings: Settings): Promise<void> {
  let ports: Rec[] = [];
  try {
    const p = await rig_api.ports();
    ports = Array.isArray(p) ? p : [];
  } catch {
    ports = [];
  }
  const port = (settings.rig_port ?? '').trim();
  const listed = ports.some((p) => String(p?.path ?? p?.port ?? p) === port);
  if (port && (port.startsWith('tcp:') || listed)) return;
  toast(t('sdr.rigFinding'));
  set({ finding: true });
  let probe: Rec;
  try {
    probe = await rig_api.probe({ ...rig_config_from_settings(settings), port: '', protocol: 'auto' });
  } finally {
    set({ finding: false });
  }
  const choices = Array.isArray(probe?.choices) ? probe.choices : [];
  const name = String((choices.length ? choices[0]?.name ?? choices[0] : probe?.name) ?? '');
  const civ = Number(probe?.civ) || 0;
  await app().saveSettings({
    rig_port: String(probe?.port ?? ''),
    rig_protocol: String(probe?.protocol ?? ''),
    rig_baud: String(Number(probe?.baud) || 0),
    rig_civ: civ ? civ.toString(16).toUpperCase() : '',
    rig_name: name,
    rig_audio_in: settings.rig_audio_in || String(probe?.audio_in ?? ''),
    rig_audio_out: settings.rig_audio_out || String(probe?.audio_out ?? ''),
  });
  toast(t('sdr.rigFoundToast', { name, port: String(probe?.port ?? '') }));
}

const CONNECTION_FAILURE = /refused|timed out|unreachable|no route|resolve|offline/i;

export async function start_listening(freq: number, demod: string, lo: number, hi: number, ft8: boolean): Promise<void> {
  if (starting) return;
  const s = rs();
  const source = s.source;
  const mode = s.mode;
  const common = {
    freq_khz: freq, mode: demod, lo_cut: lo, hi_cut: hi, ft8, ft4: mode === 'FT4', decoder: decoder_for_mode(mode),
    audio: true, waterfall: true, wf_zoom: s.zoom,
  };
  const web = is_own_source(source) ? null : parse_web_source(source);
  if (!is_own_source(source) && !web) {
    // A typed text that names no receiver is said, not tried as some host.
    if (source.trim()) note_failure(t('sdr.badAddress'));
    return;
  }
  starting = true;
  set({ busy: true });
  try {
    if (web) {
      await app().saveSettings({ rx_kiwi: source, rx_freq: freq_text(freq) }).catch(() => {});
      playback_on(s.muted ? 0 : s.volume);
      try {
        await rx_api.start({ host: web.host, port: web.port, url: web.url, ...common });
      } catch (err) {
        toast(err);
        note_failure(err);
        if (CONNECTION_FAILURE.test(String(err))) void recovery.failover(String(err));
      }
      return;
    }
    await app().saveSettings({ rx_kiwi: source, rx_freq: freq_text(freq) }).catch(() => {});
    playback_on(s.muted ? 0 : s.volume);
    try {
      if (source === 'rig:' && app().settings.rig_protocol !== 'rigctld') await find_rig(app().settings);
      const settings = app().settings;
      const rig = source === 'air:' ? air_rig_config(settings) : source === 'sdr:' ? sdr_rig_config(settings) : rig_config_from_settings(settings);
      await rx_api.start({ host: 'rig', port: 0, rig, ...common });
    } catch (err) {
      toast(err);
      note_failure(err);
      report_start_failure(String(err));
    }
  } finally {
    starting = false;
    set({ busy: false });
  }
}

export function listen(): Promise<void> {
  const s = rs();
  clear_failure();
  app().clearSpots();
  save({ rx_mode: s.mode });
  const pb = effective_passband(s);
  return start_listening(s.freq, pb.demod, pb.lo, pb.hi, is_ft(s.mode));
}

export async function stop_listening(): Promise<void> {
  set({ autoRestart: false, busy: true, failure: null });
  try {
    await rx_api.stop();
  } catch (err) {
    toast(err);
  } finally {
    playback_off();
    set({ busy: false });
  }
}

/** Stops a running session without the Stop button's side effects on recovery. */
export async function stop_session(): Promise<void> {
  if (!running()) return;
  try {
    await rx_api.stop();
  } catch {
    // A session that will not stop is replaced by the next start anyway.
  }
}

// --- tuning -----------------------------------------------------------------

export function tune_or_start(freq: number, demod: string, lo: number, hi: number, mayStart = true): void {
  if (running()) {
    send_cmd({ cmd: 'tune', freq_khz: freq, mode: demod, lo_cut: lo, hi_cut: hi }).catch(toast);
    quiet(send_cmd({ cmd: 'waterfall', zoom: rs().zoom, cf_khz: freq }));
    return;
  }
  if (mayStart) void start_listening(freq, demod, lo, hi, is_ft(rs().mode));
}

function tune_here(mayStart: boolean): void {
  const pb = effective_passband();
  tune_or_start(rs().freq, pb.demod, pb.lo, pb.hi, mayStart);
}

export function tune_to(f: number, automatic = false): void {
  if (!Number.isFinite(f)) return;
  if (!automatic) set({ lastManualTune: Date.now() });
  const s = rs();
  const next = clamp_dial(f, app().rxStatus, s.rxBands);
  if (next !== s.freq) clear_spots_and_station();
  set({ freq: next, override: null });
  tune_here(false);
  save({ rx_freq: freq_text(next) });
}

/** Tunes `steps` tuning steps up or down. */
export function tune_steps(steps: number, fine = false): void {
  const s = rs();
  tune_to(s.freq + steps * (fine ? s.step / 10 : s.step));
}

export function change_step(dir: 1 | -1): void {
  const i = tuning_steps.indexOf(rs().step);
  const j = Math.max(0, Math.min(tuning_steps.length - 1, (i < 0 ? tuning_steps.indexOf(1) : i) + dir));
  set({ step: tuning_steps[j] });
  save({ rx_step: String(tuning_steps[j]) });
}

export function set_step(step: number): void {
  set({ step });
  save({ rx_step: String(step) });
}

export function set_zoom(zoom: number): void {
  const z = Math.max(0, Math.min(14, Math.round(zoom)));
  set({ zoom: z });
  if (running()) quiet(send_cmd({ cmd: 'waterfall', zoom: z, cf_khz: rs().freq }));
}

export function choose_mode(mode: string): void {
  if (!is_mode(mode)) return;
  clear_spots_and_station();
  const f = preset_dial(mode, rs().freq) ?? rs().freq;
  set({ mode, override: null, freq: f });
  tune_here(false);
  send_mode_cmds(mode);
  save({ rx_mode: mode, rx_freq: freq_text(f) });
}

function set_mode_quietly(mode: string): void {
  set({ mode, override: null });
  save({ rx_mode: mode });
}

export function choose_band(band: string): void {
  const edges = band_edges(band);
  if (!edges) return;
  clear_spots_and_station();
  const s = rs();
  const memo = s.bandMemory[band];
  const status = app().rxStatus;
  ui_log(
    `band ${band} mode=${s.mode} f=${s.freq} mem=${memo ? `${memo.freq}|${memo.mode}` : '-'} ranges=${JSON.stringify(status?.ranges_khz ?? [])} bands=${s.rxBands.slice(0, 80)}`,
  );
  if (memo && memo.freq >= edges[0] - 50 && memo.freq <= edges[1] + 50 && allowed_modes(memo.freq).has(memo.mode)) {
    if (memo.mode !== s.mode) {
      set_mode_quietly(memo.mode);
      send_mode_cmds(memo.mode);
      set({ freq: memo.freq });
      tune_here(true);
      save({ rx_freq: freq_text(memo.freq) });
    } else {
      tune_to(memo.freq);
    }
    return;
  }
  const target = band_target(band, s.mode, status);
  if (target.mode !== s.mode) {
    set_mode_quietly(target.mode);
    if (running()) quiet(send_cmd({ cmd: 'decoder', name: decoder_for_mode(target.mode) }));
    set({ freq: target.khz });
    tune_here(true);
    save({ rx_freq: freq_text(target.khz) });
    return;
  }
  tune_to(target.khz);
}

export function apply_frequency_and_mode(freq: number, mode: string, tuneNow: boolean): void {
  const m = is_mode(mode) ? mode : 'USB';
  set({ station: null, mode: m, override: null, freq });
  if (tuneNow) {
    tune_here(true);
    send_mode_cmds(m);
  }
  save({ rx_mode: m, rx_freq: freq_text(freq) });
}

/** The passband override from the DSP panel; tunes a running receiver, never starts one. */
export function set_passband(lo: number, hi: number): void {
  set({ override: { lo, hi } });
  tune_here(false);
}

export function set_sam(on: boolean): void {
  set({ sam: on });
  tune_here(false);
}

// A frequency the current mode cannot be used on forces FM or USB.
let lastFreq = initial_radio_state().freq;
radio_store.subscribe((s) => {
  if (s.freq === lastFreq) return;
  lastFreq = s.freq;
  queueMicrotask(() => {
    const now = rs();
    if (allowed_modes(now.freq).has(now.mode)) return;
    const mode = now.freq >= 29000 ? 'FM' : 'USB';
    set({ mode, override: null });
    tune_here(true);
    if (running()) {
      quiet(send_cmd({ cmd: 'decoder', name: decoder_for_mode(mode) }));
      quiet(send_cmd({ cmd: 'ft8', on: false, ft4: false }));
    }
    save({ rx_mode: mode });
  });
});

// --- sources ----------------------------------------------------------------

export async function switch_source(v: string): Promise<void> {
  const s = rs();
  if (v === s.source) return;
  const wasRunning = running();
  if (s.source && !is_own_source(s.source)) save({ rx_kiwi_net: s.source });
  if (wasRunning) await stop_session();
  set({ source: v, rxInfo: null, rxBands: ALL_BANDS, listOpen: false, lastGood: null, bandMemory: {}, failure: null });
  save({ rx_bands: ALL_BANDS, rx_src: '', rx_kiwi: v });
  app().clearSpots();
  if (wasRunning) {
    const pb = passband_for(rs().mode, rs().freq);
    await start_listening(rs().freq, demod_for(rs().mode, rs().freq, rs().sam), pb.lo, pb.hi, is_ft(rs().mode));
  }
}

export function use_online_band(): Promise<void> {
  return switch_source('air:');
}

async function port_list(): Promise<Rec[]> {
  try {
    const p = await rig_api.ports();
    return Array.isArray(p) ? p : [];
  } catch {
    return [];
  }
}

const port_path = (p: Rec) => String(p?.path ?? p?.port ?? p ?? '');

/** Looks for a dongle on USB; the answer stays for the tab to show. */
export async function look_for_dongle(): Promise<boolean> {
  let dongle = false;
  try {
    dongle = Boolean(await rig_api.sdrPresent());
  } catch {
    dongle = false;
  }
  set({ sdrPresent: dongle });
  return dongle;
}

/**
 * Which own device "My radio" means. A configured transceiver (a network
 * address, rigctld, or a set port that is there) is the transceiver unless
 * the user last picked the SDR; an rtl_tcp address or a dongle on USB is the
 * SDR, even when serial ports exist: a bare serial port is no radio.
 */
export function own_device_kind(st: Settings, ports: Rec[], dongle: boolean): 'rig' | 'sdr' {
  const sdr = Boolean((st.sdr_host ?? '').trim()) || dongle;
  const port = (st.rig_port ?? '').trim();
  const rig = port.startsWith('tcp:') || st.rig_protocol === 'rigctld' || (Boolean(port) && ports.some((p) => port_path(p) === port));
  if (st.own_kind === 'sdr' && sdr) return 'sdr';
  if (rig) return 'rig';
  if (sdr) return 'sdr';
  return ports.length === 0 && st.own_kind === 'sdr' ? 'sdr' : 'rig';
}

export async function use_my_device(): Promise<void> {
  const st = app().settings;
  const ports = await port_list();
  const dongle = await look_for_dongle();
  const kind = own_device_kind(st, ports, dongle);
  save({ own_kind: kind });
  await switch_source(kind === 'sdr' ? 'sdr:' : 'rig:');
}

/** The user's own pick between the transceiver and the SDR. */
export async function choose_own_kind(kind: 'rig' | 'sdr'): Promise<void> {
  save({ own_kind: kind });
  if (kind === 'sdr') void look_for_dongle();
  await switch_source(kind === 'sdr' ? 'sdr:' : 'rig:');
}

export async function use_online_sdr(): Promise<void> {
  const s = rs();
  if (s.source && !is_own_source(s.source)) return;
  await stop_session();
  const net = app().settings.rx_kiwi_net ?? '';
  set({ source: net, lastGood: null, bandMemory: {}, failure: null });
  save({ rx_kiwi: net });
}

/** Whether a transceiver is there, for the phone's automatic source. */
export async function rig_present(): Promise<boolean> {
  const st = app().settings;
  if ((st.rig_port ?? '').startsWith('tcp:') || st.rig_protocol === 'rigctld') return true;
  const ports = await port_list();
  return st.rig_port ? ports.some((p) => port_path(p) === st.rig_port) : ports.length > 0;
}

// --- following the core -----------------------------------------------------

/** Takes the settings over once they are there. */
export function prime_from_settings(settings: Settings): void {
  const s = rs();
  if (s.primed) return;
  const p: Partial<RadioState> = { primed: true };
  if (!s.source && settings.rx_kiwi) p.source = settings.rx_kiwi;
  if (!running()) {
    const f = Number(settings.rx_freq);
    if (settings.rx_freq && Number.isFinite(f)) p.freq = f;
    if (is_mode(settings.rx_mode)) p.mode = settings.rx_mode;
    const step = Number(settings.rx_step);
    if (tuning_steps.includes(step)) p.step = step;
  }
  if (!s.rxBands && settings.rx_bands) p.rxBands = settings.rx_bands;
  if (!s.rxInfo && settings.rx_src) {
    try {
      const info = JSON.parse(settings.rx_src);
      if (info && typeof info === 'object' && typeof info.host === 'string') {
        p.rxInfo = { host: info.host, iso: String(info.iso ?? ''), name: String(info.name ?? ''), loc: String(info.loc ?? '') };
      }
    } catch {
      // A broken record is as good as none.
    }
  }
  const v = Number(settings.rx_volume);
  if (settings.rx_volume && Number.isFinite(v) && v >= 0 && v <= 1) p.volume = v;
  p.afc = settings.rx_afc === '1';
  // Loading is no frequency change of the user's: no forced mode.
  if (p.freq !== undefined) lastFreq = p.freq;
  set(p);
}

const RIG_GUARD_MS = 1000;

/** The transceiver's own dial and mode become the tab's. */
export function follow_rig(status: Rec | null, now = Date.now()): void {
  if (!status?.running || status.source !== 'rig' || !status.rig_connected) return;
  if (now - rs().lastManualTune < RIG_GUARD_MS) return;
  const f = Number(status.freq_khz);
  if (f > 0 && Math.abs(f - rs().freq) >= 0.0005) {
    lastFreq = f;
    set({ freq: f });
    save({ rx_freq: freq_text(f) });
  }
  const rigMode = String(status.rig_mode ?? '');
  if (!rigMode) return;
  const demod = rig_mode_to_rx_mode(rigMode);
  const current = demod_for(rs().mode, rs().freq, rs().sam);
  const cur = current === 'sam' ? 'am' : current;
  if (demod !== cur) apply_frequency_and_mode(rs().freq, rig_demod_mode(demod), true);
}

/** Remembers good tunings and the per-band memory while receiving. */
export function note_status(status: Rec | null): void {
  if (!status?.running) return;
  const s = rs();
  const p: Partial<RadioState> = {};
  if (!s.autoRestart) p.autoRestart = true;
  if (status.message === 'receiving' && s.failure !== null) p.failure = null;
  if (status.message === 'receiving' && Math.abs(Number(status.freq_khz) - s.freq) < 0.0005) {
    if (!s.lastGood || s.lastGood.freq !== s.freq || s.lastGood.mode !== s.mode) p.lastGood = { freq: s.freq, mode: s.mode };
  }
  const band = band_of(s.freq);
  if (band) {
    const m = s.bandMemory[band];
    if (!m || m.freq !== s.freq || m.mode !== s.mode) p.bandMemory = { ...s.bandMemory, [band]: { freq: s.freq, mode: s.mode } };
  }
  if (Object.keys(p).length) set(p);
}

const AFC_SIGNAL_MS = 2500;
const AFC_MANUAL_MS = 3000;
const AFC_EVERY_MS = 2000;
let lastAfc = 0;

/** Pulls a drifting CW, PSK31 or RTTY signal to its audio target. */
export function afc_check(signal: Rec | null, now = Date.now()): void {
  const s = rs();
  if (!s.afc || !running() || !signal) return;
  if (now - Number(signal.at) >= AFC_SIGNAL_MS || now - s.lastManualTune < AFC_MANUAL_MS || now - lastAfc < AFC_EVERY_MS) return;
  const hz = Number(signal.freq_hz);
  if (!(hz > 0)) return;
  let target: number | null = null;
  if (s.mode === 'CW' && signal.mode === 'cw') target = 500;
  else if (s.mode === 'PSK31' && signal.mode === 'psk') target = 1000;
  else if (s.mode === 'RTTY' && signal.mode === 'rtty') target = Math.abs(hz - 2125) <= Math.abs(hz - 1955) ? 2125 : 1955;
  if (target === null) return;
  const offset = hz - target;
  if (Math.abs(offset) < 15 || Math.abs(offset) > 700) return;
  lastAfc = now;
  tune_to(s.freq + offset / 1000, true);
}

export function set_afc(on: boolean): void {
  set({ afc: on });
  save({ rx_afc: on ? '1' : '0' });
}

// --- tune requests from other screens ---------------------------------------

/** What a tune request asks of the receiver list; the tab hands the list over. */
export interface RequestReceivers {
  for_request(khz: number, req: Rec): Promise<{ url: string; name?: string } | null>;
  pick(entry: { url: string }): Promise<void>;
}

export async function take_tune_request(req: Rec, list: RequestReceivers): Promise<void> {
  const f = Number(req.dial_khz);
  if (!Number.isFinite(f) || f <= 0) return;
  const mode = request_mode(req.mode, f);
  const s = rs();
  const targeted = Boolean(req.rx || req.near);
  const status = app().rxStatus;
  const covers = bands_cover(s.rxBands, f);
  const local = () => {
    const df = Number(req.df);
    const override = mode === 'FT8' && req.df !== undefined && req.df !== null && Number.isFinite(df)
      ? { lo: Math.max(50, df - 120), hi: df + 120 } : null;
    set({ mode, freq: f, override, station: null });
    tune_here(true);
    send_mode_cmds(mode);
  };
  const here =
    (s.source === 'air:' && !targeted) ||
    (Boolean(s.source) && s.source !== 'air:' && covers &&
      (!targeted ||
        (s.source === 'rig:' && Boolean(status?.running && status?.rig_connected)) ||
        (Boolean(req.rx) && String(req.rx).toLowerCase() === String(s.rxInfo?.host ?? '').toLowerCase())));
  if (here) return local();
  const entry = await list.for_request(f, req);
  if (!entry) {
    if (targeted && s.source && s.source !== 'air:' && covers) return local();
    toast(t('sdr.noRxFor', { f: (f / 1000).toFixed(3) }));
    return;
  }
  await list.pick(entry);
  app().clearSpots();
  ui_log(`tune request ${f} ${mode} ${req.call ?? ''} ${entry.url}`);
  toast(entry.name ?? entry.url);
  await stop_session();
  set({ mode, freq: f, override: null });
  const pb = effective_passband();
  await start_listening(f, pb.demod, pb.lo, pb.hi, is_ft(mode));
}

export { mode_passbands, radio_bands };
