// Rules of the QSO entry form that do not need the page: what a save sends,
// how an edited contact fills the form, reports handed over with decodes,
// and the two delayed look-ups of a typed call.
import type { Qso } from '../api';
import { locator_center } from '../geo/locator';
import { band_default_mhz, band_for_mhz, default_rst, new_qso_form, radio_log_modes, read_mhz, type QsoForm, type Settings } from '../tables';

export const INFO_DELAY_MS = 120;
export const LOOKUP_DELAY_MS = 700;

const text_or_null = (v: string) => (v.trim() === '' ? null : v.trim());

export function first_form(settings: Settings, now: Date = new Date()): QsoForm {
  const mode = (radio_log_modes as readonly string[]).includes(settings.last_mode ?? '') ? settings.last_mode! : 'SSB';
  return new_qso_form(settings.last_band || '20m', mode, now);
}

/** Six digits: colons dropped, padded on the right ("1234" is 12:34:00). */
export function pad_time(time: string): string {
  return time.replace(/:/g, '').padEnd(6, '0').slice(0, 6);
}

/** A decode's SNR as a signed report of at least two digits: -7 → "-07", 0 → "+00". */
export function snr_report(snr: number): string {
  const n = Math.round(snr);
  return `${n < 0 ? '-' : '+'}${String(Math.abs(n)).padStart(2, '0')}`;
}

/** Reports still at the old mode's default follow the new mode; typed ones stay. */
export function change_mode(f: QsoForm, mode: string): QsoForm {
  const before = default_rst(f.mode);
  const after = default_rst(mode);
  return {
    ...f,
    mode,
    rst_sent: f.rst_sent === before ? after : f.rst_sent,
    rst_rcvd: f.rst_rcvd === before ? after : f.rst_rcvd,
  };
}

export function change_band(f: QsoForm, band: string): QsoForm {
  const mhz = band_default_mhz[band];
  return { ...f, band, freq: mhz === undefined ? '' : String(mhz) };
}

export function change_freq(f: QsoForm, freq: string): QsoForm {
  const n = read_mhz(freq);
  const band = n !== null && Number.isFinite(n) ? band_for_mhz(n) : null;
  return { ...f, freq, band: band ?? f.band };
}

export type FormProblem = 'badFreq' | 'badGrid' | 'badDate' | 'badTime';

/** Eight digits that name a day of the calendar, 1900 or later ("2024-01-31" reads too). */
export function is_qso_date(text: string): boolean {
  const d = text.replace(/-/g, '');
  if (!/^\d{8}$/.test(d)) return false;
  const y = Number(d.slice(0, 4)), m = Number(d.slice(4, 6)), day = Number(d.slice(6, 8));
  const last = new Date(Date.UTC(y, m, 0)).getUTCDate();
  return y >= 1900 && m >= 1 && m <= 12 && day >= 1 && day <= last;
}

/** Hours and minutes, seconds if given, of a UTC day ("12:34" reads too). */
export function is_qso_time(text: string): boolean {
  const t = text.replace(/:/g, '');
  if (!/^(\d{4}|\d{6})$/.test(t)) return false;
  return Number(t.slice(0, 2)) < 24 && Number(t.slice(2, 4)) < 60 && (t.length === 4 || Number(t.slice(4, 6)) < 60);
}

/**
 * What keeps the form from being logged as typed: a frequency, locator, date
 * or time that does not read. An edited contact's locator as another log
 * wrote it stands until it is changed.
 */
export function form_problems(f: QsoForm, editing: Qso | null = null): FormProblem[] {
  const out: FormProblem[] = [];
  if (Number.isNaN(read_mhz(f.freq))) out.push('badFreq');
  const grid = f.grid.trim();
  const kept = editing !== null && f.grid === String(editing.gridsquare ?? '');
  if (grid !== '' && !kept && !locator_center(grid)) out.push('badGrid');
  if (!is_qso_date(f.date)) out.push('badDate');
  if (!is_qso_time(f.time)) out.push('badTime');
  return out;
}

/** After a save or a clear the station is where it was: band, frequency and mode stay. */
export function next_form(f: QsoForm, now: Date = new Date()): QsoForm {
  const blank = new_qso_form(f.band, f.mode, now);
  return f.freq.trim() === '' || Number.isNaN(read_mhz(f.freq)) ? blank : { ...blank, freq: f.freq };
}

