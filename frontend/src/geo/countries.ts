// The country outlines served with the page, and point-in-country lookups.

export interface CountryFeature {
  type: 'Feature';
  id: number;
  properties: { name: string; iso: string };
  geometry: { type: 'Polygon'; coordinates: number[][][] } | { type: 'MultiPolygon'; coordinates: number[][][][] };
}

export interface CountryCollection {
  type: 'FeatureCollection';
  features: CountryFeature[];
}

let loading: Promise<CountryCollection | null> | null = null;
let loaded: CountryCollection | null = null;

/** Fetched once; a failed load is not retried and leaves lookups empty. */
export function load_countries(fetcher: typeof fetch = fetch): Promise<CountryCollection | null> {
  if (!loading) {
    loading = fetcher('/data/countries.geojson')
      .then((r) => {
        if (!r.ok) throw new Error(`countries: ${r.status}`);
        return r.json();
      })
      .then((c: CountryCollection) => {
        loaded = c;
        return c;
      })
      .catch(() => null);
  }
  return loading;
}

export function loaded_countries(): CountryCollection | null {
  return loaded;
}

/** Forgets the loaded collection; for tests. */
export function reset_countries(): void {
  loading = null;
  loaded = null;
}

function in_ring(ring: number[][], lon: number, lat: number): boolean {
  let inside = false;
  for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
    const [xi, yi] = ring[i];
    const [xj, yj] = ring[j];
    if (yi > lat !== yj > lat && (xj - xi) * (lat - yi) / (yj - yi) + xi > lon) inside = !inside;
  }
  return inside;
}

function in_polygon(rings: number[][][], lon: number, lat: number): boolean {
  if (!rings.length || !in_ring(rings[0], lon, lat)) return false;
  for (let h = 1; h < rings.length; h++) if (in_ring(rings[h], lon, lat)) return false;
  return true;
}

function polygons(f: CountryFeature): number[][][][] {
  return f.geometry.type === 'Polygon' ? [f.geometry.coordinates] : f.geometry.coordinates;
}

export function country_at(c: CountryCollection, lon: number, lat: number): CountryFeature | null {
  for (const f of c.features) {
    if (polygons(f).some((p) => in_polygon(p, lon, lat))) return f;
  }
  return null;
}

const LIMIT_DEG = 150 / 111;

export function nearest_country(c: CountryCollection, lon: number, lat: number, code?: string): CountryFeature | null {
  const k = Math.cos((lat * Math.PI) / 180);
  let best = LIMIT_DEG * LIMIT_DEG;
  let found: CountryFeature | null = null;
  for (const f of c.features) {
    if (code && f.properties.iso.toLowerCase() !== code) continue;
    for (const poly of polygons(f)) {
      for (const [vlon, vlat] of poly[0] ?? []) {
        const d2 = ((vlon - lon) * k) ** 2 + (vlat - lat) ** 2;
        if (d2 < best) {
          best = d2;
          found = f;
        }
      }
    }
  }
  return found;
}

export function find_country(c: CountryCollection, lon: number, lat: number, hint?: string | null): CountryFeature | null {
  const code = hint ? hint.toLowerCase().split('-')[0] : '';
  return country_at(c, lon, lat) ?? (code ? nearest_country(c, lon, lat, code) : null) ?? nearest_country(c, lon, lat);
}
