// Recordings of the Radio tab: the playback recording (Record button, the
// video's receiver track and publishing), the window video with an optional
// microphone commentary, and the waterfall snapshot. The core does every
// file and device operation; the page keeps the state, names the files,
// encodes MP3 and decides which tracks go into the video.
import {
  bytes_to_base64,
  desktop_path,
  invoke_command,
  join_path,
  listen_event,
  save_file_dialog,
  temp_dir,
} from '../core_bridge';
import { readable_error, save_error_text } from '../errors';
import { t } from '../i18n';
import { app_store } from '../store';
import { is_mac } from '../tables';
import { encode_mp3_any } from './mp3';

type Rec = Record<string, any>;

export type RecordingKind = 'plain' | 'share';

export interface WavResult {
  bytes: Uint8Array;
  rate: number;
  seconds: number;
}

export interface PcmResult {
  pcm: Int16Array;
  rate: number;
  seconds: number;
  startedAt: string;
}

// One playback recording per page, outside any component: it survives the
// Radio tab being hidden or re-rendered.
const playback = { active: false, kind: 'plain' as string, started: 0 };

const WAV_HEADER = 44;

// The core's refusals ("screen recording needs the program's window …") in the page's language.
const error_text = (e: unknown): string => readable_error(e instanceof Error || typeof e === 'string' ? e : JSON.stringify(e));
const toast = (text: string) => app_store.getState().showToast(text);

export async function start_audio_recording(kind: string = 'plain'): Promise<void> {
  playback.active = true;
  playback.kind = kind;
  playback.started = Date.now();
  try {
    await invoke_command('audio_rec_start');
  } catch {
    // Counted as running: its stop then finds nothing and says so.
  }
}

export function audio_recording_active(): boolean {
  return playback.active;
}

export function audio_recording_kind(): string {
  return playback.kind;
}

export function audio_recording_seconds(): number {
  return playback.active ? (Date.now() - playback.started) / 1000 : 0;
}

export function base64_to_bytes(b64: string): Uint8Array {
  const binary = atob(b64);
  const out = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) out[i] = binary.charCodeAt(i);
  return out;
}

/** The 16-bit samples of a WAV file as a view on its bytes (no copy). */
export function wav_samples(bytes: Uint8Array): Int16Array {
  const n = Math.max(0, Math.floor((bytes.length - WAV_HEADER) / 2));
  const at = bytes.byteOffset + WAV_HEADER;
  if (at % 2 === 0) return new Int16Array(bytes.buffer, at, n);
  // A view needs an even offset; an odd one only happens on a sliced buffer.
  return new Int16Array(bytes.slice(WAV_HEADER, WAV_HEADER + 2 * n).buffer);
}

export function wav_rate(bytes: Uint8Array): number {
  return new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength).getUint32(24, true);
}

export async function stop_audio_recording(): Promise<WavResult | null> {
  if (!playback.active) return null;
  // Cleared before any wait: a second stop finds nothing.
  playback.active = false;
  try {
    const path = await join_path(await temp_dir(), `kestrelon_rec_${Date.now()}.wav`);
    const seconds = Number(await invoke_command('audio_rec_stop', { path }));
    const bytes = base64_to_bytes(String(await invoke_command('read_file_b64', { path })));
    invoke_command('remove_files', { paths: [path] }).catch(() => {});
    if (bytes.length <= WAV_HEADER) return null;
    return { bytes, rate: wav_rate(bytes), seconds };
  } catch (e) {
    console.error('rec stop', e);
    return null;
  }
}

export async function take_recording_wav(): Promise<{ bytes: Uint8Array; seconds: number } | null> {
  const r = await stop_audio_recording();
  return r ? { bytes: r.bytes, seconds: r.seconds } : null;
}

export async function take_recording_mp3(): Promise<{ bytes: Uint8Array; seconds: number } | null> {
  const r = await stop_audio_recording();
  if (!r) return null;
  return { bytes: await encode_mp3(wav_samples(r.bytes), r.rate), seconds: r.seconds };
}

export async function take_recording_pcm(): Promise<PcmResult | null> {
  const startedAt = new Date(playback.started || Date.now()).toISOString();
  const r = await stop_audio_recording();
  if (!r) return null;
  return { pcm: wav_samples(r.bytes), rate: r.rate, seconds: r.seconds, startedAt };
}

