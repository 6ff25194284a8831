import { describe, expect, it } from 'vitest';
import { check_reminders, mark_seen, read_reminders, reminder_blinks } from './reminders';

describe('pass reminders', () => {
  const t0 = Date.UTC(2026, 4, 1, 12) / 1000;
  const rem = (aos: number, extra = {}) => ({ norad: 25544, name: 'ISS', aos, los: aos + 600, max_el: 40, before: 10, ...extra });

  it('fires ten minutes before rise, once, and drops passes long over', () => {
    const list = [rem(t0 + 700), rem(t0 + 500), rem(t0 - 1300, { fired: true })];
    const r = check_reminders(list, t0 * 1000);
    expect(r.due.map((x) => x.aos)).toEqual([t0 + 500]);
    expect(r.list.map((x) => [x.aos, !!x.fired])).toEqual([[t0 + 700, false], [t0 + 500, true]]);
    expect(r.changed).toBe(true);
    expect(check_reminders(r.list, t0 * 1000 + 1000)).toMatchObject({ due: [], changed: false });
  });

  it('the button blinks while a fired reminder is unseen and its pass not over', () => {
    const fired = [rem(t0 + 300, { fired: true })];
    expect(reminder_blinks(fired, t0 * 1000)).toBe(true);
    expect(reminder_blinks(fired, (t0 + 901) * 1000)).toBe(false);
    const seen = mark_seen(fired);
    expect(seen.changed).toBe(true);
    expect(reminder_blinks(seen.list, t0 * 1000)).toBe(false);
    expect(mark_seen(seen.list).changed).toBe(false);
  });

  it.each([[undefined], ['not json'], ['{"a":1}'], ['[1, null, {"norad":1}]']])('reads %j safely', (v) => {
    const list = read_reminders(v);
    expect(Array.isArray(list)).toBe(true);
    for (const r of list) expect(typeof r).toBe('object');
  });
});
