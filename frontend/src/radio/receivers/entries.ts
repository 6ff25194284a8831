// A receiver directory entry and the rules about it that need no state: its
// host, what it covers, its rating, distance and order, the texts the list
// shows of it.
import { loaded_countries, type CountryCollection } from '../../geo/countries';
import { gc_distance_km } from '../../geo/locator';
import { t } from '../../i18n';
import { bands_cover, parse_bands, radio_bands, service_bands } from '../session/tuning';

export interface KiwiEntry {
  kind?: string;
  url: string;
  name?: string;
  loc?: string;
  users?: number;
  users_max?: number;
  snr?: string;
  bands?: string;
  bands_live?: string;
  bands_exact?: boolean;
  gps?: [number, number];
  restricted?: boolean;
  restriction?: string;
  iso?: string;
  [k: string]: any;
}

export interface Favourite {
  name: string;
  khz: number;
  mode: string;
  lo: number;
  hi: number;
  note?: string;
  src?: KiwiEntry;
  station?: string;
}

// --- pure rules ---------------------------------------------------------------

/** A receiver's host: no scheme, no path, lower-cased. */
export function host_of(url: string | null | undefined): string {
  return String(url ?? '').trim().replace(/^https?:\/\//i, '').split('/')[0].toLowerCase();
}

export const lack_key = (host: string, khz: number) => `${host}|${Math.round(khz)}`;

const band_cache = new Map<string, [number, number][]>();

export function cached_bands(text: string | null | undefined): [number, number][] {
  const key = String(text ?? '');
  let r = band_cache.get(key);
  if (!r) {
    if (band_cache.size > 5000) band_cache.clear();
    r = parse_bands(key);
    band_cache.set(key, r);
  }
  return r;
}

export function bands_overlap(text: string | null | undefined, lo: number, hi: number): boolean {
  return cached_bands(text).some(([a, b]) => a <= hi && b >= lo);
}

export function receiver_covers(e: KiwiEntry, khz: number): boolean {
  if (e.kind === 'owrx' && !e.bands_exact) return Boolean(e.bands_live) && bands_cover(e.bands_live, khz);
  return bands_cover(e.bands, khz);
}

// A directory entry without a channel count is not known to be full.
export const has_free_channel = (e: KiwiEntry) => !(Number(e.users_max) > 0 && Number(e.users ?? 0) >= Number(e.users_max));

export function receiver_snr(e: KiwiEntry): number {
  const vals = String(e.snr ?? '').split(',').map((v) => Number(v.trim()) || 0);
  return Math.max(0, ...vals);
}

export function receiver_rating(e: KiwiEntry): number {
  const s = receiver_snr(e);
  const r = s >= 30 ? 5 : s >= 25 ? 4 : s >= 20 ? 3 : s >= 14 ? 2 : s > 0 ? 1 : 2.5;
  return has_free_channel(e) ? r : Math.min(r, 1);
}

export function rating_stars(e: KiwiEntry): string {
  const n = Math.round(receiver_rating(e));
  return '★'.repeat(n) + '☆'.repeat(5 - n);
}

export type Pos = [lat: number, lon: number] | null;

export function receiver_distance(e: KiwiEntry, own: Pos): number | null {
  if (!own || !Array.isArray(e.gps) || e.gps.length < 2) return null;
  const [lat, lon] = e.gps.map(Number);
  if (!Number.isFinite(lat) || !Number.isFinite(lon)) return null;
  return gc_distance_km(own[0], own[1], lat, lon);
}

export const distance_bucket = (km: number | null) => (km === null ? 1e9 : Math.floor(km / 300));

/** Nearer bucket, better rating, better SNR, nearer. */
export function receiver_order(own: Pos): (a: KiwiEntry, b: KiwiEntry) => number {
  return (a, b) => {
    const da = receiver_distance(a, own);
    const db = receiver_distance(b, own);
    return distance_bucket(da) - distance_bucket(db)
      || receiver_rating(b) - receiver_rating(a)
      || receiver_snr(b) - receiver_snr(a)
      || (da ?? 1e9) - (db ?? 1e9);
  };
}

export function distance_text(km: number): string {
  return `${String(Math.round(km)).replace(/\B(?=(\d{3})+(?!\d))/g, ' ')} km`;
}

const service_names: Record<string, string> = { air: 'Air', marine: 'Marine', satcom: 'SATCOM', adsb: 'ADS-B' };
const summary_cache = new Map<string, string>();

/** What a receiver can tune, in a few band names. */
export function coverage_summary(bands: string, lang: string): string {
  const key = `${lang}|${bands}`;
  const hit = summary_cache.get(key);
  if (hit !== undefined) return hit;
  if (summary_cache.size > 5000) summary_cache.clear();
  const out: [number, string][] = [];
  const add = (lo: number, name: string) => {
    if (!out.some((o) => o[1] === name)) out.push([lo, name]);
  };
  if (bands_overlap(bands, 1800, 1900) && bands_overlap(bands, 14000, 14350) && bands_overlap(bands, 28000, 28500)) add(-1, 'HF');
  else for (const [name, lo, hi] of radio_bands) if (hi <= 30000 && bands_overlap(bands, lo, hi)) add(lo, name);
  for (const [name, lo, hi] of radio_bands) if (lo >= 50000 && bands_overlap(bands, lo, hi)) add(lo, name);
  for (const [name, lo, hi] of service_bands) if (lo >= 50000 && bands_overlap(bands, lo, hi)) add(lo, service_names[name] ?? name);
  const text = out.sort((a, b) => a[0] - b[0]).map((o) => o[1]).join(' · ');
  summary_cache.set(key, text);
  return text;
}

const centres = new Map<string, [number, number] | null>();

/** Forgets the country centres worked out so far (tests). */
export const forget_country_centres = () => centres.clear();

/** Mean point of the longest outer ring of a country's outline. */
export function country_centre(iso: string, collection: CountryCollection | null = loaded_countries()): [number, number] | null {
  const code = iso.toLowerCase();
  if (centres.has(code)) return centres.get(code)!;
  if (!collection) return null;
  const f = collection.features.find((x) => String(x.properties?.iso ?? '').toLowerCase() === code);
  let ring: number[][] = [];
  if (f) {
    const polys = f.geometry.type === 'Polygon' ? [f.geometry.coordinates] : f.geometry.coordinates;
    for (const p of polys) if (p[0] && p[0].length > ring.length) ring = p[0];
  }
  const c: [number, number] | null = ring.length
    ? [ring.reduce((s, p) => s + p[1], 0) / ring.length, ring.reduce((s, p) => s + p[0], 0) / ring.length]
    : null;
  centres.set(code, c);
  return c;
}

/** Sorted as the list shows it: rating, SNR, free channels. */
export function rank_list(list: KiwiEntry[]): KiwiEntry[] {
  return [...list].sort((a, b) => receiver_rating(b) - receiver_rating(a) || receiver_snr(b) - receiver_snr(a)
    || (Number(b.users_max ?? 0) - Number(b.users ?? 0)) - (Number(a.users_max ?? 0) - Number(a.users ?? 0)));
}

/** Favourites with `fav` stored: a favourite of the same name goes, the new one ends the list. */
export function with_favourite(list: Favourite[], fav: Favourite): Favourite[] {
  return [...list.filter((f) => f.name !== fav.name), fav];
}

export function limits_text(restriction: string): string {
  return String(restriction ?? '').split(';').map((p) => p.trim()).filter(Boolean).map((p) => {
    const low = p.toLowerCase();
    if (low === 'time limit') return t('sdr.whyTime');
    if (low.includes('password')) return t('sdr.whyPassword');
    if (low.includes('masked')) return t('sdr.whyMasked');
    return p;
  }).join(', ');
}
