// What publishing a recorded signal computes without the page's services:
// the peak outline, the WAV for the player, the spectrogram picture, the
// digest, the trim handles, the title and the description sent with the audio.
import { nearest_station, station_name, type CatalogueEntry } from '../catalogue/catalogue';

export const PEAK_COUNT = 400;
export const SPECTRO_COLUMNS = 1024;
export const SPECTRO_ROWS = 400;
const SPECTRO_FFT = 512;
const SPECTRO_BINS = SPECTRO_FFT / 2;

/** A recording handed from the stop to the dialog. */
export interface PublishRecording {
  pcm: Int16Array;
  rate: number;
  seconds: number;
  startedAt: string;
  shot: Uint8Array | null;
  freqKhz: number;
  mode: string;
  receiver: string;
  station: CatalogueEntry | null;
  question: boolean;
}

export interface Trim {
  start: number;
  end: number;
}

// --- open dialogs -------------------------------------------------------------

let openDialogs = 0;

/** Counts a dialog in; the answer counts it out again (once). */
export function publish_dialog_opened(): () => void {
  openDialogs += 1;
  let done = false;
  return () => {
    if (done) return;
    done = true;
    openDialogs = Math.max(0, openDialogs - 1);
  };
}

export const publish_dialog_open = (): boolean => openDialogs > 0;

// --- samples ------------------------------------------------------------------

/** The loudest sample of each of `count` equal slices, 0..1 in hundredths. */
export function recording_peaks(samples: Int16Array, count = PEAK_COUNT): number[] {
  const n = samples.length;
  const bucket = Math.max(1, Math.floor(n / count));
  const peaks = new Array<number>(count);
  for (let i = 0; i < count; i++) {
    const from = i * bucket;
    const to = Math.min(n, from + bucket);
    let top = 0;
    for (let j = from; j < to; j++) {
      const v = Math.abs(samples[j]);
      if (v > top) top = v;
    }
    peaks[i] = Math.round((top / 32768) * 100) / 100;
  }
  return peaks;
}

/** A mono 16-bit WAV file of the samples. */
export function wav_from_pcm(samples: Int16Array, rate: number): Uint8Array {
  const n = samples.length;
  const out = new Uint8Array(44 + 2 * n);
  const v = new DataView(out.buffer);
  const text = (at: number, s: string) => {
    for (let i = 0; i < s.length; i++) out[at + i] = s.charCodeAt(i);
  };
  text(0, 'RIFF');
  v.setUint32(4, 36 + 2 * n, true);
  text(8, 'WAVE');
  text(12, 'fmt ');
  v.setUint32(16, 16, true);
  v.setUint16(20, 1, true);
  v.setUint16(22, 1, true);
  v.setUint32(24, rate, true);
  v.setUint32(28, 2 * rate, true);
  v.setUint16(32, 2, true);
  v.setUint16(34, 16, true);
  text(36, 'data');
  v.setUint32(40, 2 * n, true);
  for (let i = 0; i < n; i++) v.setInt16(44 + 2 * i, samples[i], true);
  return out;
}

/** The samples between the trim handles (a view, not a copy). */
export function trimmed_samples(pcm: Int16Array, rate: number, trim: Trim): Int16Array {
  const from = Math.max(0, Math.min(pcm.length, Math.floor(trim.start * rate)));
  const to = Math.max(from, Math.min(pcm.length, Math.floor(trim.end * rate)));
  return pcm.subarray(from, to);
}

// --- spectrogram --------------------------------------------------------------

