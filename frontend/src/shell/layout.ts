// Small rules of the shell's layout that do not need the DOM.

export const SPLIT_MIN = 0.2;
export const SPLIT_MAX = 0.8;
export const SPLIT_DEFAULT = 0.38;
export const HEADER_PX = 44;

const clamp = (x: number) => Math.min(SPLIT_MAX, Math.max(SPLIT_MIN, x));

/** The both-tab split from its setting: a readable number, clamped. */
export function read_split(setting: string | undefined): number {
  const n = setting === undefined || setting.trim() === '' ? NaN : Number(setting);
  return Number.isFinite(n) ? clamp(n) : SPLIT_DEFAULT;
}

/** The upper share while dragging the splitter. */
export function drag_split(pointerY: number, rootTop: number, rootHeight: number): number {
  const usable = rootHeight - HEADER_PX;
  if (usable <= 0) return SPLIT_DEFAULT;
  return clamp((pointerY - rootTop - HEADER_PX) / usable);
}

export type MapMode = 'split' | 'map' | 'log';

export const next_map_mode = (m: MapMode): MapMode => (m === 'split' ? 'map' : m === 'map' ? 'log' : 'split');

const pad2 = (n: number) => String(n).padStart(2, '0');

export function utc_clock(d: Date): { date: string; time: string } {
  return {
    date: `${d.getUTCFullYear()}-${pad2(d.getUTCMonth() + 1)}-${pad2(d.getUTCDate())}`,
    time: `${pad2(d.getUTCHours())}:${pad2(d.getUTCMinutes())}:${pad2(d.getUTCSeconds())}`,
  };
}

/** Start of a prepared QSO as the Log QSO dialog shows it. */
export function qso_when(date: string, time: string): string {
  const d = date.length === 8 ? `${date.slice(0, 4)}-${date.slice(4, 6)}-${date.slice(6, 8)}` : date;
  const t = time.length >= 4 ? `${time.slice(0, 2)}:${time.slice(2, 4)}` : time;
  return `${d} ${t} UTC`;
}