/** The mode as an operator names it: the submode where there is one (FT4, not MFSK). */
export function shown_mode(q: Pick<Qso, 'mode' | 'submode'>): string {
  return String(q.submode || q.mode || '');
}

/** The modes of earlier contacts as the operator names them, each once, sorted. */
export function worked_modes(previous: Pick<Qso, 'mode' | 'submode'>[]): string[] {
  return [...new Set(previous.map(shown_mode).filter(Boolean))].sort();
}

/** A comment that only repeats the contact's NOTES (another log wrote no COMMENT). */
const comment_is_notes = (q: Qso) => typeof q.notes === 'string' && q.notes !== '' && (q.comment ?? '') === q.notes;

export function form_from_qso(q: Qso): QsoForm {
  const s = (v: unknown) => (v === null || v === undefined ? '' : String(v));
  const f: QsoForm = {
    call: s(q.call), band: s(q.band), freq: s(q.freq), mode: shown_mode(q), rst_sent: s(q.rst_sent),
    rst_rcvd: s(q.rst_rcvd), name: s(q.name), qth: s(q.qth), grid: s(q.gridsquare),
    // Notes show as notes: the Comment box holds only a comment of its own.
    comment: comment_is_notes(q) ? '' : s(q.comment),
    date: s(q.qso_date), time: s(q.time_on),
  };
  if (typeof q.notes === 'string') f.notes = q.notes;
  return f;
}

export interface MapTarget {
  call: string;
  lat: number;
  lon: number;
  grid?: string | null;
  region?: string | null;
  country?: string | null;
}

/** The record a save sends, or null while call, band or mode is missing. */
export function qso_from_form(f: QsoForm, settings: Settings, editing: Qso | null, target: MapTarget | null): Qso | null {
  const call = f.call.trim().toUpperCase();
  if (!call || !f.band || !f.mode || form_problems(f, editing).length) return null;
  if (editing) return edited_qso(f, editing);
  const freq = read_mhz(f.freq) ?? NaN;
  const grid = f.grid.trim().toUpperCase();
  const power = settings.my_power ? Number(settings.my_power) : NaN;
  const targetHere = target && target.call.toUpperCase() === call ? target : null;
  return {
    id: null,
    qso_date: f.date.replace(/-/g, ''),
    time_on: pad_time(f.time),
    call,
    band: f.band,
    freq: Number.isFinite(freq) ? freq : null,
    mode: f.mode,
    rst_sent: text_or_null(f.rst_sent),
    rst_rcvd: text_or_null(f.rst_rcvd),
    name: text_or_null(f.name),
    qth: text_or_null(f.qth),
    gridsquare: grid || null,
    comment: text_or_null(f.comment),
    tx_pwr: Number.isFinite(power) ? power : null,
    my_gridsquare: settings.my_grid || null,
    station_callsign: settings.my_call || null,
    country: null,
    cqz: null,
    ituz: null,
    cont: null,
    qsl_sent: null,
    qsl_rcvd: null,
    prop_mode: null,
    lat: targetHere ? targetHere.lat : null,
    lon: targetHere ? targetHere.lon : null,
  };
}

/**
 * An edit sends the contact as it is stored with exactly the fields the
 * operator changed: a field that still reads as the form showed it keeps its
 * stored value (submode, power, the own call and locator of the day, a
 * comment of several lines, a time of four digits).
 */
function edited_qso(f: QsoForm, q: Qso): Qso {
  const was = form_from_qso(q);
  const changed = (k: keyof QsoForm) => f[k] !== was[k];
  const out: Qso = { ...q };
  if (changed('call')) {
    // Another station: its country, zones and place come from the core afresh.
    Object.assign(out, { call: f.call.trim().toUpperCase(), country: null, cqz: null, ituz: null, cont: null, lat: null, lon: null });
  }
  if (changed('grid')) {
    // A changed locator moves the station; the core places it from the new one.
    Object.assign(out, { gridsquare: f.grid.trim().toUpperCase() || null, lat: null, lon: null });
  }
  if (changed('band')) out.band = f.band;
  if (changed('freq')) {
    const freq = read_mhz(f.freq) ?? NaN;
    out.freq = Number.isFinite(freq) ? freq : null;
  }
  // A new mode leaves the old one's submode behind.
  if (changed('mode')) Object.assign(out, { mode: f.mode, submode: null });
  for (const k of ['rst_sent', 'rst_rcvd', 'name', 'qth', 'comment'] as const) if (changed(k)) out[k] = text_or_null(f[k]);
  if (f.notes !== undefined && changed('notes')) {
    out.notes = text_or_null(f.notes);
    // A comment that read from the notes keeps reading from them.
    if (comment_is_notes(q) && !changed('comment')) out.comment = out.notes;
  }
  if (changed('date')) out.qso_date = f.date.replace(/-/g, '');
  if (changed('time')) out.time_on = pad_time(f.time);
  return out;
}