// ---- MP3 ----

let worker: Worker | null = null;
let workerSeq = 0;
const workerJobs = new Map<number, { ok: (b: Uint8Array) => void; fail: (e: Error) => void }>();

function mp3_worker(): Worker | null {
  if (typeof Worker === 'undefined') return null;
  if (!worker) {
    worker = new Worker(new URL('./mp3_worker.ts', import.meta.url), { type: 'module' });
    worker.onmessage = (ev: MessageEvent) => {
      const { id, bytes, error } = ev.data as { id: number; bytes?: Uint8Array; error?: string };
      const job = workerJobs.get(id);
      if (!job) return;
      workerJobs.delete(id);
      if (bytes) job.ok(bytes);
      else job.fail(new Error(error || 'mp3 worker failed'));
    };
    worker.onerror = (ev: ErrorEvent) => {
      // A worker that cannot start fails every job waiting on it; the next
      // encoding makes a new one.
      const e = new Error(ev.message || 'mp3 worker failed');
      for (const job of workerJobs.values()) job.fail(e);
      workerJobs.clear();
      worker?.terminate();
      worker = null;
    };
  }
  return worker;
}

/**
 * MP3 of mono 16-bit samples at 64 kbit/s. A rate outside MP3's own is
 * resampled to the nearest of them first: the encoder would otherwise pick
 * one itself and write silence. Encoding runs in a worker where the page has
 * one, so that the waterfall and the sequencer keep running.
 */
export async function encode_mp3(samples: Int16Array, rate: number): Promise<Uint8Array> {
  if (!(rate > 0)) throw new Error(`bad sample rate ${rate}`);
  const w = mp3_worker();
  if (!w) return encode_mp3_any(samples, rate);
  const id = ++workerSeq;
  return new Promise<Uint8Array>((ok, fail) => {
    workerJobs.set(id, { ok, fail });
    // The samples stay the caller's (a view on the WAV bytes): the worker gets a copy.
    w.postMessage({ id, samples, rate });
  });
}

// ---- names ----

/** UTC stamp for file names: 2026-10-23-05-11. */
export function file_stamp(now: Date = new Date()): string {
  return now.toISOString().replace(/[:T]/g, '-').slice(0, 16);
}

function mhz_mode(status: Rec | null): { mhz: string; mode: string } {
  if (!status) return { mhz: '', mode: '' };
  return { mhz: `${(Number(status.freq_khz) / 1000).toFixed(3)}MHz`, mode: String(status.mode ?? '') };
}

export function record_name(status: Rec | null, ext: string, now: Date = new Date()): string {
  const { mhz, mode } = mhz_mode(status);
  return `kestrelon_${mhz}_${mode}_${file_stamp(now)}UTC.${ext}`;
}

export function video_name(status: Rec | null, mac: boolean, now: Date = new Date()): string {
  const { mhz, mode } = mhz_mode(status);
  return `kestrelon_video_${mhz}_${mode}_${file_stamp(now)}UTC.${mac ? 'mov' : 'mp4'}`;
}

export function snapshot_name(status: Rec | null, now: Date = new Date()): string {
  const { mhz } = mhz_mode(status);
  return mhz ? `waterfall_${mhz}_${file_stamp(now)}UTC.png` : `waterfall_${file_stamp(now)}UTC.png`;
}

/** The receiver track beside a screen video: ".screen.mov" becomes ".audio.wav". */
export function audio_track_path(screen: string): string {
  return screen.replace(/\.screen\.mov$/i, '.audio.wav');
}

async function ask_save_path(name: string): Promise<string | null> {
  const ext = name.slice(name.lastIndexOf('.') + 1);
  const path = await save_file_dialog({
    defaultPath: await desktop_path(name),
    filters: [{ name: ext.toUpperCase(), extensions: [ext] }],
  });
  return path ? String(path) : null;
}

const rx_status = (): Rec | null => app_store.getState().rxStatus ?? null;

// ---- Record button ----

