// A plain canvas world map in equirectangular projection: no tiles, no glyph
// service, nothing fetched but the page's own country outlines.
import type { CountryCollection, CountryFeature } from '../geo/countries';
import { gc_path, night_ring, square_bounds } from '../geo/locator';

export interface View {
  lon: number;
  lat: number;
  zoom: number;
}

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

export const MIN_ZOOM = 0;
export const MAX_ZOOM = 6;
export const WORLD: View = { lon: 6, lat: 11, zoom: 0 };

export const status_colour: Record<string, string> = {
  qrz: '#ff5a5a', wanted: '#c77dff', cqdx: '#2ec4b6', cq: '#4cc26b', wspr: '#f08a3c', qso: '#e8c547', qsl: '#e05252', qsx: '#4f8fd6',
};

export interface SpotMark {
  call: string;
  lat: number;
  lon: number;
  square: [number, number, number, number] | null;
  status: string;
  cq: boolean;
}

export interface Link {
  points: [number, number][];
  qrz: boolean;
  age: number;
}

export interface Scene {
  countries: CountryCollection | null;
  home: string;
  dxCountry: string;
  dxLabel: string;
  me: { lat: number; lon: number } | null;
  dx: { lat: number; lon: number; call: string } | null;
  myGrid: string;
  worked: { grid: string; qsl: boolean }[];
  qsos: { lat: number; lon: number }[];
  spots: SpotMark[];
  links: Link[];
  aprs: { lat: number; lon: number; kind: string; label: string }[];
  layers: Layers;
  now: number;
}

/** Pixels per degree: the whole width shows 360° at zoom 0. */
export const scale = (w: number, zoom: number) => (w / 360) * 2 ** zoom;

export function project(v: View, w: number, h: number, lon: number, lat: number): [number, number] {
  const k = scale(w, v.zoom);
  return [(lon - v.lon) * k + w / 2, (v.lat - lat) * k + h / 2];
}

export function unproject(v: View, w: number, h: number, x: number, y: number): [number, number] {
  const k = scale(w, v.zoom);
  return [(x - w / 2) / k + v.lon, v.lat - (y - h / 2) / k];
}

/** Keeps the centre where the map still covers the canvas. */
export function clamp_view(v: View, w: number, h: number): View {
  const zoom = Math.min(MAX_ZOOM, Math.max(MIN_ZOOM, v.zoom));
  const k = scale(w, zoom);
  const halfW = w / 2 / k;
  const halfH = h / 2 / k;
  const lon = halfW >= 180 ? 0 : Math.min(180 - halfW, Math.max(-180 + halfW, v.lon));
  const lat = halfH >= 90 ? 0 : Math.min(90 - halfH, Math.max(-90 + halfH, v.lat));
  return { lon, lat, zoom };
}

const paths = new WeakMap<CountryFeature, Path2D>();

function feature_path(f: CountryFeature): Path2D {
  let p = paths.get(f);
  if (p) return p;
  p = new Path2D();
  const polys = f.geometry.type === 'Polygon' ? [f.geometry.coordinates] : f.geometry.coordinates;
  for (const poly of polys)
    for (const ring of poly) {
      ring.forEach(([lon, lat], i) => (i ? p!.lineTo(lon, -lat) : p!.moveTo(lon, -lat)));
      p.closePath();
    }
  paths.set(f, p);
  return p;
}

const FIELD_LETTERS = 'ABCDEFGHIJKLMNOPQR';

