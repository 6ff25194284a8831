import { describe, expect, it } from 'vitest';
import { check_reminders, drag_split, mark_seen, next_map_mode, qso_when, read_reminders, read_split, reminder_blinks, utc_clock } from './layout';

it.each([
  [undefined, 0.38], ['', 0.38], ['abc', 0.38], ['0.5', 0.5], ['0.9', 0.8], ['0.1', 0.2], ['0.456', 0.456],
])('both_split %j reads as %s', (v, want) => expect(read_split(v)).toBe(want));

it.each([
  [44 + 100, 0, 1044, 0.2], [-50, 0, 1044, 0.2], [44 + 500, 0, 1044, 0.5], [2000, 0, 1044, 0.8], [100 + 44 + 250, 100, 544, 0.5],
])('dragging to y=%s (top %s, height %s) gives %s', (y, top, h, want) => expect(drag_split(y, top, h)).toBeCloseTo(want, 9));

it('the map view cycles split, map, log', () => {
  expect(next_map_mode('split')).toBe('map');
  expect(next_map_mode('map')).toBe('log');
  expect(next_map_mode('log')).toBe('split');
});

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

it('formats the clock and the start of a prepared QSO', () => {
  expect(utc_clock(new Date(Date.UTC(2026, 0, 2, 3, 4, 5)))).toEqual({ date: '2026-01-02', time: '03:04:05' });
  expect(qso_when('20260105', '101530')).toBe('2026-01-05 10:15 UTC');
  expect(qso_when('2026', '10')).toBe('2026 10 UTC');
});