/** Radix-2 FFT of a power-of-two length, in place. */
export function fft_in_place(re: Float64Array, im: Float64Array): void {
  const n = re.length;
  for (let i = 1, j = 0; i < n; i++) {
    let bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) {
      [re[i], re[j]] = [re[j], re[i]];
      [im[i], im[j]] = [im[j], im[i]];
    }
  }
  for (let len = 2; len <= n; len <<= 1) {
    const ang = (-2 * Math.PI) / len;
    const wr = Math.cos(ang);
    const wi = Math.sin(ang);
    const half = len >> 1;
    for (let i = 0; i < n; i += len) {
      let cr = 1;
      let ci = 0;
      for (let k = 0; k < half; k++) {
        const a = i + k;
        const b = a + half;
        const tr = re[b] * cr - im[b] * ci;
        const ti = re[b] * ci + im[b] * cr;
        re[b] = re[a] - tr;
        im[b] = im[a] - ti;
        re[a] += tr;
        im[a] += ti;
        const nr = cr * wr - ci * wi;
        ci = cr * wi + ci * wr;
        cr = nr;
      }
    }
  }
}

/** Levels in dB, 256 bins for each of the 1024 columns (column after column). */
export function spectrogram_levels(samples: Int16Array): Float64Array {
  const n = samples.length;
  const hop = Math.max(1, Math.floor((n - SPECTRO_FFT) / SPECTRO_COLUMNS));
  const last = Math.max(0, n - SPECTRO_FFT);
  const w = new Float64Array(SPECTRO_FFT);
  for (let i = 0; i < SPECTRO_FFT; i++) w[i] = 0.5 - 0.5 * Math.cos((2 * Math.PI * i) / (SPECTRO_FFT - 1));
  const levels = new Float64Array(SPECTRO_COLUMNS * SPECTRO_BINS);
  const re = new Float64Array(SPECTRO_FFT);
  const im = new Float64Array(SPECTRO_FFT);
  for (let c = 0; c < SPECTRO_COLUMNS; c++) {
    const start = Math.min(c * hop, last);
    for (let i = 0; i < SPECTRO_FFT; i++) {
      const k = start + i;
      re[i] = k < n ? (samples[k] / 32768) * w[i] : 0;
      im[i] = 0;
    }
    fft_in_place(re, im);
    for (let b = 0; b < SPECTRO_BINS; b++) {
      levels[c * SPECTRO_BINS + b] = 10 * Math.log10(re[b] * re[b] + im[b] * im[b] + 1e-12);
    }
  }
  return levels;
}

const PALETTE: [number, [number, number, number]][] = [
  [0, [11, 13, 18]],
  [0.35, [31, 58, 107]],
  [0.6, [233, 162, 59]],
  [0.85, [255, 210, 122]],
  [1, [255, 255, 255]],
];

/** The spectrogram's colour of a level 0..1. */
export function spectrogram_palette(v: number): [number, number, number] {
  const at = PALETTE.findIndex(([stop]) => stop >= v);
  if (at <= 0) return [...PALETTE[at < 0 ? PALETTE.length - 1 : 0][1]];
  const [s0, c0] = PALETTE[at - 1];
  const [s1, c1] = PALETTE[at];
  const f = (v - s0) / (s1 - s0);
  return [0, 1, 2].map((i) => Math.round(c0[i] + (c1[i] - c0[i]) * f)) as [number, number, number];
}

/** RGBA pixels of the 1024 × 400 spectrogram: low frequencies at the bottom. */
export function spectrogram_pixels(samples: Int16Array): Uint8ClampedArray {
  const levels = spectrogram_levels(samples);
  const sorted = Float64Array.from(levels).sort();
  const lo = sorted[Math.floor(sorted.length * 0.05)];
  const hi = sorted[Math.floor(sorted.length * 0.99)];
  const span = hi === lo ? 1 : hi - lo;
  const px = new Uint8ClampedArray(SPECTRO_COLUMNS * SPECTRO_ROWS * 4);
  for (let y = 0; y < SPECTRO_ROWS; y++) {
    const bin = Math.min(SPECTRO_BINS - 1, Math.floor(((SPECTRO_ROWS - 1 - y) / SPECTRO_ROWS) * SPECTRO_BINS));
    for (let c = 0; c < SPECTRO_COLUMNS; c++) {
      const v = Math.min(1, Math.max(0, (levels[c * SPECTRO_BINS + bin] - lo) / span));
      const [r, g, b] = spectrogram_palette(v);
      const o = (y * SPECTRO_COLUMNS + c) * 4;
      px[o] = r;
      px[o + 1] = g;
      px[o + 2] = b;
      px[o + 3] = 255;
    }
  }
  return px;
}

