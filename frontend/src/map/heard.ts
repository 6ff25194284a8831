// The heard stations, links and APRS stations of the world map, from the
// store's records.
import { spot_status, spot_status_rank, wanted_reasons, type SpotStatus } from '../alerts';
import { gc_path, square_bounds } from '../geo/locator';
import { region_of_call } from '../geo/regions';
import type { Link, SpotMark } from './view';

type Rec = Record<string, any>;
const has = (v: unknown) => v !== null && v !== undefined && v !== '';

export function spot_marks(spots: Record<string, Rec>, myCall: string, settings: Rec, worked: any): SpotMark[] {
  const out: SpotMark[] = [];
  for (const sp of Object.values(spots)) {
    // A missing coordinate is no place (Number(null) would put it at 0°).
    let lat = has(sp.lat) ? Number(sp.lat) : NaN;
    let lon = has(sp.lon) ? Number(sp.lon) : NaN;
    if (!sp.grid && sp.primary_prefix) {
      const r = region_of_call(String(sp.call), String(sp.primary_prefix));
      if (r) [lat, lon] = [r.lat, r.lon];
    }
    if (!Number.isFinite(lat) || !Number.isFinite(lon) || Math.abs(lat) > 90 || Math.abs(lon) > 180) continue;
    const grid = String(sp.grid ?? '').slice(0, 4).toUpperCase();
    const square = grid ? square_bounds(grid) : null;
    out.push({
      call: String(sp.call), lat, lon, square, grid: square ? grid : '', status: spot_status(sp, myCall, settings, worked),
      cq: Boolean(sp.is_cq), seen: Number(sp.seen) || 0, snr: Number(sp.snr) || 0,
    });
  }
  return out;
}

export type PathMode = 'all' | 'watch' | 'off';
export const path_mode = (v: string | undefined): PathMode => (v === 'watch' || v === 'off' ? v : 'all');

/** Lines between stations working each other, one per pair, younger age wins. */
export function spot_links(spots: Record<string, Rec>, myCall: string, me: { lat: number; lon: number } | null,
  mode: PathMode, watch: string | null, now: number): Link[] {
  if (mode === 'off') return [];
  const out = new Map<string, Link>();
  const w = (watch ?? '').toUpperCase();
  if (mode === 'watch' && !w) return [];
  const pos = (sp: Rec | undefined) => (sp && has(sp.lat) && has(sp.lon) ? { lat: Number(sp.lat), lon: Number(sp.lon) } : null);
  for (const sp of Object.values(spots)) {
    const call = String(sp.call ?? '').toUpperCase();
    const to = String(sp.to ?? '').toUpperCase();
    if (!to || now - Number(sp.seen) > 180_000) continue;
    if (mode === 'watch' && call !== w && to !== w) continue;
    const key = [call, to].sort().join('|');
    if (out.has(key)) continue;
    const a = pos(sp);
    if (!a) continue;
    if (myCall && to === myCall) {
      if (!me) continue;
      out.set(key, { points: gc_path(a.lat, a.lon, me.lat, me.lon, 64), qrz: true, age: (now - Number(sp.seen)) / 60000, a: call, b: myCall });
      continue;
    }
    const other = spots[to] ?? Object.values(spots).find((x) => String(x.call).toUpperCase() === to);
    const b = pos(other);
    if (!b) continue;
    let age = now - Number(sp.seen);
    if (String(other!.to ?? '').toUpperCase() === call) age = Math.min(age, now - Number(other!.seen));
    out.set(key, { points: gc_path(a.lat, a.lon, b.lat, b.lon, 64), qrz: false, age: age / 60000, a: call, b: to });
  }
  return [...out.values()];
}

export interface SquareLine {
  call: string;
  status: string;
  wanted: string[];
  to: string;
  park: string;
  snr: string;
  age: number;
  seen: number;
}

/** The heard stations of one square, highest status first, then newest. */
export function square_lines(spots: Record<string, Rec>, grid: string, settings: Rec, worked: any, pota: Record<string, Rec>, now: number): SquareLine[] {
  const my = String(settings.my_call ?? '').toUpperCase();
  return Object.values(spots)
    .filter((sp) => String(sp.grid ?? '').slice(0, 4).toUpperCase() === grid)
    .map((sp) => {
      const status = spot_status(sp, my, settings, worked);
      return {
        call: String(sp.call), status, wanted: status === 'wanted' ? wanted_reasons(sp, settings, worked) : [],
        to: String(sp.to ?? ''), park: String(pota[String(sp.call).split('/')[0]]?.reference ?? ''),
        snr: sp.snr === undefined || sp.snr === null ? '' : `${Number(sp.snr) >= 0 ? '+' : ''}${sp.snr}`,
        age: Math.round((now - Number(sp.seen)) / 60000), seen: Number(sp.seen),
      };
    })
    .sort((a, b) => spot_status_rank[b.status as SpotStatus] - spot_status_rank[a.status as SpotStatus] || b.seen - a.seen);
}

/** Worked squares: the core's set, and the squares of the contacts at hand. */
export function worked_squares(grids: Set<string>, confirmed: Set<string>, qsos: Rec[]): { grid: string; qsl: boolean }[] {
  const all = new Set(grids);
  for (const q of qsos) {
    const g = String(q.gridsquare ?? '').slice(0, 4).toUpperCase();
    if (square_bounds(g)) all.add(g);
  }
  return [...all].sort().map((grid) => ({ grid, qsl: confirmed.has(grid) }));
}

/** The lines of an APRS station's popup, all plain text. */
export function aprs_lines(name: string, p: Rec, kind: string): { head: string; kindLine: string; weather: string; comment: string; foot: string } {
  const parts = [kind];
  if (Number(p.speed_kmh)) parts.push(`${Math.round(Number(p.speed_kmh))} km/h`);
  if (has(p.altitude_m)) parts.push(`${Math.round(Number(p.altitude_m))} m`);
  const w = p.weather ?? {};
  const wx: string[] = [];
  if (has(w.temp_c)) wx.push(`${Number(w.temp_c).toFixed(1)} °C`);
  if (has(w.wind_dir) || has(w.wind_kmh)) wx.push(`${w.wind_dir ?? ''}° ${Math.round(Number(w.wind_kmh ?? 0))} km/h`);
  if (has(w.humidity)) wx.push(`${w.humidity} %`);
  if (has(w.pressure_hpa)) wx.push(`${Number(w.pressure_hpa).toFixed(1)} hPa`);
  if (Number(w.rain_1h_mm)) wx.push(`${Number(w.rain_1h_mm).toFixed(1)} mm/h`);
  const at = has(p.at) ? new Date(Number(p.at)).toISOString().slice(11, 16) : '';
  return {
    head: (p.kind === 'object' || p.kind === 'item') && p.src ? `${name} (${p.src})` : name,
    kindLine: parts.join(' · '),
    weather: wx.join(' · '),
    comment: String(p.comment ?? '').slice(0, 80),
    foot: `${at} UTC · ${(Array.isArray(p.path) ? p.path : []).join(',')}`,
  };
}

