// What the DX tab makes of the site's shared spots: filter choices, the rows
// shown, their texts, and the tune request a click hands to the radio.
import { wanted_reasons, type WantedReason, type Worked } from '../alerts';
import { mode_dials } from '../tables';

type Rec = Record<string, any>;

export const CONT_ORDER = ['EU', 'AS', 'NA', 'SA', 'AF', 'OC', 'AN'];
export const FRESH_MS = 5000;
export const MAX_ROWS = 500;

const lead = (band: string) => {
  const m = /^\d+(\.\d+)?/.exec(band);
  return m ? Number(m[0]) : 0;
};

/** Distinct bands by the number they start with, largest first ("160m" before "80m", "70cm" before "2m"). */
export function dx_bands(rows: Rec[]): string[] {
  return [...new Set(rows.map((r) => String(r.band ?? '')).filter(Boolean))].sort((a, b) => lead(b) - lead(a) || a.localeCompare(b));
}

export function dx_modes(rows: Rec[]): string[] {
  return [...new Set(rows.map((r) => String(r.mode ?? '')).filter(Boolean))].sort();
}

export function dx_conts(rows: Rec[], key: 'cont' | 'spotter_cont'): string[] {
  const seen = new Set(rows.map((r) => String(r[key] ?? '')));
  return CONT_ORDER.filter((c) => seen.has(c));
}

export function dx_countries(rows: Rec[]): string[] {
  return [...new Set(rows.map((r) => String(r.entity ?? '')).filter(Boolean))].sort();
}

export interface DxFilter {
  band: string;
  mode: string;
  cont: string;
  entity: string;
  spotterCont: string;
  hours: number;
  wantedOnly: boolean;
}

export const no_filter = (hours = 24): DxFilter => ({ band: '', mode: '', cont: '', entity: '', spotterCont: '', hours, wantedOnly: false });

export interface DxRow {
  row: Rec;
  reasons: WantedReason[];
}

export function dx_rows(rows: Rec[], f: DxFilter, settings: Rec, worked: Worked, nowMs: number): DxRow[] {
  const from = nowMs / 1000 - f.hours * 3600;
  const out: DxRow[] = [];
  for (const row of rows) {
    if (Number(row.ts) < from) continue;
    if (f.band && row.band !== f.band) continue;
    if (f.mode && row.mode !== f.mode) continue;
    if (f.cont && row.cont !== f.cont) continue;
    if (f.entity && row.entity !== f.entity) continue;
    if (f.spotterCont && row.spotter_cont !== f.spotterCont) continue;
    const reasons = wanted_reasons({ entity: row.entity || null, grid: row.grid || null, cont: row.cont || null }, settings, worked);
    if (f.wantedOnly && !reasons.length) continue;
    out.push({ row, reasons });
    if (out.length >= MAX_ROWS) break;
  }
  return out;
}

/** The receiver column: own radio, or the receiver's name with its place when the name does not hold it. */
export function receiver_text(row: Rec, ownRig: string): string {
  if (row.receiver === 'rig') return ownRig;
  const name = String(row.rx_name || row.receiver || '');
  const loc = String(row.rx_loc ?? '');
  return loc && !name.includes(loc) ? `${name}, ${loc}` : name;
}

export function age_text(tsSec: number, nowMs: number): string {
  const s = Math.max(0, Math.floor(nowMs / 1000 - tsSec));
  if (s < 60) return `${s} s`;
  if (s < 3600) return `${Math.floor(s / 60)} min`;
  return `${Math.floor(s / 3600)} h`;
}

export const snr_text = (snr: unknown) => (Number(snr) > 0 ? `+${Number(snr)}` : String(snr ?? ''));

/** A digital-mode spot within 3 kHz above its band's dial tunes the dial with the offset; anything else tunes the spot. */
export function dx_tune(row: Rec): { dial_khz: number; df: number | null; call: string; mode: string; rx?: string; near?: { lat: number; lon: number } } {
  const dial = (mode_dials[String(row.mode ?? '').toUpperCase()] ?? []).find(([b]) => b === row.band)?.[1];
  const khz = Number(row.khz);
  const df = dial !== undefined ? Math.round((khz - dial) * 1000) : null;
  const inPass = df !== null && df >= 0 && df <= 3000;
  const req: ReturnType<typeof dx_tune> = {
    dial_khz: inPass ? dial! : khz, df: inPass ? df : null, call: String(row.call ?? ''), mode: String(row.mode ?? ''),
  };
  if (row.receiver && row.receiver !== 'rig') req.rx = String(row.receiver);
  const known = (v: unknown) => v !== null && v !== undefined && v !== '' && Number.isFinite(Number(v));
  if (known(row.rx_lat) && known(row.rx_lon)) req.near = { lat: Number(row.rx_lat), lon: Number(row.rx_lon) };
  return req;
}

/** When the newest highlight ends (ms), or null when none is still running. */
export function fresh_until(rows: Rec[], nowMs: number): number | null {
  let newest = 0;
  for (const r of rows) newest = Math.max(newest, Number(r.seen) || 0);
  const end = newest + FRESH_MS;
  return newest > 0 && end > nowMs ? end : null;
}

export const is_fresh = (row: Rec, nowMs: number) => Number(row.seen) > 0 && nowMs - Number(row.seen) < FRESH_MS;
