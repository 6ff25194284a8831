// What the decode panels compute, apart from drawing: senders and marks of
// timed-mode decodes, the picture and text buffers, APRS summaries.
import { gc_bearing_deg, gc_distance_km, locator_center } from '../../geo/locator';
import type { Worked } from '../../alerts';

type Rec = Record<string, any>;

export const DECODE_ROWS = 120;
export const TEXT_KEEP = 4000;
export const GALLERY_MAX = 12;
export const GALLERY_MIN_ROWS = 8;
export const FAX_STEP = 64;

const words_of = (text: unknown) => String(text ?? '').split(' ').filter(Boolean);
const unbracket = (w: string) => w.replace(/[<>]/g, '');

/** The station that sent a decode: after CQ/QRZ the first word with a digit and a letter, else the second word. */
export function sender_of(text: unknown): string {
  const w = words_of(text);
  if (w[0] === 'CQ' || w[0] === 'QRZ') {
    const s = w.slice(1).find((x) => /\d/.test(x) && /[A-Za-z]/.test(x));
    return s ? unbracket(s) : '';
  }
  return w[1] ? unbracket(w[1]) : '';
}

export function decode_rows(decodes: Rec[], watch: string | null): Rec[] {
  const w = watch ? watch.toUpperCase() : '';
  const rows = w ? decodes.filter((d) => words_of(d.text).map(unbracket).includes(w)) : decodes;
  return rows.slice(0, DECODE_ROWS);
}

export function row_marks(d: Rec, myCall: string, watch: string | null, spot: Rec | undefined, worked: Worked): string[] {
  const m: string[] = [];
  const text = String(d.text ?? '');
  if (words_of(text)[0] === 'CQ') m.push('cq');
  if (myCall && String(d.to ?? '').toUpperCase() === myCall) m.push('me');
  if (watch && text.includes(watch)) m.push('watch');
  if (spot) {
    const g = String(spot.grid ?? '').toUpperCase().slice(0, 4);
    if (!worked.countries.has(spot.entity)) m.push('newc');
    else if (g && !worked.grids.has(g)) m.push('newg');
    else m.push('wkd');
  }
  return m;
}

/** " · 123° · 4567 km" from my grid to another, or " · same square"; empty without both. */
export function distance_suffix(myGrid: string, grid: string, sameSquare: string): string {
  const a = locator_center(myGrid);
  const b = locator_center(grid);
  if (!a || !b) return '';
  const km = gc_distance_km(a[0], a[1], b[0], b[1]);
  if (km < 1) return ` · ${sameSquare}`;
  return ` · ${Math.round(gc_bearing_deg(a[0], a[1], b[0], b[1]))}° · ${Math.round(km)} km`;
}

export const slot_time = (slot: unknown) => {
  const s = String(slot ?? '').padStart(6, '0');
  return `${s.slice(0, 2)}:${s.slice(2, 4)}:${s.slice(4, 6)}`;
};

export const snr_text = (snr: unknown) => {
  const n = Math.round(Number(snr) || 0);
  return n >= 0 ? `+${n}` : String(n);
};

/** Appends a chunk keeping the last `keep` characters. */
export const append_text = (buf: string, chunk: string, keep = TEXT_KEEP) => (buf + chunk).slice(-keep);

/** A call sign as the text panel offers it for a click. */
export function is_call_word(w: string): boolean {
  return w.length >= 4 && w.length <= 10 && /^[A-Z0-9]{1,3}[0-9][A-Z0-9]*[A-Z]$/.test(w);
}

// ---- pictures ----

export interface Picture { mode: string; width: number; height: number; y: number; done: boolean; at: number }

/** What a canvas should do for one "rx:sstv" event; the panel applies it to the real canvas. */
export type CanvasOp =
  | { op: 'reset'; width: number; height: number }
  | { op: 'grow'; height: number }
  | { op: 'cut'; height: number }
  | { op: 'row'; y: number };

export interface PictureState {
  pic: Picture | null;
  canvasW: number;
  canvasH: number;
  /** The current picture goes to the gallery before this event. */
  toGallery: boolean;
  ops: CanvasOp[];
}

