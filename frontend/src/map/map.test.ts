import { describe, expect, it } from 'vitest';
import { empty_worked } from '../alerts';
import { default_layers, read_layers } from './view';
import { path_mode, spot_links, spot_marks, worked_squares } from './heard';

const NOW = 10_000_000;
const me = { lat: 50, lon: 14 };
const spots = {
  A1AA: { call: 'A1AA', to: 'B1BB', lat: 10, lon: 10, seen: NOW - 60_000 },
  B1BB: { call: 'B1BB', to: 'A1AA', lat: 20, lon: 20, seen: NOW - 6_000 },
  C1CC: { call: 'C1CC', to: 'OK1TST', lat: 30, lon: 30, seen: NOW - 1_000 },
  D1DD: { call: 'D1DD', to: 'Z9ZZ', lat: 40, lon: 40, seen: NOW },
  E1EE: { call: 'E1EE', to: 'A1AA', lat: 5, lon: 5, seen: NOW - 200_000 },
};

describe('links between stations', () => {
  it('one line per pair with the younger age; a call to me goes to my position', () => {
    const links = spot_links(spots, 'OK1TST', me, 'all', null, NOW);
    expect(links).toHaveLength(2);
    const pair = links.find((l) => !l.qrz)!;
    expect(pair.age).toBeCloseTo(0.1);
    expect(pair.points).toHaveLength(65);
    const qrz = links.find((l) => l.qrz)!;
    expect(qrz.points.at(-1)![0]).toBeCloseTo(14);
  });

  it.each([
    ['off', 'A1AA', 0],
    ['watch', null, 0],
    ['watch', 'c1cc', 1],
    ['all', null, 2],
  ] as const)('mode %s watching %s draws %i', (mode, watch, n) => {
    expect(spot_links(spots, 'OK1TST', me, mode, watch, NOW)).toHaveLength(n);
  });

  it('without my position no line runs to me', () => {
    expect(spot_links(spots, 'OK1TST', null, 'all', null, NOW).every((l) => !l.qrz)).toBe(true);
  });

  it.each([['watch', 'watch'], ['off', 'off'], ['', 'all'], ['bogus', 'all']])('paths setting %j is %s', (v, m) =>
    expect(path_mode(v)).toBe(m));
});

describe('map data', () => {
  it('heard stations: squares for four-character grids, dots otherwise, nothing without a place', () => {
    const marks = spot_marks({
      X: { call: 'X', grid: 'JO62', lat: 52.5, lon: 13, is_cq: true },
      Y: { call: 'Y', grid: 'JO', lat: 55, lon: 10 },
      Z: { call: 'Z' },
    }, 'OK1TST', {}, empty_worked());
    expect(marks.map((m) => [m.call, m.square !== null])).toEqual([['X', true], ['Y', false]]);
    expect(marks[0].square).toEqual([12, 52, 14, 53]);
  });

  it('worked squares join the core set and the grids of the listed contacts', () => {
    const out = worked_squares(new Set(['FN42']), new Set(['FN42']), [{ gridsquare: 'jo62qm' }, { gridsquare: 'x' }, { gridsquare: null }]);
    expect(out).toEqual([{ grid: 'FN42', qsl: true }, { grid: 'JO62', qsl: false }]);
  });

  it.each([
    ['{"qsos":true,"night":false}', { ...default_layers, qsos: true, night: false }],
    ['not json', default_layers],
    ['{"grid":"yes"}', default_layers],
    [undefined, default_layers],
  ])('layers from %j', (text, layers) => expect(read_layers(text)).toEqual(layers));

});

describe('zoom to a country', () => {
  const f = (coords: number[][]) => ({ type: 'Feature' as const, id: 1, properties: { name: 'X', iso: 'XX' }, geometry: { type: 'Polygon' as const, coordinates: [coords] } });
  it('a part spanning more than half the world shrinks to the point', async () => {
    const { country_box } = await import('./view');
    expect(country_box(f([[-179, 60], [179, 60], [179, 70], [-179, 70], [-179, 60]]), 100, 65)).toEqual([75, 50, 125, 80]);
    expect(country_box(f([[5, 47], [15, 47], [15, 55], [5, 55], [5, 47]]), 10, 51)).toEqual([5, 47, 15, 55]);
  });
  it('a very large country is zoomed near the station only', async () => {
    const { zoom_box } = await import('./view');
    expect(zoom_box([20, 40, 180, 80], 100, 60)).toEqual([84, 51, 116, 69]);
    expect(zoom_box([5, 47, 15, 55], 10, 51)).toEqual([5, 47, 15, 55]);
  });
});

describe('path animation', () => {
  it.each([[0, 0], [1099.9, 1], [1100, 0], [1100 + 2600, 0.5], [1100 + 5200, 0]])('at %i ms the head is at %f', async (n, at) => {
    const { path_head } = await import('./view');
    expect(path_head(n)).toBeCloseTo(at);
  });
});

describe('square popup', () => {
  it('lists the stations of the square, highest status first, then newest', async () => {
    const { square_lines } = await import('./heard');
    const worked = { ...empty_worked(), countries: new Set(['Japan']), conts: new Set(['AS']) };
    const sp = {
      A: { call: 'A', grid: 'PM95', to: 'B', seen: NOW - 120_000, snr: -3, entity: 'Japan', cont: 'AS' },
      B: { call: 'B', grid: 'pm95xx', is_cq: true, seen: NOW - 60_000, snr: 5, entity: 'Japan', cont: 'AS' },
      C: { call: 'C', grid: 'PM95', to: 'OK1TST', seen: NOW, entity: 'Japan', cont: 'AS' },
      D: { call: 'D', grid: 'PM96', is_cq: true, seen: NOW, entity: 'Japan' },
      E: { call: 'E', grid: 'PM95', seen: NOW - 30_000, entity: 'Korea', cont: 'AS' },
    };
    const lines = square_lines(sp, 'PM95', { my_call: 'ok1tst' }, worked, { B: { reference: 'JA-0001' } }, NOW);
    expect(lines.map((l) => [l.call, l.status, l.age])).toEqual([['C', 'qrz', 0], ['E', 'wanted', 1], ['B', 'cq', 1], ['A', 'qsx', 2]]);
    expect(lines[1].wanted).toEqual(['country']);
    expect([lines[2].park, lines[2].snr, lines[3].to]).toEqual(['JA-0001', '+5', 'B']);
  });
});

describe('APRS popup', () => {
  it('puts the known parts in plain text', async () => {
    const { aprs_lines } = await import('./heard');
    const l = aprs_lines('WX1', { kind: 'object', src: 'DL1ABC', speed_kmh: 0, altitude_m: 120.4, at: Date.UTC(2026, 0, 5, 10, 15),
      weather: { temp_c: 3.14, wind_dir: 270, wind_kmh: 11.6, humidity: 80, rain_1h_mm: 0 }, comment: '<b>x</b>', path: ['WIDE1-1', 'qAR'] }, 'object');
    expect(l).toEqual({ head: 'WX1 (DL1ABC)', kindLine: 'object · 120 m', weather: '3.1 °C · 270° 12 km/h · 80 %', comment: '<b>x</b>', foot: '10:15 UTC · WIDE1-1,qAR' });
  });
});
