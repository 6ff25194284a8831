import { describe, expect, it } from 'vitest';
import { build_countries } from '../../tools/page-files';
import { split_at_antimeridian, split_geometry, split_ring } from './antimeridian';
import { look_paint, map_style, sat_map_style } from './style';
import { field_grid, path_frame, qsos_collection, ring_frame, spotsq_collection, square_grid, type SpotMark } from './view';
import { spot_marks } from './heard';
import { empty_worked } from '../alerts';

const NOW = 50_000_000;
const mark = (call: string, grid: string, status: string, agoMin: number): SpotMark => {
  const L = 'ABCDEFGHIJKLMNOPQR';
  const w = -180 + 20 * L.indexOf(grid[0]) + 2 * Number(grid[2]);
  const s = -90 + 10 * L.indexOf(grid[1]) + Number(grid[3]);
  return { call, lat: s + 0.5, lon: w + 1, square: [w, s, w + 2, s + 1], grid, status, cq: false, seen: NOW - agoMin * 60000, snr: 0 };
};

describe('lines over the 180° meridian', () => {
  it.each([
    ['a track crossing eastward', [[10, 170], [12, 179], [14, -179], [16, -170]], [[[170, 10], [179, 12]], [[-179, 14], [-170, 16]]]],
    ['a one-point piece is dropped', [[0, 178], [1, -178], [2, 178], [3, 179]], [[[178, 2], [179, 3]]]],
    ['a plain line stays whole', [[0, 0], [1, 1]], [[[0, 0], [1, 1]]]],
    ['nothing', [], []],
  ] as const)('%s', (_, pts, lines) => expect(split_at_antimeridian(pts as any)).toEqual(lines));

  it('a ring over the meridian becomes two rings that each stay on one side', () => {
    const ring = [[170, 60], [-170, 60], [-170, 70], [170, 70], [170, 60]];
    const parts = split_ring(ring);
    expect(parts).toHaveLength(2);
    for (const p of parts) {
      const lons = p.map((c) => c[0]);
      expect(Math.max(...lons) - Math.min(...lons)).toBeLessThanOrEqual(10 + 1e-9);
      expect(p[0]).toEqual(p.at(-1));
    }
    expect(parts.flat().some(([lon]) => lon === 180)).toBe(true);
    expect(parts.flat().some(([lon]) => lon === -180)).toBe(true);
  });

  it('the country file has no edge that jumps across the world except around a pole', () => {
    const world = JSON.parse(build_countries());
    const jumps: string[] = [];
    for (const f of world.features) {
      const polys = f.geometry.type === 'Polygon' ? [f.geometry.coordinates] : f.geometry.coordinates;
      for (const ring of polys.map((p: number[][][]) => p[0]))
        for (let k = 1; k < ring.length; k++) if (Math.abs(ring[k][0] - ring[k - 1][0]) > 180) jumps.push(f.properties.name);
    }
    expect([...new Set(jumps)]).toEqual(['Antarctica']);
    const russia = world.features.find((f: any) => f.properties.iso === 'RU');
    expect(split_geometry(russia.geometry)).toBe(russia.geometry);
  });
});