/** Rows of a waterfall picture that hold lines (new lines are drawn at the top). */
export function used_rows(data: ArrayLike<number>, width: number, height: number): number {
  if (width <= 0 || height <= 0) return height;
  const base = ((height - 1) * width) * 4;
  const bg = [data[base], data[base + 1], data[base + 2]];
  for (let row = height - 1; row >= 0; row--) {
    for (let x = 0; x < width; x += 8) {
      const o = (row * width + x) * 4;
      const diff = Math.abs(data[o] - bg[0]) + Math.abs(data[o + 1] - bg[1]) + Math.abs(data[o + 2] - bg[2]);
      if (diff > 24) return Math.min(height, Math.max(48, row + 8));
    }
  }
  return Math.min(height, 48);
}

// --- digest -------------------------------------------------------------------

export async function sha256_hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes as BufferSource));
  return Array.from(digest, (b) => b.toString(16).padStart(2, '0')).join('');
}

// --- trim handles -------------------------------------------------------------

/** A pointer position on the waveform as seconds of the recording. */
export function pointer_seconds(x: number, left: number, width: number, seconds: number): number {
  if (!(width > 0)) return 0;
  return Math.min(seconds, Math.max(0, ((x - left) / width) * seconds));
}

/** The handle a press at `t` grabs: the nearer one, the start on a tie. */
export function nearer_handle(t: number, trim: Trim): 'start' | 'end' {
  return Math.abs(t - trim.start) <= Math.abs(t - trim.end) ? 'start' : 'end';
}

/**
 * Moves one handle to `t`, keeping the span at least a second long where the
 * recording allows and always 0 <= start < end <= seconds.
 */
export function move_handle(handle: 'start' | 'end', t: number, trim: Trim, seconds: number): Trim {
  if (!(seconds > 0)) return { start: 0, end: Math.max(0, seconds) };
  if (handle === 'start') {
    const start = Math.max(0, Math.min(t, trim.end - 1));
    return { start, end: trim.end > start ? trim.end : seconds };
  }
  const end = Math.min(seconds, Math.max(t, trim.start + 1));
  return { start: trim.start < end ? trim.start : 0, end };
}

// --- texts --------------------------------------------------------------------

export const page_lang = (language: string | undefined): 'ru' | 'en' =>
  String(language ?? '').startsWith('ru') ? 'ru' : 'en';

export function frequency_text(khz: number, lang: string): string {
  const ru = page_lang(lang) === 'ru';
  const comma = (s: string) => (ru ? s.replace('.', ',') : s);
  if (khz >= 30000) return `${comma((khz / 1000).toFixed(3))} ${ru ? 'МГц' : 'MHz'}`;
  const v = Number.isInteger(khz) ? String(khz) : khz.toFixed(1);
  return `${comma(v)} ${ru ? 'кГц' : 'kHz'}`;
}

export function utc_time_text(iso: string, lang: string): string {
  const d = new Date(iso);
  if (Number.isNaN(d.getTime())) return '';
  const two = (n: number) => String(n).padStart(2, '0');
  const y = String(d.getUTCFullYear()).padStart(4, '0');
  const mo = two(d.getUTCMonth() + 1);
  const day = two(d.getUTCDate());
  const hm = `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}`;
  return page_lang(lang) === 'ru' ? `${day}.${mo}.${y} ${hm}` : `${y}-${mo}-${day} ${hm}`;
}

