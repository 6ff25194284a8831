import { describe, expect, it } from 'vitest';
import {
  gc_bearing_deg, gc_distance_km, gc_path, latlon_to_locator, locator_center, night_ring, square_bounds, subsolar_point,
} from './locator';

describe('locator_center', () => {
  it.each([
    ['JN', [45, 10]],
    ['KN28', [48.5, 25]],
    [' kn28 ', [48.5, 25]],
    ['KN28ab', [48.0625, 24 + 1 / 24]],
    ['KN28ab55', [48 + 1 / 24 + 5 / 240 + 1 / 480, 24 + 5 / 120 + 1 / 240]],
  ] as const)('%s is at %j', (loc, [lat, lon]) => {
    const c = locator_center(loc)!;
    expect(c[0]).toBeCloseTo(lat, 9);
    expect(c[1]).toBeCloseTo(lon, 9);
  });

  it.each(['KN2', 'KS28', 'KN28zz', 'KN28ab12cd', '', 'K1', 'KNAB', null])('%s is malformed', (loc) =>
    expect(locator_center(loc)).toBeNull(),
  );
});

describe('latlon_to_locator', () => {
  it.each([
    [50.45, 30.52, 6, 'KO50gk'],
    [50.45, 30.52, 4, 'KO50'],
    [-90, -180, 6, 'AA00aa'],
    [90, 180, 6, 'AR09ax'],
  ])('(%s, %s) length %s is %s', (lat, lon, n, want) => expect(latlon_to_locator(lat, lon, n)).toBe(want));

  it('round-trips through the centre of a subsquare', () => {
    for (const loc of ['KO85us', 'FN31pr', 'QF56od', 'GG66rm']) {
      const [lat, lon] = locator_center(loc)!;
      expect(latlon_to_locator(lat, lon)).toBe(loc);
    }
  });
});

it.each([
  ['KO85us', [36, 55, 38, 56]],
  ['ko85', [36, 55, 38, 56]],
  ['KO8', null],
  ['KOAB', null],
] as const)('square_bounds(%s) = %j', (loc, want) => expect(square_bounds(loc)).toEqual(want));

describe('great circles', () => {
  it('bearings along the axes and half the circumference', () => {
    expect(gc_bearing_deg(0, 0, 0, 10)).toBeCloseTo(90, 9);
    expect(gc_bearing_deg(0, 0, 10, 0)).toBeCloseTo(0, 9);
    expect(gc_bearing_deg(0, 0, 0, -10)).toBeCloseTo(270, 9);
    expect(gc_distance_km(0, 0, 0, 180)).toBeCloseTo(20015.09, 1);
    expect(gc_distance_km(55.75, 37.62, 55.75, 37.62)).toBe(0);
  });

  it('the same point twice gives its two ends', () => {
    expect(gc_path(10, 20, 10, 20)).toEqual([[20, 10], [20, 10]]);
  });

  it('a path across the date line keeps going past 180°', () => {
    const p = gc_path(60, 170, 60, -170, 20);
    expect(p).toHaveLength(21);
    for (let i = 1; i < p.length; i++) expect(p[i][0]).toBeGreaterThan(p[i - 1][0]);
    expect(p.at(-1)![0]).toBeCloseTo(190, 6);
    const back = gc_path(60, -170, 60, 170, 20);
    expect(back.at(-1)![0]).toBeCloseTo(-190, 6);
  });

  it('ends at its end points', () => {
    const p = gc_path(55.75, 37.62, 40.71, -74.0, 50);
    expect(p[0][0]).toBeCloseTo(37.62, 6);
    expect(p[0][1]).toBeCloseTo(55.75, 6);
    expect(p[50][0]).toBeCloseTo(-74, 6);
    expect(p[50][1]).toBeCloseTo(40.71, 6);
  });
});

describe('sun and night', () => {
  it.each([
    [Date.UTC(2026, 5, 21, 12), 23.44, 0.46],
    [Date.UTC(2026, 11, 21, 12), -23.43, -0.48],
  ])('sub-solar point at %s', (t, lat, lon) => {
    const [a, b] = subsolar_point(t);
    expect(a).toBeCloseTo(lat, 1);
    expect(b).toBeCloseTo(lon, 0);
  });

  it('December night closes over the North Pole and crosses 180° near 66.5° S', () => {
    const ring = night_ring(Date.UTC(2026, 11, 21, 12));
    expect(ring).toHaveLength(186);
    expect(ring[0]).toEqual(ring.at(-1));
    expect(ring[183]).toEqual([180, 90]);
    expect(ring[184]).toEqual([-180, 90]);
    expect(ring[0][0]).toBe(-180);
    expect(ring[0][1]).toBeCloseTo(-66.5, 0);
  });

  it('June night closes over the South Pole', () => {
    const ring = night_ring(Date.UTC(2026, 5, 21, 12));
    expect(ring[183]).toEqual([180, -90]);
    const lons = ring.slice(1, 182).map((p) => p[0]);
    expect([...lons].sort((a, b) => a - b)).toEqual(lons);
  });
});
