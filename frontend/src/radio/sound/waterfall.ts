// Pure parts of the signal display: line decoding, noise floor, colours,
// the spectrum's smoothing, the frequency scale, click tuning and the S-meter
// scale. The drawing lives in Waterfall.tsx.
import { t } from '../../i18n';
import { ft8_dial_near } from '../session/tuning';

export interface WfFrame {
  bins: string;
  zoom: number;
  cf_khz: number;
  span_khz: number;
}

export const WF_WIDTH = 1024;
export const WF_HEIGHT = 420;
export const SPEC_HEIGHT = 90;

export function decode_bins(b64: string): Uint8Array {
  try {
    const bin = atob(b64);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  } catch {
    return new Uint8Array(0);
  }
}

const hist = new Uint32Array(256);

/** The line's noise floor in dB, or null for a line without any level. */
export function floor_estimate(bytes: Uint8Array): number | null {
  hist.fill(0);
  let total = 0;
  for (let i = 0; i < bytes.length; i++) {
    const v = bytes[i];
    if (v > 0) {
      hist[v]++;
      total++;
    }
  }
  if (total === 0) return null;
  let run = 0;
  for (let d = 1; d <= 255; d++) {
    run += hist[d];
    if (run >= 0.2 * total) return d - 255;
  }
  return 0;
}

const STOPS: [number, number, number][] = [[8, 12, 40], [20, 50, 160], [40, 170, 220], [240, 220, 60], [255, 255, 255]];

export function waterfall_palette(x: number): [number, number, number] {
  const v = Math.min(1, Math.max(0, x)) * 4;
  const seg = Math.min(3, Math.floor(v));
  const f = v - seg;
  const a = STOPS[seg];
  const b = STOPS[seg + 1];
  return [0, 1, 2].map((c) => Math.round(a[c] + (b[c] - a[c]) * f)) as [number, number, number];
}

// The 256 colours a byte can take at a given black level differ per line, so
// a table per black level would not pay; the palette itself is cached.
const PALETTE = (() => {
  const t = new Uint8Array(1001 * 3);
  for (let i = 0; i <= 1000; i++) t.set(waterfall_palette(i / 1000), i * 3);
  return t;
})();

/** Smoothed state kept between lines: the floor and the spectrum. */
export class LineSmoother {
  floor: number | null = null;
  spectrum: Float32Array | null = null;

  /** Takes one line; answers the floor in use. */
  take(bytes: Uint8Array): number {
    const est = floor_estimate(bytes);
    // A line without data says nothing about the floor: keep it.
    if (est !== null) this.floor = this.floor === null ? est : this.floor + 0.1 * (est - this.floor);
    const n = bytes.length;
    if (!this.spectrum || this.spectrum.length !== n) {
      this.spectrum = new Float32Array(n);
      for (let i = 0; i < n; i++) this.spectrum[i] = bytes[i] - 255;
    } else {
      for (let i = 0; i < n; i++) this.spectrum[i] += 0.15 * (bytes[i] - 255 - this.spectrum[i]);
    }
    return this.floor_in_use();
  }

  floor_in_use(): number {
    return this.floor ?? -120;
  }
}

/** One waterfall row of `width` RGBA pixels for the line at the given floor. */
export function paint_row(bytes: Uint8Array, floor: number, out: Uint8ClampedArray, width = WF_WIDTH): void {
  const n = bytes.length;
  const black = floor + 3;
  for (let x = 0; x < width; x++) {
    const b = n ? bytes[Math.min(n - 1, Math.floor((x / width) * n))] : 0;
    const v = Math.min(1, Math.max(0, (b - 255 - black) / 36));
    const p = Math.round(v * 1000) * 3;
    const o = x * 4;
    out[o] = PALETTE[p];
    out[o + 1] = PALETTE[p + 1];
    out[o + 2] = PALETTE[p + 2];
    out[o + 3] = 255;
  }
}

/** Heights (0 to 1) of the spectrum line at each pixel: ±2-bin mean, 42 dB from 3 dB under the floor. */
export function spectrum_heights(values: ArrayLike<number>, floor: number, width = WF_WIDTH): Float32Array {
  const n = values.length;
  const out = new Float32Array(width);
  for (let x = 0; x < width; x++) {
    const b = Math.min(n - 1, Math.floor((x / width) * n));
    let sum = 0;
    let count = 0;
    for (let k = b - 2; k <= b + 2; k++) {
      if (k < 0 || k >= n) continue;
      sum += values[k];
      count++;
    }
    const v = count ? sum / count : floor - 3;
    out[x] = Math.min(1, Math.max(0, (v - floor + 3) / 42));
  }
  return out;
}

