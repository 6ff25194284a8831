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

export interface PassReminder {
  norad: number;
  name: string;
  aos: number;
  los: number;
  max_el: number;
  before?: number;
  fired?: boolean;
  seen?: boolean;
}

export function read_reminders(setting: string | undefined): PassReminder[] {
  try {
    const v = JSON.parse(setting ?? '');
    return Array.isArray(v) ? v.filter((r) => r && typeof r === 'object') : [];
  } catch {
    return [];
  }
}

export interface ReminderCheck {
  list: PassReminder[];
  changed: boolean;
  due: PassReminder[];
}

/** Marks due reminders fired and drops those whose pass ended over 10 minutes ago. */
export function check_reminders(list: PassReminder[], nowMs: number): ReminderCheck {
  const now = nowMs / 1000;
  const due: PassReminder[] = [];
  let changed = false;
  const out: PassReminder[] = [];
  for (const r of list) {
    if (now - Number(r.los) > 600) {
      changed = true;
      continue;
    }
    if (!r.fired && now >= Number(r.aos) - 600) {
      const fired = { ...r, fired: true };
      due.push(fired);
      out.push(fired);
      changed = true;
    } else out.push(r);
  }
  return { list: out, changed, due };
}

export function reminder_blinks(list: PassReminder[], nowMs: number): boolean {
  return list.some((r) => r.fired && !r.seen && nowMs / 1000 < Number(r.los));
}

export function mark_seen(list: PassReminder[]): { list: PassReminder[]; changed: boolean } {
  let changed = false;
  const out = list.map((r) => {
    if (r.fired && !r.seen) {
      changed = true;
      return { ...r, seen: true };
    }
    return r;
  });
  return { list: out, changed };
}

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
