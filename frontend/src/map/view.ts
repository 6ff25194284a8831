// The world map's data as GeoJSON: layer switches, the Maidenhead grid, the
// night side, squares, the heard stations and the path animation's numbers.
import type { CountryFeature } from '../geo/countries';
import { night_ring, square_bounds } from '../geo/locator';

export interface Layers {
  night: boolean;
  grid: boolean;
  qsos: boolean;
  worked: boolean;
  spots: boolean;
}

export const default_layers: Layers = { night: true, grid: true, qsos: false, worked: false, spots: true };

export function read_layers(text: string | undefined): Layers {
  try {
    const v = JSON.parse(text ?? '');
    if (v && typeof v === 'object') {
      const out = { ...default_layers };
      for (const k of Object.keys(default_layers) as (keyof Layers)[]) if (typeof v[k] === 'boolean') out[k] = v[k];
      return out;
    }
  } catch {
    // Unreadable: the defaults.
  }
  return { ...default_layers };
}

export interface SpotMark {
  call: string;
  lat: number;
  lon: number;
  square: [number, number, number, number] | null;
  grid: string;
  status: string;
  cq: boolean;
  seen: number;
  snr: number;
}

export interface Link {
  points: [number, number][];
  qrz: boolean;
  age: number;
  a: string;
  b: string;
}

type Ring = number[][];

/** The box of the country part holding the point (else its first part); too wide a box shrinks to the point's area. */
export function country_box(f: CountryFeature, lon: number, lat: number): [number, number, number, number] {
  const polys: Ring[][] = f.geometry.type === 'Polygon' ? [f.geometry.coordinates] : f.geometry.coordinates;
  const inside = (ring: Ring) => {
    let c = false;
    for (let i = 0, j = ring.length - 1; i < ring.length; j = i++) {
      const [xi, yi] = ring[i];
      const [xj, yj] = ring[j];
      if (yi > lat !== yj > lat && ((xj - xi) * (lat - yi)) / (yj - yi) + xi > lon) c = !c;
    }
    return c;
  };
  const part = polys.find((p) => p[0] && inside(p[0])) ?? polys[0];
  let [w, s, e, n] = [180, 90, -180, -90];
  for (const [x, y] of part?.[0] ?? []) {
    w = Math.min(w, x);
    e = Math.max(e, x);
    s = Math.min(s, y);
    n = Math.max(n, y);
  }
  if (e - w > 180 || w > e) return [lon - 25, lat - 15, lon + 25, lat + 15];
  return [w, s, e, n];
}

/** A very large country is zoomed to the station's surroundings only. */
export function zoom_box(b: [number, number, number, number], lon: number, lat: number): [number, number, number, number] {
  if (b[2] - b[0] <= 50 && b[3] - b[1] <= 30) return b;
  return [Math.max(b[0], lon - 16), Math.max(b[1], lat - 9), Math.min(b[2], lon + 16), Math.min(b[3], lat + 9)];
}

const ease = (x: number) => 1 - (1 - x) ** 3;

/** Where the bright head runs along the path n ms after the path appeared. */
export function path_head(n: number): number {
  return n < 1100 ? ease(n / 1100) : ((n - 1100) % 5200) / 5200;
}


type Fc = GeoJSON.FeatureCollection;
type Props = Record<string, unknown>;
export const empty_collection = (): Fc => ({ type: 'FeatureCollection', features: [] });
const fc = (features: GeoJSON.Feature[]): Fc => ({ type: 'FeatureCollection', features });
const point = (lon: number, lat: number, properties: Props): GeoJSON.Feature => ({
  type: 'Feature', properties, geometry: { type: 'Point', coordinates: [lon, lat] },
});
const line = (coordinates: number[][], properties: Props = {}): GeoJSON.Feature => ({
  type: 'Feature', properties, geometry: { type: 'LineString', coordinates },
});
const polygon = (ring: number[][], properties: Props = {}): GeoJSON.Feature => ({
  type: 'Feature', properties, geometry: { type: 'Polygon', coordinates: [ring] },
});

const LETTERS = 'ABCDEFGHIJKLMNOPQR';

/** Lines every 20° by 10° and a label at each field but the polar rows. */
export function field_grid(): Fc {
  const out: GeoJSON.Feature[] = [];
  for (let lon = -180; lon <= 180; lon += 20) out.push(line([[lon, -85], [lon, 85]]));
  for (let lat = -80; lat <= 80; lat += 10) out.push(line([[-180, lat], [180, lat]]));
  for (let i = 0; i < 18; i++)
    for (let j = 1; j <= 16; j++) out.push(point(-180 + 20 * i + 10, -90 + 10 * j + 5, { name: LETTERS[i] + LETTERS[j] }));
  return fc(out);
}