export function khz_to_x(f: number, frame: Pick<WfFrame, 'cf_khz' | 'span_khz'>, width: number): number {
  return ((f - (frame.cf_khz - frame.span_khz / 2)) / frame.span_khz) * width;
}

export function nice_step(x: number): number {
  const p = 10 ** Math.floor(Math.log10(x));
  const m = x / p;
  return (m < 1.5 ? 1 : m < 3.5 ? 2 : m < 7.5 ? 5 : 10) * p;
}

/** Labels of the frequency scale: text and position 0 to 1. */
export function scale_labels(frame: Pick<WfFrame, 'cf_khz' | 'span_khz'> | null): { text: string; at: number }[] {
  if (!frame || !(frame.span_khz > 0)) return [];
  const start = frame.cf_khz - frame.span_khz / 2;
  const step = nice_step(frame.span_khz / 8);
  const digits = step < 1 ? 4 : step < 10 ? 3 : step < 100 ? 2 : 1;
  const out: { text: string; at: number }[] = [];
  const first = Math.ceil(start / step - 1e-9);
  for (let k = first; k * step < start + frame.span_khz - 1e-9; k++) {
    const f = k * step;
    const text = f >= 1000 ? (f / 1000).toFixed(digits) : String(Math.round(f));
    out.push({ text, at: (f - start) / frame.span_khz });
  }
  return out;
}

/**
 * The frequency a click at fraction `r` of the width tunes to: the band's
 * FT8 dial in FT8, the signal's edge in USB and LSB with AFC, else the spot.
 */
export function click_frequency(r: number, frame: WfFrame, bytes: Uint8Array, mode: string, afc: boolean): number {
  const start = frame.cf_khz - frame.span_khz / 2;
  const f = start + r * frame.span_khz;
  if (afc && (mode === 'USB' || mode === 'LSB') && bytes.length) {
    const n = bytes.length;
    const w = frame.span_khz / n;
    const at = (i: number) => bytes[Math.min(n - 1, Math.max(0, i))];
    const clicked = Math.round((f - start) / w);
    const half = Math.max(2, Math.round(1.5 / w));
    let peak = clicked;
    for (let i = clicked - half; i <= clicked + half; i++) if (at(i) > at(peak)) peak = i;
    const floorDb = at(peak) - 12;
    let left = peak;
    while (left > 0 && at(left - 1) > floorDb) left--;
    let right = peak;
    while (right < n - 1 && at(right + 1) > floorDb) right++;
    const lower = start + Math.max(0, left) * w;
    const upper = start + (Math.min(n - 1, right) + 1) * w;
    return mode === 'USB' ? lower - 0.15 : upper + 0.15;
  }
  if (mode === 'FT8') return ft8_dial_near(f);
  return f;
}

/** Scale position 0 to 1 of a level in dBm. */
export function smeter_position(dbm: number): number {
  const l = Math.min(-13, Math.max(-127, dbm));
  return l <= -73 ? (0.6 * (l + 121)) / 48 : 0.6 + (0.4 * (l + 73)) / 60;
}

export function smeter_angle(dbm: number): number {
  return -52 + 104 * smeter_position(dbm);
}

export function smeter_reading(dbm: number): string {
  const l = Math.round(dbm);
  const s = dbm <= -73 ? `S${Math.min(9, Math.max(1, Math.round((dbm + 121) / 6) + 1))}` : `S9+${Math.round(dbm + 73)}`;
  return `${s} · ${l} ${t('units.dbm')}`;
}

/** The needle's next value: 18 % of the way, snapping when close. */
export function needle_step(current: number, target: number): number {
  const d = target - current;
  return Math.abs(d) < 0.05 ? target : current + 0.18 * d;
}

export function level_bar_percent(dbm: number | null | undefined): number {
  if (dbm === null || dbm === undefined || !Number.isFinite(Number(dbm))) return 0;
  return Math.min(100, Math.max(0, Number(dbm) + 127));
}