export function picture_event(
  s: { pic: Picture | null; canvasW: number; canvasH: number },
  e: Rec,
  fax: boolean,
  now: number,
): PictureState {
  const ops: CanvasOp[] = [];
  let { pic, canvasW, canvasH } = s;
  let toGallery = false;
  const w = Number(e.width) || 0;
  const h = Number(e.height) || 0;
  const reset = () => {
    canvasW = w;
    canvasH = fax ? FAX_STEP : h;
    ops.push({ op: 'reset', width: canvasW, height: canvasH });
  };
  if (e.kind === 'start') {
    toGallery = Boolean(pic && pic.y > GALLERY_MIN_ROWS);
    pic = { mode: String(e.mode ?? ''), width: w, height: h, y: 0, done: false, at: now };
    reset();
  } else if (e.kind === 'line') {
    const y = Number(e.y) || 0;
    if (canvasW !== w || (!fax && canvasH !== h)) reset();
    if (fax && y >= canvasH) {
      canvasH = y + FAX_STEP;
      ops.push({ op: 'grow', height: canvasH });
    }
    ops.push({ op: 'row', y });
    pic = { mode: String(e.mode ?? pic?.mode ?? ''), width: w, height: h, y: y + 1, done: false, at: pic?.at ?? now };
  } else {
    const lines = Number(e.lines) || 0;
    if (fax && lines > 0 && lines < canvasH) {
      canvasH = lines;
      ops.push({ op: 'cut', height: lines });
    }
    if (pic) pic = { ...pic, done: true, ...(fax ? { height: lines } : {}) };
  }
  return { pic, canvasW, canvasH, toGallery, ops };
}

export const push_gallery = <T>(gallery: T[], item: T): T[] => [item, ...gallery].slice(0, GALLERY_MAX);

const two = (n: number) => String(n).padStart(2, '0');

export function picture_file_name(fax: boolean, mode: string, at: number, freqKhz: number | null): string {
  const d = new Date(at);
  const f = freqKhz !== null && freqKhz !== undefined ? `${(freqKhz / 1000).toFixed(3)}MHz_` : '';
  const when = [d.getUTCFullYear(), two(d.getUTCMonth() + 1), two(d.getUTCDate()), two(d.getUTCHours()), two(d.getUTCMinutes())].join('-');
  return `${fax ? 'fax' : 'sstv'}_${mode.replace(/\s+/g, '')}_${f}${when}UTC.png`;
}

/** Base64 to bytes (rows of an "rx:sstv" line). */
export function b64_bytes(b64: string): Uint8Array {
  const bin = atob(b64);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

// ---- APRS ----

const KINDS = ['position', 'weather', 'status', 'message', 'object', 'item', 'telemetry'];
export const aprs_kind = (k: unknown) => (KINDS.includes(String(k)) ? String(k) : 'data');

const num = (v: unknown) => (v === null || v === undefined || v === '' || !Number.isFinite(Number(v)) ? null : Number(v));

export function aprs_summary(p: Rec, words: { wind: string; gust: string; rain: string }): string {
  const parts: string[] = [];
  const w = p.weather;
  if (w) {
    const temp = num(w.temp_c);
    if (temp !== null) parts.push(`${temp.toFixed(1)} °C`);
    const wk = num(w.wind_kmh);
    const wd = num(w.wind_dir);
    if (wk !== null) parts.push(`${words.wind} ${wd !== null ? `${wd}° ` : ''}${wk.toFixed(0)} km/h`);
    const g = num(w.gust_kmh);
    if (g !== null) parts.push(`${words.gust} ${g.toFixed(0)} km/h`);
    const hu = num(w.humidity);
    if (hu !== null) parts.push(`${hu} %`);
    const pr = num(w.pressure_hpa);
    if (pr !== null) parts.push(`${pr.toFixed(1)} hPa`);
    const r = num(w.rain_1h_mm);
    if (r !== null && r > 0) parts.push(`${words.rain} ${r.toFixed(1)} mm`);
    return parts.join(' · ');
  }
  const sp = num(p.speed_kmh);
  const co = num(p.course);
  if (sp !== null && sp > 0) parts.push(`${sp.toFixed(0)} km/h${co !== null ? ` ${co}°` : ''}`);
  const alt = num(p.altitude_m);
  if (alt !== null) parts.push(`${alt.toFixed(0)} m`);
  if (p.target) parts.push(`→ ${p.target}`);
  if (p.comment) parts.push(String(p.comment));
  return parts.join(' · ');
}

export const utc_hms = (ms: number) => {
  const d = new Date(ms);
  return `${two(d.getUTCHours())}:${two(d.getUTCMinutes())}:${two(d.getUTCSeconds())}`;
};