/** Lines of the 2° by 1° squares and a label for each square of the labelled fields. */
export function square_grid(): Fc {
  const out: GeoJSON.Feature[] = [];
  for (let lon = -180; lon <= 180; lon += 2) if (lon % 20) out.push(line([[lon, -85], [lon, 85]]));
  for (let lat = -84; lat <= 84; lat++) if (lat % 10) out.push(line([[-180, lat], [180, lat]]));
  for (let i = 0; i < 18; i++)
    for (let j = 1; j <= 16; j++)
      for (let d = 0; d < 10; d++)
        for (let e = 0; e < 10; e++)
          out.push(point(-180 + 20 * i + 2 * d + 1, -90 + 10 * j + e + 0.5, { name: `${LETTERS[i]}${LETTERS[j]}${d}${e}` }));
  return fc(out);
}

export function night_collection(time: number): Fc {
  const ring = night_ring(time).map(([lon, lat]) => [lon, lat]);
  if (ring.length && (ring[0][0] !== ring.at(-1)![0] || ring[0][1] !== ring.at(-1)![1])) ring.push([...ring[0]]);
  return fc([polygon(ring)]);
}

/** The closed ring of a square: west-south, east-south, east-north, west-north, west-south. */
export function square_ring(grid: string): number[][] | null {
  const b = square_bounds(grid);
  if (!b) return null;
  const [w, s, e, n] = b;
  return [[w, s], [e, s], [e, n], [w, n], [w, s]];
}

export function qth_collection(myGrid: string): Fc {
  const ring = square_ring(myGrid.slice(0, 4).toUpperCase());
  return ring ? fc([line(ring)]) : empty_collection();
}

export function worked_collection(squares: { grid: string; qsl: boolean }[]): Fc {
  return fc(squares.flatMap((q) => {
    const ring = square_ring(q.grid);
    return ring ? [polygon(ring, { name: q.grid, qsl: q.qsl })] : [];
  }));
}

export function qsos_collection(qsos: Record<string, any>[]): Fc {
  const ok = (v: unknown) => v !== null && v !== undefined && v !== '' && Number.isFinite(Number(v));
  return fc(qsos.filter((q) => ok(q.lat) && ok(q.lon)).map((q) => point(Number(q.lon), Number(q.lat), { call: String(q.call ?? '') })));
}

export function markers_collection(me: { lat: number; lon: number } | null, myCall: string,
  dx: { lat: number; lon: number; call: string; region?: string } | null): Fc {
  const out: GeoJSON.Feature[] = [];
  if (me) out.push(point(me.lon, me.lat, { kind: 'me', label: myCall || '' }));
  if (dx) out.push(point(dx.lon, dx.lat, { kind: 'dx', label: dx.region ? `${dx.call}\n${dx.region}` : dx.call }));
  return fc(out);
}

/** Heard stations as points; those with a square are drawn by the squares instead. */
export function spots_collection(marks: SpotMark[], now: number): Fc {
  return fc(marks.map((m) => point(m.lon, m.lat, { call: m.call, cq: m.cq, sq: m.square !== null, age: (now - m.seen) / 60000, snr: m.snr })));
}

/**
 * The squares of heard stations, each with the highest status of its
 * stations and the age of the youngest; a worked or confirmed square is cut
 * along its diagonal so its lower right half shows what was worked.
 */
export function spotsq_collection(marks: SpotMark[], worked: Set<string>, confirmed: Set<string>, now: number): Fc {
  const rank: Record<string, number> = { qrz: 5, wanted: 4, cqdx: 3, cq: 2, wspr: 1, qsx: 0 };
  const squares = new Map<string, { st: string; age: number; b: [number, number, number, number] }>();
  for (const m of [...marks].sort((a, b) => b.seen - a.seen)) {
    if (!m.square) continue;
    const age = (now - m.seen) / 60000;
    const sq = squares.get(m.grid);
    if (!sq) squares.set(m.grid, { st: rank[m.status] > 0 ? m.status : 'qsx', age, b: m.square });
    else {
      if ((rank[m.status] ?? 0) > (rank[sq.st] ?? 0)) sq.st = m.status;
      sq.age = Math.min(sq.age, age);
    }
  }
  const out: GeoJSON.Feature[] = [];
  for (const [grid, { st, age, b }] of squares) {
    const [w, s, e, n] = b;
    const qsl = confirmed.has(grid);
    const qso = qsl || worked.has(grid);
    if (!qso) {
      out.push(polygon([[w, s], [e, s], [e, n], [w, n], [w, s]], { grid, st, age, qso: false, qsl: false }));
      continue;
    }
    out.push(polygon([[w, n], [e, n], [w, s], [w, n]], { grid, st, age, qso, qsl }));
    out.push(polygon([[e, n], [e, s], [w, s], [e, n]], { grid, st: qsl ? 'qsl' : 'qso', age: 0, qso, qsl }));
  }
  return fc(out);
}

