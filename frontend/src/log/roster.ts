// Rows of the on-air roster: filtered, marked and sorted.
import { wanted_reasons, type Worked, type WantedReason } from '../alerts';
import { gc_bearing_deg, gc_distance_km } from '../geo/locator';
import type { Settings } from '../tables';

type Rec = Record<string, any>;
export type RosterStatus = 'qrz' | 'cqdx' | 'cq' | 'qsx';
export type QuickFilter = 'all' | 'cq' | 'new' | 'me';
export type SortKey = 'status' | 'call' | 'country' | 'grid' | 'band' | 'snr' | 'az' | 'dist' | 'age';

export interface RosterRow {
  spot: Rec;
  call: string;
  status: RosterStatus;
  newCountry: boolean;
  newGrid: boolean;
  wanted: WantedReason[];
  az: number | null;
  dist: number | null;
  age: number;
}

export const status_rank: Record<RosterStatus, number> = { qrz: 3, cqdx: 2, cq: 1, qsx: 0 };

export function roster_status(spot: Rec, myCall: string): RosterStatus {
  const me = myCall.toUpperCase();
  if (me && String(spot.to ?? '').toUpperCase() === me) return 'qrz';
  if (spot.cq_dx) return 'cqdx';
  if (spot.is_cq) return 'cq';
  return 'qsx';
}

export interface RosterInput {
  spots: Record<string, Rec>;
  filter: { search: string; band: string; mode: string };
  worked: Worked;
  settings: Settings;
  myPos: { lat: number; lon: number } | null;
  now: number;
}

const has = (v: unknown) => v !== null && v !== undefined && v !== '';

export function roster_rows(inp: RosterInput, quick: QuickFilter): RosterRow[] {
  const q = inp.filter.search.trim().toUpperCase();
  const out: RosterRow[] = [];
  for (const spot of Object.values(inp.spots)) {
    if (inp.filter.band && spot.band !== inp.filter.band) continue;
    if (inp.filter.mode && spot.mode !== inp.filter.mode) continue;
    const call = String(spot.call ?? '');
    if (q && !call.toUpperCase().includes(q) && !String(spot.entity ?? '').toUpperCase().includes(q)
      && !String(spot.grid ?? '').toUpperCase().includes(q)) continue;
    const pos = has(spot.lat) && has(spot.lon) ? { lat: Number(spot.lat), lon: Number(spot.lon) } : null;
    const row: RosterRow = {
      spot,
      call,
      status: roster_status(spot, String(inp.settings.my_call ?? '')),
      newCountry: Boolean(spot.entity) && !inp.worked.countries.has(String(spot.entity)),
      newGrid: Boolean(spot.grid) && !inp.worked.grids.has(String(spot.grid).slice(0, 4).toUpperCase()),
      wanted: wanted_reasons(spot, inp.settings, inp.worked),
      az: inp.myPos && pos ? gc_bearing_deg(inp.myPos.lat, inp.myPos.lon, pos.lat, pos.lon) : null,
      dist: inp.myPos && pos ? gc_distance_km(inp.myPos.lat, inp.myPos.lon, pos.lat, pos.lon) : null,
      age: (inp.now - Number(spot.seen ?? inp.now)) / 1000,
    };
    if (quick === 'cq' && row.status !== 'cq' && row.status !== 'cqdx') continue;
    if (quick === 'new' && !row.wanted.length && !row.newCountry && !row.newGrid) continue;
    if (quick === 'me' && row.status !== 'qrz') continue;
    out.push(row);
  }
  return out;
}

const band_num = (b: unknown) => parseFloat(String(b ?? '')) || 0;
const text = (a: string, b: string) => a.localeCompare(b);

const comparators: Record<SortKey, (a: RosterRow, b: RosterRow) => number> = {
  status: (a, b) => status_rank[b.status] - status_rank[a.status],
  call: (a, b) => text(a.call, b.call),
  country: (a, b) => text(String(a.spot.entity ?? ''), String(b.spot.entity ?? '')),
  // Locale order ranks "~" before letters, so a missing grid is put last by hand.
  grid: (a, b) => (a.spot.grid ? (b.spot.grid ? text(String(a.spot.grid), String(b.spot.grid)) : -1) : b.spot.grid ? 1 : 0),
  band: (a, b) => band_num(b.spot.band) - band_num(a.spot.band),
  snr: (a, b) => Number(b.spot.snr ?? -999) - Number(a.spot.snr ?? -999),
  az: (a, b) => (a.az ?? 999) - (b.az ?? 999),
  dist: (a, b) => (b.dist ?? -1) - (a.dist ?? -1),
  age: (a, b) => a.age - b.age,
};

/** A stable sort; direction -1 reverses the whole order, missing values too. */
export function sort_rows(rows: RosterRow[], key: SortKey, dir: 1 | -1): RosterRow[] {
  const cmp = comparators[key];
  return [...rows].sort((a, b) => dir * cmp(a, b));
}

export function fmt_age(sec: number): string {
  return sec < 60 ? `${Math.round(sec)} s` : `${Math.floor(sec / 60)} min`;
}

export function fmt_snr(snr: unknown): string {
  if (snr === null || snr === undefined || snr === '') return '';
  const n = Number(snr);
  return `${n >= 0 ? '+' : ''}${n}`;
}

export const pota_word = (msg: unknown) => /\bPOTA\b/.test(String(msg ?? ''));
