// Publishing a signal: the share recording behind the publish button, the
// picture of the spectrum and waterfall taken at its stop, and what the
// dialog does with the result (upload to the site, or a copy on disk).
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { app_info_once } from '../app_info';
import { bytes_to_base64, desktop_path, invoke_command, join_path, save_file_dialog, temp_dir } from '../core_bridge';
import { i18n, t } from '../i18n';
import { app_store } from '../store';
import { register_install } from '../tasks/checkin';
import {
  picture_path, publish_meta, receiver_label, recording_file_name, recording_peaks, recording_station, sha256_hex,
  spectrogram_pixels, SPECTRO_COLUMNS, SPECTRO_ROWS, trimmed_samples, used_rows, type PublishForm, type PublishRecording,
} from './publish';
import {
  audio_recording_active, audio_recording_kind, encode_mp3, start_audio_recording, take_recording_pcm,
} from './recordings';

type Rec = Record<string, any>;

export const SHARE_LIMIT_MIN = 5;
const SHARE_LIMIT_MS = SHARE_LIMIT_MIN * 60_000;
export const UPLOAD_PATH = '/api/v1/recordings';
const BACKGROUND = '#0f1115';

/** What the Radio tab hands the publish block. */
export interface ShareContext {
  spectrum: HTMLCanvasElement | null;
  waterfall: HTMLCanvasElement | null;
  freq: number;
  mode: string;
  source: string;
  rxInfo: Rec | null;
  listen: () => Promise<void>;
  stop: () => Promise<void>;
}

interface ShareState {
  /** The recording the dialog shows; none while no dialog is open. */
  record: PublishRecording | null;
}

export const share_store = createStore<ShareState>()(() => ({ record: null }));
export const useShare = <T>(pick: (s: ShareState) => T): T => useStore(share_store, pick);

let sharing = false;
let limitTimer: ReturnType<typeof setTimeout> | null = null;
let restartAfter: (() => Promise<void>) | null = null;
// The tab's latest canvases, dial and source: the limit timer stops with them.
let latest: ShareContext | null = null;

export const set_share_context = (ctx: ShareContext) => {
  latest = ctx;
};

const toast = (text: string) => app_store.getState().showToast(text);
export const error_text = (e: unknown): string => (e instanceof Error ? e.message : typeof e === 'string' ? e : JSON.stringify(e));
const language = () => i18n.language || app_store.getState().settings.language || 'en';
const receiver_running = () => Boolean(app_store.getState().rxStatus?.running);

// --- pictures -------------------------------------------------------------------

export function canvas_png_bytes(canvas: HTMLCanvasElement): Promise<Uint8Array> {
  return new Promise((ok, fail) => {
    canvas.toBlob((blob) => {
      if (!blob) return fail(new Error('no picture'));
      blob.arrayBuffer().then((b) => ok(new Uint8Array(b)), fail);
    }, 'image/png');
  });
}

export function waterfall_used_height(canvas: HTMLCanvasElement): number {
  const ctx = canvas.getContext('2d');
  if (!ctx) return canvas.height;
  try {
    return used_rows(ctx.getImageData(0, 0, canvas.width, canvas.height).data, canvas.width, canvas.height);
  } catch {
    return canvas.height;
  }
}

/** The spectrum over the rows of the waterfall that hold lines, as PNG. */
export async function compose_snapshot(spectrum: HTMLCanvasElement | null, waterfall: HTMLCanvasElement | null): Promise<Uint8Array | null> {
  if (!waterfall || !waterfall.getContext('2d')) return null;
  const w = waterfall.width;
  const specH = spectrum && spectrum.width === w ? spectrum.height : 0;
  const used = waterfall_used_height(waterfall);
  const out = document.createElement('canvas');
  out.width = w;
  out.height = specH + used;
  const ctx = out.getContext('2d');
  if (!ctx) return null;
  ctx.fillStyle = BACKGROUND;
  ctx.fillRect(0, 0, w, out.height);
  if (spectrum && specH) ctx.drawImage(spectrum, 0, 0);
  if (used > 0) ctx.drawImage(waterfall, 0, 0, w, used, 0, specH, w, used);
  return canvas_png_bytes(out);
}

export async function spectrogram_png(samples: Int16Array): Promise<Uint8Array> {
  const canvas = document.createElement('canvas');
  canvas.width = SPECTRO_COLUMNS;
  canvas.height = SPECTRO_ROWS;
  const ctx = canvas.getContext('2d');
  if (!ctx) throw new Error('no canvas');
  ctx.putImageData(new ImageData(spectrogram_pixels(samples) as ImageDataArray, SPECTRO_COLUMNS, SPECTRO_ROWS), 0, 0);
  return canvas_png_bytes(canvas);
}

// --- the share recording -----------------------------------------------------------

/** The publish button's press. */
export async function publish_press(ctx: ShareContext): Promise<void> {
  latest = ctx;
  if (sharing && audio_recording_active() && audio_recording_kind() === 'share') return stop_share_recording(false);
  if (!receiver_running()) return toast(t('share.needRx'));
  return start_share_recording();
}

