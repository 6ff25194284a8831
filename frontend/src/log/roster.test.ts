import { describe, expect, it } from 'vitest';
import { empty_worked } from '../alerts';
import { fmt_age, pota_word, roster_rows, sort_rows, type QuickFilter, type SortKey } from './roster';

const NOW = 1_000_000;
const spots: Record<string, Record<string, any>> = {
  K1ABC: { call: 'K1ABC', to: null, is_cq: true, cq_dx: false, entity: 'United States', grid: 'FN42', lat: 42.5, lon: -71, band: '20m', mode: 'FT8', snr: -5, seen: NOW - 10_000 },
  DL2XX: { call: 'DL2XX', to: 'OK1TST', entity: 'Fed. Rep. of Germany', grid: 'JO62', lat: 52.5, lon: 13, band: '40m', mode: 'FT8', snr: 3, seen: NOW - 30_000 },
  JA1ZZ: { call: 'JA1ZZ', to: 'K1ABC', cq_dx: true, is_cq: true, entity: 'Japan', grid: null, band: '20m', mode: 'FT4', snr: -20, seen: NOW - 5_000 },
  G4AAA: { call: 'G4AAA', to: 'F5BB', entity: 'England', grid: 'IO91', lat: 51.5, lon: -1, band: '20m', mode: 'FT8', snr: 0, seen: NOW - 70_000 },
};
const worked = { ...empty_worked(), countries: new Set(['England', 'Fed. Rep. of Germany']), grids: new Set(['IO91']) };
const base = { spots, worked, settings: { my_call: 'ok1tst' }, myPos: { lat: 50, lon: 14 }, now: NOW };
const all = { search: '', band: '', mode: '' };
const calls = (rows: { call: string }[]) => rows.map((r) => r.call);

describe('roster rows', () => {
  it.each<[string, Partial<typeof all>, QuickFilter, string[]]>([
    ['everything', {}, 'all', ['K1ABC', 'DL2XX', 'JA1ZZ', 'G4AAA']],
    ['band', { band: '40m' }, 'all', ['DL2XX']],
    ['mode', { mode: 'FT4' }, 'all', ['JA1ZZ']],
    ['search by entity', { search: ' japan ' }, 'all', ['JA1ZZ']],
    ['search by grid', { search: 'io9' }, 'all', ['G4AAA']],
    ['CQ callers', {}, 'cq', ['K1ABC', 'JA1ZZ']],
    ['calling me', {}, 'me', ['DL2XX']],
    ['news for the log', {}, 'new', ['K1ABC', 'DL2XX', 'JA1ZZ']],
  ])('filter: %s', (_, f, quick, expected) => {
    expect(calls(roster_rows({ ...base, filter: { ...all, ...f } }, quick))).toEqual(expected);
  });

  it('marks status, news and geometry', () => {
    const rows = Object.fromEntries(roster_rows({ ...base, filter: all }, 'all').map((r) => [r.call, r]));
    expect(rows.DL2XX).toMatchObject({ status: 'qrz', newCountry: false, newGrid: true });
    expect(rows.JA1ZZ).toMatchObject({ status: 'cqdx', az: null, dist: null });
    expect(rows.G4AAA).toMatchObject({ status: 'qsx', newCountry: false, newGrid: false, age: 70 });
    expect(rows.K1ABC.dist).toBeGreaterThan(6000);
  });

  it('without my call nobody calls me', () => {
    expect(roster_rows({ ...base, settings: {}, filter: all }, 'me')).toEqual([]);
  });
});

describe('roster sort', () => {
  const rows = roster_rows({ ...base, filter: all }, 'all');
  it.each<[SortKey, 1 | -1, string[]]>([
    ['age', 1, ['JA1ZZ', 'K1ABC', 'DL2XX', 'G4AAA']],
    ['status', 1, ['DL2XX', 'JA1ZZ', 'K1ABC', 'G4AAA']],
    ['grid', 1, ['K1ABC', 'G4AAA', 'DL2XX', 'JA1ZZ']],
    ['grid', -1, ['JA1ZZ', 'DL2XX', 'G4AAA', 'K1ABC']],
    ['band', 1, ['DL2XX', 'K1ABC', 'JA1ZZ', 'G4AAA']],
    ['snr', 1, ['DL2XX', 'G4AAA', 'K1ABC', 'JA1ZZ']],
    ['dist', 1, ['K1ABC', 'G4AAA', 'DL2XX', 'JA1ZZ']],
    ['az', 1, ['G4AAA', 'DL2XX', 'K1ABC', 'JA1ZZ'].sort((a, b) => (rows.find((r) => r.call === a)!.az ?? 999) - (rows.find((r) => r.call === b)!.az ?? 999))],
  ])('%s direction %s', (key, dir, expected) => {
    expect(calls(sort_rows(rows, key, dir))).toEqual(expected);
  });

  it('without my position the distance sort keeps the store order', () => {
    const flat = roster_rows({ ...base, myPos: null, filter: all }, 'all');
    expect(calls(sort_rows(flat, 'dist', 1))).toEqual(calls(flat));
    expect(calls(sort_rows(flat, 'az', -1))).toEqual(calls(flat));
  });
});

describe('roster texts', () => {
  it.each([[12.4, '12 s'], [59.4, '59 s'], [60, '1 min'], [179, '2 min']])('age %s is %s', (s, text) => expect(fmt_age(s)).toBe(text));
  it.each([['CQ POTA K1ABC FN42', true], ['CQ POTATO K1ABC', false], ['CQ K1ABC', false]])('POTA word in %j: %s', (m, yes) =>
    expect(pota_word(m)).toBe(yes));
});