export function draw(ctx: CanvasRenderingContext2D, w: number, h: number, v: View, s: Scene): void {
  const k = scale(w, v.zoom);
  const px = 1 / k;
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.fillStyle = '#0e1a2b';
  ctx.fillRect(0, 0, w, h);
  // Degrees from here on; y grows southwards, so latitudes are negated.
  const geo = () => ctx.setTransform(k, 0, 0, k, w / 2 - v.lon * k, h / 2 + v.lat * k);
  geo();

  if (s.countries) {
    ctx.fillStyle = '#1f2a36';
    ctx.strokeStyle = '#4a6078';
    ctx.lineWidth = 0.8 * px;
    for (const f of s.countries.features) {
      const p = feature_path(f);
      ctx.fill(p);
      ctx.stroke(p);
    }
    for (const f of s.countries.features) {
      if (s.dxCountry && f.properties.name === s.dxCountry) {
        ctx.fillStyle = 'rgba(233,162,59,0.22)';
        ctx.fill(feature_path(f));
        ctx.strokeStyle = '#f3c76b';
        ctx.lineWidth = 1.6 * px;
        ctx.stroke(feature_path(f));
      }
      if (s.home && f.properties.name === s.home) {
        ctx.strokeStyle = 'rgba(143,180,227,0.85)';
        ctx.lineWidth = 1.4 * px;
        ctx.stroke(feature_path(f));
      }
    }
  }

  if (s.layers.worked) {
    for (const sq of s.worked) {
      const b = square_bounds(sq.grid);
      if (!b) continue;
      ctx.fillStyle = sq.qsl ? 'rgba(224,82,82,0.3)' : 'rgba(232,197,71,0.3)';
      ctx.fillRect(b[0], -b[3], 2, 1);
    }
    const own = square_bounds(s.myGrid);
    if (own) {
      ctx.setLineDash([2 * px, 1.5 * px]);
      ctx.strokeStyle = 'rgba(255,255,255,0.9)';
      ctx.lineWidth = 1.6 * px;
      ctx.strokeRect(own[0], -own[3], 2, 1);
      ctx.setLineDash([]);
    }
  }

  if (s.layers.grid) {
    ctx.lineWidth = 0.8 * px;
    ctx.strokeStyle = 'rgba(123,143,168,0.55)';
    ctx.beginPath();
    for (let lon = -180; lon <= 180; lon += 20) {
      ctx.moveTo(lon, 85);
      ctx.lineTo(lon, -85);
    }
    for (let lat = -80; lat <= 80; lat += 10) {
      ctx.moveTo(-180, -lat);
      ctx.lineTo(180, -lat);
    }
    ctx.stroke();
    if (v.zoom >= 2.5) {
      ctx.lineWidth = 0.4 * px;
      ctx.strokeStyle = 'rgba(90,108,130,0.5)';
      ctx.beginPath();
      const [west, north] = unproject(v, w, h, 0, 0);
      const [east, south] = unproject(v, w, h, w, h);
      for (let lon = Math.floor(west / 2) * 2; lon <= east; lon += 2) {
        if (lon % 20 === 0) continue;
        ctx.moveTo(lon, -Math.min(85, north));
        ctx.lineTo(lon, -Math.max(-85, south));
      }
      for (let lat = Math.max(-84, Math.floor(south)); lat <= Math.min(84, north); lat++) {
        if (lat % 10 === 0) continue;
        ctx.moveTo(Math.max(-180, west), -lat);
        ctx.lineTo(Math.min(180, east), -lat);
      }
      ctx.stroke();
    }
  }

  if (s.layers.night) {
    const ring = night_ring(s.now);
    ctx.beginPath();
    ring.forEach(([lon, lat], i) => (i ? ctx.lineTo(lon, -lat) : ctx.moveTo(lon, -lat)));
    ctx.closePath();
    ctx.fillStyle = 'rgba(0,0,0,0.38)';
    ctx.fill();
  }

  if (s.layers.spots && s.spots.length) {
    // One path per colour keeps ten thousand stations to a handful of fills.
    const bySt = new Map<string, Path2D>();
    const dots = new Path2D();
    const cqDots = new Path2D();
    const r = 4 * px;
    for (const m of s.spots) {
      if (m.square) {
        let p = bySt.get(m.status);
        if (!p) bySt.set(m.status, (p = new Path2D()));
        p.rect(m.square[0], -m.square[3], 2, 1);
      } else {
        const d = m.cq ? cqDots : dots;
        d.moveTo(m.lon + r, -m.lat);
        d.arc(m.lon, -m.lat, m.cq ? 5.5 * px : r, 0, Math.PI * 2);
      }
    }
    ctx.lineWidth = 1 * px;
    for (const [st, p] of bySt) {
      ctx.globalAlpha = 0.5;
      ctx.fillStyle = status_colour[st] ?? status_colour.qsx;
      ctx.fill(p);
      ctx.globalAlpha = 0.95;
      ctx.strokeStyle = ctx.fillStyle;
      ctx.stroke(p);
    }
    ctx.globalAlpha = 0.95;
    ctx.fillStyle = '#6fb7ff';
    ctx.fill(dots);
    ctx.fillStyle = '#ffb347';
    ctx.fill(cqDots);
    ctx.globalAlpha = 1;
  }

  if (s.layers.spots)
    for (const l of s.links) {
      ctx.beginPath();
      l.points.forEach(([lon, lat], i) => (i ? ctx.lineTo(lon, -lat) : ctx.moveTo(lon, -lat)));
      ctx.globalAlpha = Math.max(0.1, 0.9 - (0.8 * Math.min(l.age, 3)) / 3);
      ctx.strokeStyle = l.qrz ? '#c77dff' : '#7ee8a2';
      ctx.lineWidth = (l.qrz ? 2 : 1.4) * px;
      ctx.stroke();
      ctx.globalAlpha = 1;
    }

  if (s.layers.qsos && s.qsos.length) {
    const p = new Path2D();
    for (const q of s.qsos) {
      p.moveTo(q.lon + 3 * px, -q.lat);
      p.arc(q.lon, -q.lat, 3 * px, 0, Math.PI * 2);
    }
    ctx.fillStyle = 'rgba(90,169,230,0.85)';
    ctx.fill(p);
  }

  if (s.me && s.dx) {
    const line = gc_path(s.me.lat, s.me.lon, s.dx.lat, s.dx.lon, 160);
    ctx.beginPath();
    line.forEach(([lon, lat], i) => (i ? ctx.lineTo(lon, -lat) : ctx.moveTo(lon, -lat)));
    ctx.strokeStyle = 'rgba(233,162,59,0.8)';
    ctx.lineWidth = 2.5 * px;
    ctx.lineJoin = 'round';
    ctx.stroke();
  }

  // Text and markers in pixels, so they keep their size at any zoom.
  ctx.setTransform(1, 0, 0, 1, 0, 0);
  ctx.textAlign = 'center';
  ctx.textBaseline = 'middle';
  if (s.layers.grid) {
    ctx.font = '600 13px Inter Variable, sans-serif';
    ctx.fillStyle = 'rgba(142,162,187,0.7)';
    for (let i = 0; i < 18; i++)
      for (let j = 1; j < 17; j++) {
        const [x, y] = project(v, w, h, -180 + 20 * i + 10, -90 + 10 * j + 5);
        if (x < -20 || y < -20 || x > w + 20 || y > h + 20) continue;
        ctx.fillText(FIELD_LETTERS[i] + FIELD_LETTERS[j], x, y);
      }
  }
  if (s.layers.grid && v.zoom >= 4) {
    ctx.font = '10px Inter Variable, sans-serif';
    ctx.fillStyle = 'rgba(142,162,187,0.6)';
    const [west, north] = unproject(v, w, h, 0, 0);
    const [east, south] = unproject(v, w, h, w, h);
    for (let lon = Math.max(-180, Math.floor(west / 2) * 2); lon < Math.min(180, east); lon += 2)
      for (let lat = Math.max(-80, Math.floor(south)); lat < Math.min(80, north); lat++) {
        const i = Math.floor((lon + 180) / 20);
        const j = Math.floor((lat + 90) / 10);
        const name = `${FIELD_LETTERS[i]}${FIELD_LETTERS[j]}${Math.floor(((lon + 180) % 20) / 2)}${Math.floor((lat + 90) % 10)}`;
        const [x, y] = project(v, w, h, lon + 1, lat + 0.5);
        ctx.fillText(name, x, y);
      }
  }
  for (const a of s.aprs) {
    const [x, y] = project(v, w, h, a.lon, a.lat);
    if (x < -10 || y < -10 || x > w + 10 || y > h + 10) continue;
    ctx.beginPath();
    ctx.arc(x, y, a.kind === 'weather' ? 6 : 5, 0, Math.PI * 2);
    ctx.fillStyle = a.kind === 'weather' ? '#5fd6e8' : a.kind === 'object' || a.kind === 'item' ? '#c9b36b' : '#7ee081';
    ctx.fill();
    if (v.zoom >= 3) {
      ctx.font = '11px Inter Variable, sans-serif';
      ctx.fillStyle = '#d8e6f5';
      ctx.fillText(a.label, x, y + 13);
    }
  }
  const marker = (lat: number, lon: number, colour: string, label: string) => {
    const [x, y] = project(v, w, h, lon, lat);
    ctx.beginPath();
    ctx.arc(x, y, 6, 0, Math.PI * 2);
    ctx.fillStyle = colour;
    ctx.fill();
    ctx.lineWidth = 1.5;
    ctx.strokeStyle = '#fff';
    ctx.stroke();
    if (!label) return;
    ctx.font = '600 12px Inter Variable, sans-serif';
    ctx.lineWidth = 3;
    ctx.strokeStyle = '#0e1a2b';
    ctx.strokeText(label, x, y + 16);
    ctx.fillStyle = '#fff';
    ctx.fillText(label, x, y + 16);
  };
  if (s.me) marker(s.me.lat, s.me.lon, '#5fc77a', '');
  if (s.dx) {
    marker(s.dx.lat, s.dx.lon, '#e9a23b', s.dx.call);
    if (s.dxLabel) {
      const [x, y] = project(v, w, h, s.dx.lon, s.dx.lat + 1.5);
      ctx.font = '600 20px Inter Variable, sans-serif';
      ctx.lineWidth = 4;
      ctx.strokeStyle = '#0e1a2b';
      ctx.strokeText(s.dxLabel, x, y - 18);
      ctx.fillStyle = '#f6d58a';
      ctx.fillText(s.dxLabel, x, y - 18);
    }
  }
}