export type SelfFilled = Partial<Record<'name' | 'qth' | 'grid', string>>;

/** A new call empties what the form filled in itself and nobody changed since. */
export function drop_self_filled(f: QsoForm, filled: SelfFilled): QsoForm {
  const out = { ...f };
  for (const k of ['name', 'qth', 'grid'] as const) if (filled[k] && out[k] === filled[k]) out[k] = '';
  return out;
}

/** Merges a directory answer: typed values win; remembers what it filled. */
export function merge_lookup(f: QsoForm, answer: Record<string, any>): { form: QsoForm; filled: SelfFilled } {
  const form = {
    ...f,
    name: f.name || String(answer.name ?? ''),
    qth: f.qth || String(answer.qth ?? ''),
    grid: f.grid || String(answer.gridsquare ?? '').toUpperCase(),
  };
  const filled: SelfFilled = {};
  for (const k of ['name', 'qth', 'grid'] as const) if (!f[k] && form[k]) filled[k] = form[k];
  return { form, filled };
}

/** Self-filled values the form still shows as they were filled. */
export function still_filled(f: QsoForm, filled: SelfFilled): SelfFilled {
  const out: SelfFilled = {};
  for (const k of ['name', 'qth', 'grid'] as const) if (filled[k] && f[k] === filled[k]) out[k] = filled[k];
  return out;
}

/**
 * A call worked before: its newest name and QTH from the log go into the
 * empty fields, remembered as self-filled. The same form comes back when
 * nothing was filled.
 */
export function fill_from_previous(f: QsoForm, previous: unknown): { form: QsoForm; filled: SelfFilled } {
  const rows = Array.isArray(previous) ? (previous as Record<string, unknown>[]) : [];
  const newest = (k: 'name' | 'qth') => {
    const hit = rows.find((r) => typeof r[k] === 'string' && String(r[k]).trim() !== '');
    return hit ? String(hit[k]).trim() : '';
  };
  const filled: SelfFilled = {};
  for (const k of ['name', 'qth'] as const) {
    const v = f[k] ? '' : newest(k);
    if (v) filled[k] = v;
  }
  return Object.keys(filled).length ? { form: { ...f, ...filled }, filled } : { form: f, filled };
}

export interface Delays {
  info(call: string): void;
  lookup(call: string): void;
}

/**
 * The two timers behind the call field: country information 120 ms after the
 * last keystroke, the directory 700 ms after it. Each keystroke restarts both.
 */
export class CallTimers {
  private infoTimer: ReturnType<typeof setTimeout> | null = null;
  private lookupTimer: ReturnType<typeof setTimeout> | null = null;
  constructor(private readonly run: Delays) {}

  typed(call: string): void {
    this.cancel();
    this.infoTimer = setTimeout(() => {
      this.infoTimer = null;
      this.run.info(call);
    }, INFO_DELAY_MS);
    this.lookupTimer = setTimeout(() => {
      this.lookupTimer = null;
      this.run.lookup(call);
    }, LOOKUP_DELAY_MS);
  }

  cancel(): void {
    if (this.infoTimer) clearTimeout(this.infoTimer);
    if (this.lookupTimer) clearTimeout(this.lookupTimer);
    this.infoTimer = this.lookupTimer = null;
  }
}

/**
 * Answers that arrive after the field moved on are dropped: each request
 * takes a ticket and only the newest ticket for the field's call counts.
 */
export class Latest {
  private seq = 0;
  take(): number {
    return ++this.seq;
  }
  fresh(ticket: number): boolean {
    return ticket === this.seq;
  }
}

export const norm_call = (s: string) => s.trim().toUpperCase();

export function fmt_date(d: string): string {
  return d.length >= 8 ? `${d.slice(0, 4)}-${d.slice(4, 6)}-${d.slice(6, 8)}` : d;
}

export function fmt_time(t: string): string {
  return t.length >= 4 ? `${t.slice(0, 2)}:${t.slice(2, 4)}` : t;
}
