// Lines and rings that cross the 180° meridian. A map without world copies
// draws a step from 179° to −179° as a stroke across the whole world, so such
// shapes are cut into pieces that each stay on one side.

type Pos = number[];

/**
 * A [latitude, longitude] point list as lines of (longitude, latitude): a new
 * line starts wherever the longitude jumps by more than 180°; pieces of a
 * single point are dropped.
 */
export function split_at_antimeridian(points: [number, number][]): [number, number][][] {
  const lines: [number, number][][] = [];
  let cur: [number, number][] = [];
  let prev: number | null = null;
  for (const [lat, lon] of points) {
    if (prev !== null && Math.abs(lon - prev) > 180) {
      lines.push(cur);
      cur = [];
    }
    cur.push([lon, lat]);
    prev = lon;
  }
  lines.push(cur);
  return lines.filter((l) => l.length >= 2);
}

/** Keeps the part of a ring on one side of the meridian x (Sutherland–Hodgman). */
function clip(ring: Pos[], x: number, keepWest: boolean): Pos[] {
  const inside = (p: Pos) => (keepWest ? p[0] <= x : p[0] >= x);
  const cut = (a: Pos, b: Pos): Pos => [x, a[1] + ((b[1] - a[1]) * (x - a[0])) / (b[0] - a[0])];
  const out: Pos[] = [];
  const open = ring.slice(0, -1);
  for (let i = 0; i < open.length; i++) {
    const a = open[i];
    const b = open[(i + 1) % open.length];
    if (inside(b)) {
      if (!inside(a)) out.push(cut(a, b));
      out.push(b);
    } else if (inside(a)) out.push(cut(a, b));
  }
  if (out.length) out.push([...out[0]]);
  return out;
}

/**
 * A closed (longitude, latitude) ring as one or two rings that stay within
 * −180°…180°. Rings that jump the meridian an odd number of times wrap a pole
 * and are left alone.
 */
export function split_ring(ring: Pos[]): Pos[][] {
  let jumps = 0;
  for (let k = 1; k < ring.length; k++) if (Math.abs(ring[k][0] - ring[k - 1][0]) > 180) jumps++;
  if (jumps === 0 || jumps % 2) return [ring];
  const east = ring.map(([lon, lat]) => [lon < 0 ? lon + 360 : lon, lat]);
  const west = clip(east, 180, true);
  const over = clip(east, 180, false).map(([lon, lat]) => [lon - 360, lat]);
  return [west, over].filter((r) => r.length >= 4);
}

/** A country geometry with every crossing polygon cut in two (holes are kept with the first piece). */
export function split_geometry(g: GeoJSON.Polygon | GeoJSON.MultiPolygon): GeoJSON.Polygon | GeoJSON.MultiPolygon {
  const polys = g.type === 'Polygon' ? [g.coordinates] : g.coordinates;
  const out: Pos[][][] = [];
  let split = false;
  for (const poly of polys) {
    const pieces = split_ring(poly[0]);
    if (pieces.length === 1 && pieces[0] === poly[0]) {
      out.push(poly);
      continue;
    }
    split = true;
    pieces.forEach((r, i) => out.push(i === 0 ? [r, ...poly.slice(1)] : [r]));
  }
  if (!split) return g;
  return { type: 'MultiPolygon', coordinates: out };
}