export function minutes_seconds(seconds: number): string {
  const s = Math.max(0, Math.floor(seconds));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** The title the dialog starts with; `question` is the text of the question prefix. */
export function default_title(rec: PublishRecording, lang: string, question: string): string {
  const freq = frequency_text(rec.freqKhz, lang);
  const tail = `${freq} ${rec.mode}, ${utc_time_text(rec.startedAt, lang)} UTC`;
  if (rec.question) return `${question} ${tail}`;
  return rec.station ? `${station_name(rec.station, page_lang(lang))}, ${tail}` : tail;
}

/** The title after the question box is ticked (`on`) or cleared. */
export function with_question(title: string, on: boolean, question: string): string {
  const prefix = `${question} `;
  if (on) return title.startsWith(prefix) ? title : prefix + title;
  return title.startsWith(prefix) ? title.slice(prefix.length) : title;
}

/** The catalogue entry that names a recording made at `khz`. */
export const recording_station = (khz: number): CatalogueEntry | null => nearest_station(khz);

export interface ReceiverParts {
  source: string;
  rigName: string;
  info: { host: string; name: string; loc: string } | null;
  /** Texts of the online band and of the user's own radio without a name. */
  airText: string;
  myRigText: string;
}

/** Who heard the signal, as the site shows it. */
export function receiver_label(p: ReceiverParts): string {
  if (p.source === 'air:') return p.airText;
  if (p.source === 'rig:' || p.source === 'sdr:') return p.rigName || p.myRigText;
  const bare = p.source.trim().replace(/^https?:\/\//i, '').replace(/\/.*$/, '').toLowerCase();
  const host = bare.replace(/:\d+$/, '');
  const info = p.info && p.info.host.toLowerCase() === host ? p.info : null;
  const name = String(info?.name ?? '').trim();
  if (!name) return bare;
  const loc = String(info?.loc ?? '').trim();
  return loc && !name.includes(loc) ? `${name}, ${loc}` : name;
}

// --- what is sent and saved -----------------------------------------------------

export interface PublishForm {
  title: string;
  description: string;
  question: boolean;
  trim: Trim;
}

/** ISO time `seconds` after `iso`. */
export function iso_plus(iso: string, seconds: number): string {
  const t = Date.parse(iso);
  return Number.isNaN(t) ? iso : new Date(t + Math.round(seconds * 1000)).toISOString();
}

/** The description sent with the audio, as JSON text with its fields in the site's order. */
export function publish_meta(rec: PublishRecording, form: PublishForm, sha256: string, peaks: number[], language: string): string {
  return JSON.stringify({
    title: form.title.trim(),
    description: form.description.trim(),
    freq_khz: rec.freqKhz,
    mode: rec.mode,
    started_at: iso_plus(rec.startedAt, form.trim.start),
    duration_s: Math.round(form.trim.end - form.trim.start),
    receiver: rec.receiver,
    station: rec.station?.nameEn ?? '',
    station_ru: rec.station?.name ?? '',
    question: form.question,
    sha256,
    peaks,
    lang: page_lang(language),
  });
}

/** The name a saved copy is offered under. */
export function recording_file_name(rec: Pick<PublishRecording, 'freqKhz' | 'mode' | 'startedAt'>): string {
  const stamp = rec.startedAt.replace(/[:T]/g, '-').slice(0, 16);
  return `kestrelon_${(rec.freqKhz / 1000).toFixed(3)}MHz_${rec.mode}_${stamp}UTC.mp3`;
}

/** Where the picture of a copy saved at `path` goes. */
export const picture_path = (path: string): string => (/\.mp3$/i.test(path) ? path.replace(/\.mp3$/i, '.png') : `${path}.png`);

/** The terms page of the site, recordings section. */
export const rules_url = (base: string, language: string): string =>
  `${base}${page_lang(language) === 'ru' ? '/ru' : ''}/terms#recordings`;