/** The Record button's press: start, refuse while publishing records, or stop and save. */
export async function record_press(): Promise<void> {
  if (!playback.active) {
    await start_audio_recording('plain');
    return;
  }
  if (playback.kind !== 'plain') {
    toast(t('share.busy'));
    return;
  }
  const wav = await stop_audio_recording();
  if (!wav) {
    toast(t('rx.recEmpty'));
    return;
  }
  let bytes: Uint8Array;
  let ext = 'mp3';
  try {
    bytes = await encode_mp3(wav_samples(wav.bytes), wav.rate);
  } catch (e) {
    console.error('mp3 encode failed', e);
    toast(t('rx.mp3Failed'));
    bytes = wav.bytes;
    ext = 'wav';
  }
  let path: string | null = null;
  try {
    path = await ask_save_path(record_name(rx_status(), ext));
    if (!path) return;
    await invoke_command('save_bytes', { path, dataB64: bytes_to_base64(bytes) });
    toast(t('rx.recSaved', { s: Math.round(wav.seconds) }));
  } catch (e) {
    toast(path ? save_error_text(e, path) : error_text(e));
  }
}

// ---- Video ----

export interface VideoRecording {
  name: string;
  tmpVideo: string;
  tmpMic: string | null;
  started: number;
  audioStartedHere: boolean;
}

let video: VideoRecording | null = null;
const videoEndListeners = new Set<() => void>();

export function video_recording_active(): boolean {
  return video !== null;
}

export function video_recording_started(): number {
  return video?.started ?? 0;
}

/** Called once when a video ends through "rec:error"; returns the unsubscribe. */
export function on_video_ended(cb: () => void): () => void {
  videoEndListeners.add(cb);
  return () => videoEndListeners.delete(cb);
}

export interface MicChoice {
  devices: { id: string; name: string }[];
  selected: string;
  gain: number;
  fx: string;
}

/** What the microphone dialog opens with. */
export async function load_mic_choice(): Promise<MicChoice> {
  let devices: { id: string; name: string }[] = [];
  try {
    const list = await invoke_command('mic_devices');
    if (Array.isArray(list)) devices = list.map((d: Rec) => ({ id: String(d.id), name: String(d.name ?? d.id) }));
  } catch {
    devices = [];
  }
  const s = app_store.getState().settings;
  const want = String(s.rec_mic ?? '');
  const g = Number.parseFloat(String(s.rec_mic_gain ?? ''));
  return {
    devices,
    selected: devices.some((d) => d.id === want) ? want : '',
    gain: Number.isFinite(g) ? g : 4,
    fx: String(s.rec_mic_fx || 'none'),
  };
}

/** Starts the window video; `mic` is a device id or empty for none. Answers whether it runs. */
export async function start_video_recording(
  mic: string,
  gain: number,
  fx: string,
  receiverRunning: boolean,
): Promise<boolean> {
  void app_store
    .getState()
    .saveSettings({ rec_mic: mic, rec_mic_gain: String(gain), rec_mic_fx: fx })
    .catch(() => {});
  const name = video_name(rx_status(), is_mac());
  const started = Date.now();
  let base: string;
  try {
    base = await join_path(await temp_dir(), `kestrelon_rec_${started}`);
    await invoke_command('screen_record_start', { path: `${base}.screen.mov` });
  } catch (e) {
    toast(error_text(e));
    return false;
  }
  let tmpMic: string | null = null;
  if (mic) {
    try {
      await invoke_command('mic_record_start', { device: mic, path: `${base}.mic.caf`, gain, fx });
      tmpMic = `${base}.mic.caf`;
    } catch (e) {
      toast(error_text(e));
    }
  }
  let audioStartedHere = false;
  if (receiverRunning && !playback.active) {
    void start_audio_recording('plain');
    audioStartedHere = true;
  }
  video = { name, tmpVideo: `${base}.screen.mov`, tmpMic, started: Date.now(), audioStartedHere };
  toast(t('rx.videoStarted'));
  return true;
}