describe('world map sources', () => {
  it('the grid has 350 lines and 29,088 label points, polar rows unlabelled', () => {
    const f = field_grid().features;
    const s = square_grid().features;
    const lines = [...f, ...s].filter((x) => x.geometry.type === 'LineString');
    const labels = [...f, ...s].filter((x) => x.geometry.type === 'Point');
    expect(lines).toHaveLength(350);
    expect(labels).toHaveLength(29_088);
    const names = f.filter((x) => x.geometry.type === 'Point').map((x) => x.properties!.name);
    expect(names).toContain('JO');
    expect(names.some((n: string) => /^.[AR]$/.test(n))).toBe(false);
  });

  it('heard squares: highest status, youngest age; a worked square splits into two triangles', () => {
    const marks = [mark('A', 'JO62', 'qsx', 5), mark('B', 'JO62', 'cq', 9), mark('C', 'KO85', 'wspr', 1), mark('D', 'FN42', 'qsx', 3)];
    const fc = spotsq_collection(marks, new Set(['KO85']), new Set(['FN42']), NOW);
    const props = fc.features.map((x) => x.properties);
    expect(props).toEqual([
      { grid: 'KO85', st: 'wspr', age: 1, qso: true, qsl: false },
      { grid: 'KO85', st: 'qso', age: 0, qso: true, qsl: false },
      { grid: 'FN42', st: 'qsx', age: 3, qso: true, qsl: true },
      { grid: 'FN42', st: 'qsl', age: 0, qso: true, qsl: true },
      { grid: 'JO62', st: 'cq', age: 5, qso: false, qsl: false },
    ]);
    const upperLeft = (fc.features[0].geometry as GeoJSON.Polygon).coordinates[0];
    expect(upperLeft).toEqual([[36, 56], [38, 56], [36, 55], [36, 56]]);
  });

  it('a station without coordinates is not drawn at 0°, nor is a contact', () => {
    const marks = spot_marks({ N: { call: 'N', lat: null, lon: null }, M: { call: 'M', lat: 0, lon: 0 } }, '', {}, empty_worked());
    expect(marks.map((m) => m.call)).toEqual(['M']);
    expect(qsos_collection([{ call: 'X', lat: null, lon: null }, { call: 'Y', lat: '', lon: 5 }, { call: 'Z', lat: 1, lon: 2 }]).features
      .map((f) => f.properties!.call)).toEqual(['Z']);
  });

  it('the path animation: draw-in, then a loop; stops rise and never pass 1', () => {
    const first = path_frame(0);
    expect(first.stops.map(([p]) => p)).toEqual([0, 0.0005, 0.001, 0.004, 1]);
    expect(first.glow).toBeCloseTo(0.15);
    for (const n of [0, 500, 1099, 1100, 3000, 6299, 6300, 9999]) {
      const { stops } = path_frame(n);
      for (let i = 1; i < stops.length; i++) expect(stops[i][0]).toBeGreaterThan(stops[i - 1][0]);
      expect(stops.at(-1)![0]).toBeLessThanOrEqual(1);
    }
    expect(path_frame(1100 + 5200 * 0.93).pulse).toBeCloseTo(0.5);
    expect(path_frame(1100 + 5200 * 0.5).pulse).toBe(0);
  });

  it('rings: the user’s grow outward, the DX station’s shrink inward', () => {
    expect(ring_frame(0, false, false)).toEqual({ radius: 6, opacity: 0.38 });
    expect(ring_frame(0, false, true).radius).toBeCloseTo(62);
    expect(ring_frame(2500, false, false).radius).toBeCloseTo(ring_frame(0, true, false).radius);
  });

  it('both styles load labels from the page and nothing else from outside but the hidden rasters', () => {
    for (const style of [map_style(), sat_map_style()]) {
      expect(style.glyphs).toBe('/fonts/{fontstack}/{range}.pbf');
      for (const l of style.layers.filter((x) => x.type === 'symbol'))
        expect((l as any).layout['text-font'], l.id).toEqual(['Open Sans Semibold']);
    }
    const sat = sat_map_style();
    expect(sat.layers.filter((l) => l.type === 'raster').every((l) => (l as any).layout.visibility === 'none')).toBe(true);
    expect(Object.values(map_style().sources).every((s: any) => s.type === 'geojson')).toBe(true);
  });

  it.each([
    ['scheme', { raster: null, land: true, borders: 1, night: 0.35 }],
    ['night', { raster: 'base-night', land: false, borders: 0.5, night: 0 }],
    ['satellite', { raster: 'base-satellite', land: false, borders: 0.5, night: 0.35 }],
    ['bogus', { raster: null, land: true, borders: 1, night: 0.35 }],
  ])('look %s', (look, paint) => expect(look_paint(look)).toEqual(paint));
});
