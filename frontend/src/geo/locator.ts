// Maidenhead locators, great circles and the night side of the Earth.

const RAD = Math.PI / 180;
const DEG = 180 / Math.PI;

function letter(ch: string, last: string): number {
  const c = ch.charCodeAt(0) - 65;
  return c < 0 || c > last.charCodeAt(0) - 65 ? NaN : c;
}

function digit(ch: string): number {
  return /^[0-9]$/.test(ch) ? Number(ch) : NaN;
}

/** Centre of the locator's cell as [lat, lon], or null when malformed. */
export function locator_center(text: string | null | undefined): [number, number] | null {
  const s = String(text ?? '').trim().toUpperCase();
  if (![2, 4, 6, 8].includes(s.length)) return null;
  let lon = letter(s[0], 'R') * 20 - 180;
  let lat = letter(s[1], 'R') * 10 - 90;
  let w = 20;
  let h = 10;
  if (s.length >= 4) {
    w = 2;
    h = 1;
    lon += digit(s[2]) * 2;
    lat += digit(s[3]);
  }
  if (s.length >= 6) {
    w = 2 / 24;
    h = 1 / 24;
    lon += letter(s[4], 'X') * w;
    lat += letter(s[5], 'X') * h;
  }
  if (s.length === 8) {
    w /= 10;
    h /= 10;
    lon += digit(s[6]) * w;
    lat += digit(s[7]) * h;
  }
  if (Number.isNaN(lat) || Number.isNaN(lon)) return null;
  return [lat + h / 2, lon + w / 2];
}

export function latlon_to_locator(lat: number, lon: number, length = 6): string {
  const r = (((lon + 180) % 360) + 360) % 360;
  const i = Math.min(Math.max(lat + 90, 0), 179.999);
  const a = Math.floor(r / 20);
  const o = Math.floor(i / 10);
  const s = Math.floor((r - 20 * a) / 2);
  const c = Math.floor(i - 10 * o);
  let out = String.fromCharCode(65 + a, 65 + o) + s + c;
  if (length === 6) {
    const e = Math.floor((r - 20 * a - 2 * s) * 12);
    const t = Math.floor((i - 10 * o - c) * 24);
    out += String.fromCharCode(97 + e, 97 + t);
  }
  return out;
}

/** [west, south, east, north] of the 2° × 1° square. */
export function square_bounds(text: string): [number, number, number, number] | null {
  const s = String(text ?? '').toUpperCase();
  if (s.length < 4) return null;
  const d3 = digit(s[2]);
  const d4 = digit(s[3]);
  if (Number.isNaN(d3) || Number.isNaN(d4)) return null;
  const west = (s.charCodeAt(0) - 65) * 20 - 180 + d3 * 2;
  const south = (s.charCodeAt(1) - 65) * 10 - 90 + d4;
  return [west, south, west + 2, south + 1];
}

export function gc_distance_km(lat1: number, lon1: number, lat2: number, lon2: number): number {
  const p1 = lat1 * RAD;
  const p2 = lat2 * RAD;
  const dp = (lat2 - lat1) * RAD;
  const dl = (lon2 - lon1) * RAD;
  const a = Math.sin(dp / 2) ** 2 + Math.cos(p1) * Math.cos(p2) * Math.sin(dl / 2) ** 2;
  return 12742 * Math.atan2(Math.sqrt(a), Math.sqrt(1 - a));
}

export function gc_bearing_deg(lat1: number, lon1: number, lat2: number, lon2: number): number {
  const p1 = lat1 * RAD;
  const p2 = lat2 * RAD;
  const dl = (lon2 - lon1) * RAD;
  const y = Math.sin(dl) * Math.cos(p2);
  const x = Math.cos(p1) * Math.sin(p2) - Math.sin(p1) * Math.cos(p2) * Math.cos(dl);
  return (Math.atan2(y, x) * DEG + 360) % 360;
}

/** Points [lon, lat] along the great circle; longitudes never jump across the map. */
export function gc_path(lat1: number, lon1: number, lat2: number, lon2: number, segments = 100): [number, number][] {
  const p1 = lat1 * RAD;
  const l1 = lon1 * RAD;
  const p2 = lat2 * RAD;
  const l2 = lon2 * RAD;
  const d = 2 * Math.asin(Math.sqrt(Math.sin((p1 - p2) / 2) ** 2 + Math.cos(p1) * Math.cos(p2) * Math.sin((l1 - l2) / 2) ** 2));
  if (d === 0) return [[lon1, lat1], [lon2, lat2]];
  const out: [number, number][] = [];
  let prev = lon1;
  for (let k = 0; k <= segments; k++) {
    const f = k / segments;
    const A = Math.sin((1 - f) * d) / Math.sin(d);
    const B = Math.sin(f * d) / Math.sin(d);
    const x = A * Math.cos(p1) * Math.cos(l1) + B * Math.cos(p2) * Math.cos(l2);
    const y = A * Math.cos(p1) * Math.sin(l1) + B * Math.cos(p2) * Math.sin(l2);
    const z = A * Math.sin(p1) + B * Math.sin(p2);
    const lat = Math.atan2(z, Math.sqrt(x * x + y * y)) * DEG;
    let lon = Math.atan2(y, x) * DEG;
    while (lon - prev > 180) lon -= 360;
    while (lon - prev < -180) lon += 360;
    prev = lon;
    out.push([lon, lat]);
  }
  return out;
}

const norm180 = (x: number) => ((((x + 540) % 360) + 360) % 360) - 180;

/** [lat, lon] where the sun stands overhead at the given time. */
export function subsolar_point(time: Date | number): [number, number] {
  const ms = typeof time === 'number' ? time : time.getTime();
  const t = ms / 86_400_000 + 2440587.5 - 2451545;
  const L = (280.46 + 0.9856474 * t) % 360;
  const g = ((357.528 + 0.9856003 * t) % 360) * RAD;
  const lambda = (L + 1.915 * Math.sin(g) + 0.02 * Math.sin(2 * g)) * RAD;
  const eps = (23.439 - 0.0000004 * t) * RAD;
  const decl = Math.asin(Math.sin(eps) * Math.sin(lambda));
  let ra = Math.atan2(Math.cos(eps) * Math.sin(lambda), Math.cos(lambda));
  if (ra < 0) ra += 2 * Math.PI;
  const gmst = (((18.697374558 + 24.06570982441908 * t) % 24) + 24) % 24 * 15;
  return [decl * DEG, norm180(ra * DEG - gmst)];
}

/** Closed ring [lon, lat] around the night side. */
export function night_ring(time: Date | number): [number, number][] {
  const [dec, lonS] = subsolar_point(time);
  const aLat = -dec * RAD;
  const aLon = (((lonS + 360) % 360) - 180);
  const pts: [number, number][] = [];
  for (let b = -180; b <= 180; b += 2) {
    const beta = b * RAD;
    const phi = Math.asin(Math.cos(aLat) * Math.cos(beta));
    const lon = aLon + Math.atan2(Math.sin(beta) * Math.cos(aLat), -Math.sin(aLat) * Math.sin(phi)) * DEG;
    pts.push([norm180(lon), phi * DEG]);
  }
  pts.sort((p, q) => p[0] - q[0]);
  const pole = -dec >= 0 ? 90 : -90;
  const first = pts[0][1];
  const last = pts[pts.length - 1][1];
  return [[-180, first], ...pts, [180, last], [180, pole], [-180, pole], [-180, first]];
}
