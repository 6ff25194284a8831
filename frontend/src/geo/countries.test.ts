import { afterEach, describe, expect, it, vi } from 'vitest';
import { build_countries } from '../../tools/page-files';
import { country_at, find_country, load_countries, loaded_countries, nearest_country, reset_countries, type CountryCollection } from './countries';
import { flag_code_at } from './flag_codes';

const world = JSON.parse(build_countries()) as CountryCollection;

describe('the built collection', () => {
  it('has 177 numbered features with two-letter codes, except the two without one', () => {
    expect(world.features).toHaveLength(177);
    expect(world.features.map((f) => f.id)).toEqual([...Array(177).keys()]);
    const noCode = world.features.filter((f) => f.properties.iso === '').map((f) => f.properties.name);
    expect(noCode.sort()).toEqual(['N. Cyprus', 'Somaliland']);
    for (const f of world.features) if (f.properties.iso) expect(f.properties.iso).toMatch(/^[A-Z]{2}$/);
    const types = world.features.map((f) => f.geometry.type);
    expect(types.filter((t) => t === 'MultiPolygon')).toHaveLength(29);
  });

  it('keeps every longitude within ±180 and closes every ring', () => {
    for (const f of world.features) {
      const polys = f.geometry.type === 'Polygon' ? [f.geometry.coordinates] : f.geometry.coordinates;
      for (const p of polys)
        for (const ring of p) {
          expect(ring[0]).toEqual(ring.at(-1));
          for (const [lon] of ring) expect(Math.abs(lon)).toBeLessThanOrEqual(180);
        }
    }
  });
});

const iso = (f: { properties: { iso: string } } | null) => f?.properties.iso ?? null;

describe('point lookups', () => {
  it.each([
    [37.62, 55.75, 'RU'], [2.35, 48.85, 'FR'], [-100, 40, 'US'], [151.2, -33.87, 'AU'], [30.52, 50.45, 'UA'],
    [0, 0, null], [-30, 30, null],
  ])('(%s, %s) lies in %s', (lon, lat, want) => expect(iso(country_at(world, lon, lat))).toBe(want));

  it('a hole leaves the point out: Lesotho is not South Africa', () => {
    expect(iso(country_at(world, 28.2, -29.6))).toBe('LS');
  });

  it('at sea near a coast gives that country, far out nothing', () => {
    expect(iso(nearest_country(world, 4.2, 52.4))).toBe('NL');
    expect(nearest_country(world, -30, 30)).toBeNull();
  });

  it('the hint picks the neighbour when both are near', () => {
    expect(iso(find_country(world, 4.2, 52.4, 'GB-ENG'))).toBe('NL');
    expect(iso(find_country(world, 1.6, 51.0, 'GB-ENG'))).toBe('GB');
    expect(iso(find_country(world, 1.6, 51.0, null))).toBe('FR');
  });
});

describe('flag_code_at', () => {
  it.each([
    [-15.5, 28, 'es'], [-16.9, 32.7, 'pt'], [14.45, 35.9, 'mt'], [37.62, 55.75, 'ru'], [33.5, 35.25, null],
  ])('(%s, %s) shows %s', (lon, lat, want) => expect(flag_code_at(lon, lat, world)).toBe(want));

  it('gives nothing for the unknown position or before the outlines load', () => {
    expect(flag_code_at(0, 0, world)).toBeNull();
    expect(flag_code_at(37.62, 55.75, null)).toBeNull();
  });
});

describe('load_countries', () => {
  afterEach(() => reset_countries());

  it('fetches once and shares the answer', async () => {
    const fetcher = vi.fn(async () => new Response(JSON.stringify(world)));
    const [a, b] = await Promise.all([load_countries(fetcher as any), load_countries(fetcher as any)]);
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(fetcher).toHaveBeenCalledWith('/data/countries.geojson');
    expect(a).toBe(b);
    expect(loaded_countries()?.features).toHaveLength(177);
  });

  it('a failed load stays failed and is not retried', async () => {
    const fetcher = vi.fn(async () => new Response('nope', { status: 404 }));
    expect(await load_countries(fetcher as any)).toBeNull();
    expect(await load_countries(fetcher as any)).toBeNull();
    expect(fetcher).toHaveBeenCalledTimes(1);
    expect(loaded_countries()).toBeNull();
  });
});