/** The view that shows a box [west, south, east, north] with a margin in pixels. */
export function fit_box(b: [number, number, number, number], w: number, h: number, margin: number, maxZoom: number): View {
  const bw = Math.max(0.5, b[2] - b[0]);
  const bh = Math.max(0.5, b[3] - b[1]);
  const base = w / 360;
  const zoom = Math.log2(Math.min((w - 2 * margin) / (bw * base), (h - 2 * margin) / (bh * base)));
  return clamp_view({ lon: (b[0] + b[2]) / 2, lat: (b[1] + b[3]) / 2, zoom: Math.min(maxZoom, Math.max(MIN_ZOOM, zoom)) }, w, h);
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

/** Rings and the running head of the path, drawn over the map on their own canvas. */
export function draw_fx(ctx: CanvasRenderingContext2D, w: number, h: number, v: View, me: { lat: number; lon: number },
  dx: { lat: number; lon: number }, line: [number, number][], n: number): void {
  const ring = (lat: number, lon: number, colour: string, inward: boolean, phase: number) => {
    const q = inward ? 1 - phase : phase;
    const [x, y] = project(v, w, h, lon, lat);
    ctx.beginPath();
    ctx.arc(x, y, 6 + 56 * (1 - (1 - q) ** 1.6), 0, Math.PI * 2);
    ctx.globalAlpha = (inward ? 0.4 : 0.38) * (1 - q) ** (inward ? 1.5 : 1.3);
    ctx.strokeStyle = colour;
    ctx.lineWidth = 1.2;
    ctx.stroke();
  };
  for (const off of [0, 2500]) {
    const p = ((n + off) % 5000) / 5000;
    ring(me.lat, me.lon, '#5fc77a', false, p);
    ring(dx.lat, dx.lon, '#f3c76b', true, p);
  }
  ctx.globalAlpha = 1;
  const t = path_head(n);
  const i = Math.min(line.length - 1, Math.round(t * (line.length - 1)));
  const tail = Math.max(0, i - Math.round(line.length * 0.14));
  ctx.beginPath();
  for (let k = tail; k <= i; k++) {
    const [x, y] = project(v, w, h, line[k][0], line[k][1]);
    if (k === tail) ctx.moveTo(x, y);
    else ctx.lineTo(x, y);
  }
  ctx.strokeStyle = 'rgba(255,243,196,0.9)';
  ctx.lineWidth = 3;
  ctx.lineCap = 'round';
  ctx.stroke();
}

/** Running dashes from the caller toward the station called, one step per 80 ms. */
export function draw_dashes(ctx: CanvasRenderingContext2D, w: number, h: number, v: View, links: Link[], n: number): void {
  const step = Math.floor(n / 80) % 14;
  ctx.setLineDash([3, 4]);
  ctx.lineDashOffset = -step * 0.5;
  ctx.strokeStyle = '#ffffff';
  for (const l of links) {
    ctx.globalAlpha = Math.max(0.1, 0.85 - (0.75 * Math.min(l.age, 3)) / 3);
    ctx.lineWidth = l.qrz ? 2 : 1.4;
    ctx.beginPath();
    l.points.forEach(([lon, lat], i) => {
      const [x, y] = project(v, w, h, lon, lat);
      if (i) ctx.lineTo(x, y);
      else ctx.moveTo(x, y);
    });
    ctx.stroke();
  }
  ctx.setLineDash([]);
  ctx.globalAlpha = 1;
}