/** Stops the window video, joins its tracks and saves it where the user says. */
export async function stop_video_recording(choose: (name: string) => Promise<string | null> = ask_save_path): Promise<void> {
  const v = video;
  if (!v) return;
  video = null;
  const s = Math.round((Date.now() - v.started) / 1000);
  // The microphone and the receiver track are stopped whatever the screen
  // recorder answers: left running they would refuse the next video.
  let screenError: unknown = null;
  try {
    await invoke_command('screen_record_stop');
  } catch (e) {
    screenError = e;
  }
  const tracks: string[] = [];
  if (v.tmpMic) {
    try {
      await invoke_command('mic_record_stop');
      tracks.push(v.tmpMic);
    } catch (e) {
      toast(error_text(e));
    }
  }
  if (v.audioStartedHere) {
    const wav = await take_recording_wav();
    if (wav && wav.bytes.length > 1000) {
      const audio = audio_track_path(v.tmpVideo);
      try {
        await invoke_command('save_bytes', { path: audio, dataB64: bytes_to_base64(wav.bytes) });
        tracks.push(audio);
      } catch (e) {
        toast(error_text(e));
      }
    }
  }
  if (screenError !== null) {
    // No video to save: what was recorded beside it goes too.
    const paths = [v.tmpVideo, ...tracks];
    if (v.tmpMic && !tracks.includes(v.tmpMic)) paths.push(v.tmpMic);
    invoke_command('remove_files', { paths }).catch(() => {});
    toast(error_text(screenError));
    return;
  }
  try {
    const out = await choose(v.name);
    if (!out) {
      invoke_command('remove_files', { paths: [v.tmpVideo, ...tracks] }).catch(() => {});
      toast(t('rx.videoDiscarded'));
      return;
    }
    if (tracks.length) {
      toast(t('rx.videoMuxing'));
      const tries = tracks.length >= 2 ? [tracks, [tracks[0]], [tracks[1]]] : [tracks];
      for (const audios of tries) {
        try {
          await invoke_command('mux_av', { video: v.tmpVideo, audios, out });
        } catch (e) {
          console.error('mux', e);
          continue;
        }
        invoke_command('remove_files', { paths: [v.tmpVideo, ...tracks] }).catch(() => {});
        toast(audios.length === tracks.length ? t('rx.videoSaved', { s }) : t('rx.videoPartAudio', { s }));
        return;
      }
      await invoke_command('remove_files', { paths: tracks }).catch(() => {});
    }
    await invoke_command('rename_file', { from: v.tmpVideo, to: out });
    toast(tracks.length ? t('rx.videoNoAudio', { s }) : t('rx.videoSaved', { s }));
  } catch (e) {
    toast(error_text(e));
  }
}

/** The screen recorder ended by itself: everything of the video goes. */
export async function video_failed(text: string): Promise<void> {
  const v = video;
  if (!v) return;
  video = null;
  for (const cb of [...videoEndListeners]) cb();
  const paths = [v.tmpVideo];
  if (v.tmpMic) {
    await invoke_command('mic_record_stop').catch(() => {});
    paths.push(v.tmpMic);
  }
  if (v.audioStartedHere) await take_recording_wav();
  await invoke_command('remove_files', { paths }).catch(() => {});
  toast(t('rx.videoFailed', { e: text }));
}

let listening = false;

/** Listens for the screen recorder's own end; once per page life. */
export function listen_recordings(): void {
  if (listening) return;
  listening = true;
  void listen_event('rec:error', (e: { payload?: unknown }) => {
    void video_failed(typeof e.payload === 'string' ? e.payload : JSON.stringify(e.payload ?? ''));
  }).catch(() => {
    listening = false;
  });
}

// ---- Snapshot ----

export async function save_snapshot(canvas: HTMLCanvasElement | null): Promise<void> {
  if (!canvas) return;
  let path: string | null = null;
  try {
    const url = canvas.toDataURL('image/png');
    path = await ask_save_path(snapshot_name(rx_status()));
    if (!path) return;
    await invoke_command('save_bytes', { path, dataB64: url.slice(url.indexOf(',') + 1) });
    toast(t('rx.snapSaved'));
  } catch (e) {
    toast(path ? save_error_text(e, path) : error_text(e));
  }
}

/** "m:ss" of a running recording. */
export function elapsed_text(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** For tests: back to a fresh page. */
export function reset_recordings_for_test(): void {
  playback.active = false;
  playback.kind = 'plain';
  playback.started = 0;
  video = null;
  videoEndListeners.clear();
  worker = null;
}
