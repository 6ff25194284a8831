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

export type FormProblem = 'badFreq' | 'badGrid';

/** What keeps the form from being logged as typed: a frequency or a locator that does not read. */
export function form_problems(f: QsoForm): FormProblem[] {
  const out: FormProblem[] = [];
  if (Number.isNaN(read_mhz(f.freq))) out.push('badFreq');
  const grid = f.grid.trim();
  if (grid !== '' && !locator_center(grid)) out.push('badGrid');
  return out;
}

/** After a save or a clear the station is where it was: band, frequency and mode stay. */
export function next_form(f: QsoForm, now: Date = new Date()): QsoForm {
  const blank = new_qso_form(f.band, f.mode, now);
  return f.freq.trim() === '' || Number.isNaN(read_mhz(f.freq)) ? blank : { ...blank, freq: f.freq };
}

export function form_from_qso(q: Qso): QsoForm {
  const s = (v: unknown) => (v === null || v === undefined ? '' : String(v));
  return {
    call: s(q.call), band: s(q.band), freq: s(q.freq), mode: s(q.mode), rst_sent: s(q.rst_sent),
    rst_rcvd: s(q.rst_rcvd), name: s(q.name), qth: s(q.qth), grid: s(q.gridsquare), comment: s(q.comment),
    date: s(q.qso_date), time: s(q.time_on),
  };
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
  if (!call || !f.band || !f.mode || form_problems(f).length) return null;
  const freq = read_mhz(f.freq) ?? NaN;
  const grid = f.grid.trim().toUpperCase();
  const power = settings.my_power ? Number(settings.my_power) : NaN;
  const keep = <K extends keyof Qso>(k: K) => (editing ? (editing[k] ?? null) : null);
  // A changed call belongs to another station: its country, zones and place
  // must come from the core afresh, not from the old contact.
  const sameStation = editing ? String(editing.call ?? '').toUpperCase() === call : false;
  // A changed locator moves the station; the core places it from the new one.
  const sameGrid = editing ? String(editing.gridsquare ?? '').toUpperCase() === grid : false;
  const fresh = editing !== null && !sameStation;
  const targetHere = target && target.call.toUpperCase() === call ? target : null;
  let lat: number | null = null;
  let lon: number | null = null;
  if (editing && sameStation && sameGrid && editing.lat !== null && editing.lat !== undefined) {
    lat = editing.lat ?? null;
    lon = editing.lon ?? null;
  } else if (!editing && targetHere) {
    lat = targetHere.lat;
    lon = targetHere.lon;
  }
  return {
    id: editing?.id ?? null,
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
    country: fresh ? null : keep('country'),
    cqz: fresh ? null : keep('cqz'),
    ituz: fresh ? null : keep('ituz'),
    cont: fresh ? null : keep('cont'),
    qsl_sent: keep('qsl_sent'),
    qsl_rcvd: keep('qsl_rcvd'),
    prop_mode: keep('prop_mode'),
    lat,
    lon,
  };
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