export function links_collection(links: Link[]): Fc {
  return fc(links.map((l) => line(l.points, { age: l.age, a: l.a, b: l.b, qrz: l.qrz })));
}

export function aprs_collection(aprs: Record<string, Record<string, any>>, now: number): Fc {
  const ok = (v: unknown) => v !== null && v !== undefined && v !== '' && Number.isFinite(Number(v));
  return fc(Object.entries(aprs).filter(([, p]) => ok(p.lat) && ok(p.lon)).map(([name, p]) => {
    const temp = p.weather?.temp_c;
    const label = temp !== undefined && temp !== null ? `${name} ${Math.round(Number(temp))}°` : name;
    return point(Number(p.lon), Number(p.lat), { name, kind: String(p.kind ?? ''), label, age: (now - Number(p.at)) / 60000 });
  }));
}

/** The running dashes of the links, one step every 80 ms. */
export const DASH_STEPS: number[][] = [
  [0, 4, 3], [0.5, 4, 2.5], [1, 4, 2], [1.5, 4, 1.5], [2, 4, 1], [2.5, 4, 0.5], [3, 4, 0],
  [0, 0.5, 3, 3.5], [0, 1, 3, 3], [0, 1.5, 3, 2.5], [0, 2, 3, 2], [0, 2.5, 3, 1.5], [0, 3, 3, 1], [0, 3.5, 3, 0.5],
];

const BODY = 'rgba(233,162,59,0.55)';
const HEAD = '#fff3c4';
const CLEAR = 'rgba(233,162,59,0)';

/** The path's gradient stops, glow opacity and the DX marker's pulse n ms after the path appeared. */
export function path_frame(n: number): { stops: [number, string][]; glow: number; pulse: number } {
  let raw: [number, string][];
  let glow: number;
  let pulse: number;
  if (n < 1100) {
    const t = 1 - (1 - n / 1100) ** 3;
    raw = [[0, BODY], [Math.max(0, t - 0.18), BODY], [t, HEAD], [t + 0.004, CLEAR], [1, CLEAR]];
    glow = 0.15 + 0.25 * t;
    pulse = t > 0.97 ? 1 : 0;
  } else {
    const t = ((n - 1100) % 5200) / 5200;
    raw = [[0, BODY], [Math.max(0, t - 0.14), BODY], [t, HEAD], [Math.min(1, t + 0.02), BODY], [1, BODY]];
    glow = 0.3 + 0.1 * Math.sin((2 * Math.PI * n) / 5200);
    pulse = t > 0.86 ? (t - 0.86) / 0.14 : t < 0.1 ? 1 - t / 0.1 : 0;
  }
  const stops: [number, string][] = [];
  for (const [p, c] of raw) {
    const at = stops.length ? Math.max(p, stops.at(-1)![0] + 0.0005) : p;
    if (at > 1) break;
    stops.push([at, c]);
  }
  return { stops, glow, pulse };
}

/** Radius and stroke opacity of a pulsing ring: the user's grow outward, the DX station's shrink inward. */
export function ring_frame(n: number, second: boolean, dx: boolean): { radius: number; opacity: number } {
  const phase = ((((n + (second ? 2500 : 0)) % 5000) + 5000) % 5000) / 5000;
  const q = dx ? 1 - phase : phase;
  return {
    radius: 6 + 56 * (1 - (1 - q) ** 1.6),
    opacity: dx ? 0.4 * (1 - q) ** 1.5 : 0.38 * (1 - q) ** 1.3,
  };
}

/** Where the DX country's name goes: the country box's centre, kept inside the zoom box shrunk by 15%. */
export function label_point(box: [number, number, number, number], z: [number, number, number, number]): [number, number] {
  const mx = (z[2] - z[0]) * 0.15;
  const my = (z[3] - z[1]) * 0.15;
  const clampTo = (v: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, v));
  return [clampTo((box[0] + box[2]) / 2, z[0] + mx, z[2] - mx), clampTo((box[1] + box[3]) / 2, z[1] + my, z[3] - my)];
}
