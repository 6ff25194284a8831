import { expect, it } from 'vitest';
import { drag_split, next_map_mode, qso_when, read_split, utc_clock } from './layout';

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

it('formats the clock and the start of a prepared QSO', () => {
  expect(utc_clock(new Date(Date.UTC(2026, 0, 2, 3, 4, 5)))).toEqual({ date: '2026-01-02', time: '03:04:05' });
  expect(qso_when('20260105', '101530')).toBe('2026-01-05 10:15 UTC');
  expect(qso_when('2026', '10')).toBe('2026 10 UTC');
});
