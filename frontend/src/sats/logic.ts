// The Satellites tab's rules: the list, search, Doppler, passes, reminders,
// which receivers tune a downlink and in which mode to listen.
import type { PassReminder } from './reminders';

type Rec = Record<string, any>;

export const C_KMS = 299792.458;
export const DEFAULT_SAT = 25544;
export const MAX_LIST = 500;
export const sat_groups = ['all', 'amateur', 'stations', 'weather', 'starlink'] as const;
export type SatGroup = (typeof sat_groups)[number];
export const read_group = (v: string | undefined): SatGroup => ((sat_groups as readonly string[]).includes(v ?? '') ? v as SatGroup : 'all');

export interface Pass {
  norad: number;
  aos: number;
  los: number;
  max_time: number;
  max_el: number;
  aos_az: number;
  max_az: number;
  los_az: number;
}

export interface Transmitter {
  norad_cat_id: number;
  description: string;
  type: string;
  mode: string | null;
  uplink_mode: string | null;
  downlink_low: number | null;
  downlink_high: number | null;
  uplink_low: number | null;
  uplink_high: number | null;
  invert: boolean;
  baud: number | null;
  service: string;
}

const ALIASES: [RegExp, string][] = [
  [/^ISS \(ZARYA\)/, 'мкс заря международная космическая станция'],
  [/^ISS \(NAUKA\)/, 'мкс наука'],
  [/^POISK/, 'мкс поиск'],
  [/^CSS \(/, 'тяньгун китайская станция'],
  [/^PROGRESS/, 'прогресс грузовой'],
  [/^(SHENZHOU|SZ-)/, 'шэньчжоу'],
  [/^TIANZHOU/, 'тяньчжоу'],
  [/^METEOR/, 'метеор'],
  [/^ELEKTRO/, 'электро'],
  [/^ARKTIKA/, 'арктика'],
  [/^STARLINK/, 'старлинк'],
  [/^OSCAR 7/, 'оскар'],
  [/^ES'HAIL/, 'qo-100 катар'],
  [/^GREENCUBE/, 'io-117'],
  [/^RS-44/, 'досааф'],
];

/** Russian words a satellite can be found by. */
export function sat_search_aliases(name: string): string {
  const up = name.toUpperCase();
  return ALIASES.filter(([re]) => re.test(up)).map(([, w]) => w).join(' ');
}

const elev = (s: Rec) => (typeof s.el === 'number' && s.el > 0 ? s.el : -1);

/** The satellites of the list: group or search, then up first by elevation, then by next AOS, then by name. */
export function sat_list(sats: Rec[], group: SatGroup, search: string): Rec[] {
  const q = search.trim().toLowerCase();
  const picked = q
    ? sats.filter((s) => String(s.name).toLowerCase().includes(q) || String(s.norad).includes(q) || sat_search_aliases(String(s.name)).includes(q))
    : group === 'all' || group === 'starlink'
      ? sats
      : sats.filter((s) => (Array.isArray(s.groups) ? s.groups : [s.group]).includes(group));
  const aos = (s: Rec) => (s.next_pass ? Number(s.next_pass.aos) : Infinity);
  return [...picked].sort((a, b) => elev(b) - elev(a) || aos(a) - aos(b) || String(a.name).localeCompare(String(b.name)));
}

export const doppler_factor = (rangeRate: number) => 1 - rangeRate / C_KMS;

/** "+23.3 ppm" while approaching, "−…" while receding. */
export function doppler_ppm_text(rangeRate: number | null | undefined): string {
  if (rangeRate === null || rangeRate === undefined) return '';
  return `${rangeRate > 0 ? '−' : '+'}${Math.abs((rangeRate / C_KMS) * 1e6).toFixed(1)} ppm`;
}

/** The frequency to tune in Hz: Doppler-corrected while the satellite is up and its range rate is known. */
export function listen_hz(downHz: number, sat: Rec | null): number {
  const up = sat && typeof sat.el === 'number' && sat.el > 0 && typeof sat.range_rate === 'number';
  return up ? downHz * doppler_factor(sat!.range_rate) : downHz;
}

/** The dial in kHz, rounded to 100 Hz. */
export const listen_khz = (hz: number) => Math.round(hz / 100) / 10;

export function pass_length(aos: number, los: number): string {
  const s = Math.round(los - aos);
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

/** The first pass whose LOS is still ahead (one in progress counts). */
export function coming_pass(passes: Pass[], nowSec: number): Pass | null {
  return passes.find((p) => p.los > nowSec) ?? null;
}

export function listen_mode(tx: Pick<Transmitter, 'description' | 'mode'>): string {
  const m = String(tx.mode ?? '').toUpperCase();
  const t = `${tx.description ?? ''} ${tx.mode ?? ''}`.toUpperCase();
  if (t.includes('APRS')) return 'APRS';
  if (t.includes('SSTV')) return 'SSTV';
  if (m.startsWith('FM') || m === 'NFM' || m.startsWith('AFSK') || t.includes('VOICE') || t.includes('REPEATER')) return 'FM';
  if (m === 'LSB') return 'LSB';
  if (m === 'CW') return 'CW';
  if (m === 'AM') return 'AM';
  return 'USB';
}

const HAM_MHZ: [number, number][] = [[28, 29.7], [50, 54], [144, 146], [430, 440], [1240, 1300], [2400, 2450], [10450, 10500]];

export function is_amateur(tx: Transmitter): boolean {
  const f = tx.downlink_low === null ? NaN : tx.downlink_low / 1e6;
  return HAM_MHZ.some(([a, b]) => f >= a && f <= b) || /amateur/i.test(tx.service ?? '');
}

export function sort_transmitters(list: Transmitter[]): Transmitter[] {
  return [...list].sort((a, b) => Number(is_amateur(b)) - Number(is_amateur(a)) || (a.downlink_low ?? Infinity) - (b.downlink_low ?? Infinity));
}

/** Whether a directory receiver tunes hz. */
export function receivers_cover(receivers: Rec[], hz: number): boolean {
  const khz = hz / 1000;
  return receivers.some((r) => {
    let bands = r.bands;
    if (r.kind === 'owrx' && !r.bands_exact) bands = r.bands_live;
    if (!bands) return false;
    return String(bands).split(',').some((part) => {
      const m = /^\s*(\d+)\s*-\s*(\d+)/.exec(part);
      return m !== null && Number(m[1]) / 1000 <= khz && khz <= Number(m[2]) / 1000;
    });
  });
}

/** "in 1 h 5 min" or "in 12 min" from a moment to another, never below zero. */
export function time_until(atSec: number, nowSec: number): { h: number; m: number } {
  const mins = Math.round(Math.max(0, atSec - nowSec) / 60);
  return { h: Math.floor(mins / 60), m: mins % 60 };
}

/** "today", "tomorrow", "yesterday", else the local day and month. */
export function day_word(atSec: number, nowMs: number): { key: 'today' | 'tomorrow' | 'yesterday' | null; date: string } {
  const a = new Date(atSec * 1000);
  const n = new Date(nowMs);
  const day = (d: Date) => Date.UTC(d.getFullYear(), d.getMonth(), d.getDate()) / 86_400_000;
  const diff = day(a) - day(n);
  const date = `${String(a.getDate()).padStart(2, '0')}.${String(a.getMonth() + 1).padStart(2, '0')}`;
  return { key: diff === 0 ? 'today' : diff === 1 ? 'tomorrow' : diff === -1 ? 'yesterday' : null, date };
}

/** The bell of a pass: adds a reminder, or removes the one of the same satellite and AOS. */
export function toggle_reminder(list: PassReminder[], sat: { norad: number; name: string }, p: Pass): { list: PassReminder[]; added: boolean } {
  const same = (r: PassReminder) => r.norad === sat.norad && Math.round(r.aos) === Math.round(p.aos);
  if (list.some(same)) return { list: list.filter((r) => !same(r)), added: false };
  return { list: [...list, { norad: sat.norad, name: sat.name, aos: p.aos, los: p.los, max_el: p.max_el, before: 10 }], added: true };
}

export const has_reminder = (list: PassReminder[], norad: number, aos: number) =>
  list.some((r) => r.norad === norad && Math.round(r.aos) === Math.round(aos));

/** The satellites the map draws: the list, or only the chosen one when it is listed. */
export function map_sats(list: Rec[], chosen: number | null, onlyChosen: boolean): Rec[] {
  return onlyChosen ? list.filter((s) => s.norad === chosen) : list;
}

/** The up state of the chosen satellite from picture to picture: a chime plays on every change. */
export function chime_step(prev: { norad: number; up: boolean } | null, sat: Rec | null): { next: { norad: number; up: boolean } | null; chime: 'rise' | 'set' | null } {
  if (!sat) return { next: null, chime: null };
  const up = typeof sat.el === 'number' && sat.el > 0;
  const next = { norad: Number(sat.norad), up };
  if (!prev || prev.norad !== next.norad || prev.up === up) return { next, chime: null };
  return { next, chime: up ? 'rise' : 'set' };
}
