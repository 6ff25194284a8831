// Pass reminders as the user's setting keeps them: which are due, which the
// header's button blinks for.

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