export async function start_share_recording(): Promise<void> {
  if (audio_recording_active()) return toast(t('share.busy'));
  sharing = true;
  if (limitTimer) clearTimeout(limitTimer);
  limitTimer = setTimeout(() => void stop_share_recording(true), SHARE_LIMIT_MS);
  await start_audio_recording('share');
}

export const share_recording_active = () => sharing && audio_recording_active() && audio_recording_kind() === 'share';

export async function stop_share_recording(limit: boolean): Promise<void> {
  if (limitTimer) clearTimeout(limitTimer);
  limitTimer = null;
  if (!sharing || !audio_recording_active() || audio_recording_kind() !== 'share') return;
  sharing = false;
  const ctx = latest;
  const shot = await compose_snapshot(ctx?.spectrum ?? null, ctx?.waterfall ?? null).catch(() => null);
  const pcm = await take_recording_pcm().catch(() => null);
  if (!pcm || pcm.pcm.length === 0 || !(pcm.rate > 0)) return toast(t('share.empty'));
  if (limit) toast(t('share.limit', { m: SHARE_LIMIT_MIN }));
  if (receiver_running() && ctx) {
    restartAfter = ctx.listen;
    await ctx.stop().catch(() => {});
  }
  const freqKhz = ctx?.freq ?? Number(app_store.getState().rxStatus?.freq_khz ?? 0);
  const info = ctx?.rxInfo;
  const record: PublishRecording = {
    pcm: pcm.pcm,
    rate: pcm.rate,
    // The samples decide the length: the trim and the cut must agree with them.
    seconds: pcm.pcm.length / pcm.rate,
    startedAt: pcm.startedAt,
    shot,
    freqKhz,
    mode: ctx?.mode ?? '',
    receiver: receiver_label({
      source: ctx?.source ?? '',
      rigName: String(app_store.getState().rxStatus?.rig_name ?? ''),
      info: info ? { host: String(info.host ?? ''), name: String(info.name ?? ''), loc: String(info.loc ?? '') } : null,
      airText: t('sdr.srcAir'),
      myRigText: t('sdr.myRig'),
    }),
    station: recording_station(freqKhz),
    question: false,
  };
  share_store.setState({ record });
}

/** The dialog closed: the recording is dropped and a stopped receiver starts again. */
export function close_publish_dialog(): void {
  share_store.setState({ record: null });
  const again = restartAfter;
  restartAfter = null;
  if (again) void again().catch(() => {});
}

// --- publishing and saving -----------------------------------------------------------

export type Phase = 'edit' | 'encoding' | 'uploading' | 'done' | 'error';

/** Uploads the trimmed recording and its picture; answers the published page's link. */
export async function publish_recording(rec: PublishRecording, form: PublishForm, phase: (p: Phase) => void): Promise<string> {
  phase('encoding');
  if (!app_store.getState().settings.site_token) await register_install(true);
  if (!app_store.getState().settings.site_token) throw new Error(t('share.noSite'));
  const samples = trimmed_samples(rec.pcm, rec.rate, form.trim);
  const mp3 = await encode_mp3(samples, rec.rate);
  const digest = await sha256_hex(mp3);
  let picture = rec.shot;
  if (!picture) picture = await spectrogram_png(samples).catch(() => null);
  const meta = publish_meta(rec, form, digest, recording_peaks(samples), language());
  phase('uploading');
  const answer: Rec | null = await invoke_command('site_upload', {
    path: UPLOAD_PATH, bodyB64: bytes_to_base64(mp3), contentType: 'audio/mpeg', meta,
  });
  const id = Number(answer?.id);
  if (picture && Number.isFinite(id) && id !== 0) {
    await invoke_command('site_upload', {
      path: `${UPLOAD_PATH}/${id}/image`, bodyB64: bytes_to_base64(picture), contentType: 'image/png', meta: '',
    }).catch(() => {});
  }
  const link = answer?.url == null ? '' : String(answer.url);
  phase('done');
  if (app_store.getState().settings.share_agreed !== '1') {
    app_store.getState().saveSettings({ share_agreed: '1' }).catch(() => {});
  }
  return link;
}

/** Saves the trimmed recording as MP3 (and the picture beside it); toasts how it went. */
export async function save_copy(rec: PublishRecording, form: PublishForm): Promise<void> {
  try {
    const name = recording_file_name(rec);
    const info = await app_info_once();
    let path: string | null;
    if (info.test === '1') {
      path = await join_path(await temp_dir(), name);
    } else {
      const chosen = await save_file_dialog({ defaultPath: await desktop_path(name), filters: [{ name: 'MP3', extensions: ['mp3'] }] });
      path = chosen ? String(chosen) : null;
    }
    if (!path) return;
    const mp3 = await encode_mp3(trimmed_samples(rec.pcm, rec.rate, form.trim), rec.rate);
    await invoke_command('save_bytes', { path, dataB64: bytes_to_base64(mp3) });
    if (rec.shot) {
      await invoke_command('save_bytes', { path: picture_path(path), dataB64: bytes_to_base64(rec.shot) }).catch(() => {});
    }
    toast(t('share.copySaved'));
  } catch (e) {
    toast(error_text(e));
  }
}
