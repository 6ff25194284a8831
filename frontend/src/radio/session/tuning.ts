// Pure rules of the Radio tab: bands, modes, passbands, dials, the frequency
// entry and the limits a receiver can tune.
import { t } from '../../i18n';
import { ft8_dials_hf, mode_dials, mode_passbands, type Passband } from '../../tables';

type Rec = Record<string, any>;

/** Name, lower and upper edge in kHz. */
export const radio_bands: [string, number, number][] = [
  ['160m', 1810, 2000], ['80m', 3500, 3800], ['60m', 5351, 5367], ['40m', 7000, 7200], ['30m', 10100, 10150],
  ['20m', 14000, 14350], ['17m', 18068, 18168], ['15m', 21000, 21450], ['12m', 24890, 24990],
  ['10m', 28000, 29700], ['6m', 50000, 54000], ['4m', 70000, 70500], ['2m', 144000, 146000],
  ['70cm', 430000, 440000], ['23cm', 1240000, 1300000], ['QO-100', 10489500, 10490000],
];

export const service_bands: [string, number, number][] = [
  ['mw', 526, 1606], ['cb', 26965, 27405], ['air', 118000, 137000], ['marine', 156000, 162500],
  ['satcom', 243000, 270000], ['adsb', 1089000, 1091000],
];

export const mode_rows: string[][] = [
  ['AM', 'USB', 'LSB', 'FM', 'CW'],
  ['FT8', 'FT4', 'WSPR', 'RTTY', 'PSK31', 'SSTV', 'MSK144', 'APRS', 'WEFAX'],
];

export const tuning_steps = [0.001, 0.005, 0.01, 0.1, 1, 10];

export function band_of(khz: number): string | null {
  for (const [name, lo, hi] of radio_bands) if (khz >= lo - 50 && khz <= hi + 50) return name;
  return null;
}

export function band_edges(name: string): [number, number] | null {
  const row = radio_bands.find((b) => b[0] === name);
  return row ? [row[1], row[2]] : null;
}

export function is_mode(name: unknown): name is string {
  return typeof name === 'string' && Object.prototype.hasOwnProperty.call(mode_passbands, name);
}

export function passband_for(mode: string, khz: number): Passband {
  if (mode === 'SSTV' && khz < 10000) return { lo: -3000, hi: -200, demod: 'lsb' };
  return mode_passbands[mode] ?? mode_passbands.USB;
}

/** The demodulator sent to the core: "sam" for AM with synchronous AM on. */
export function demod_for(mode: string, khz: number, sam: boolean): string {
  return mode === 'AM' && sam ? 'sam' : passband_for(mode, khz).demod;
}

const VHF = new Set(['6m', '4m', '2m', '70cm', '23cm']);

export function allowed_modes(khz: number): Set<string> {
  const b = band_of(khz);
  const hf = b !== null && !VHF.has(b);
  const on = (...bands: string[]) => hf || (b !== null && bands.includes(b));
  const out = new Set(['AM', 'USB', 'LSB', 'CW']);
  if (khz >= 29000) out.add('FM');
  if (on('6m', '2m', '70cm')) out.add('FT8');
  if (on('6m')) ['FT4', 'RTTY', 'PSK31'].forEach((m) => out.add(m));
  if (on('6m', '2m')) out.add('WSPR');
  if (on('2m')) out.add('SSTV');
  if (b === '6m' || b === '2m' || b === '70cm') out.add('MSK144');
  if (b === '2m' || b === '70cm') out.add('APRS');
  if (khz < 30000) out.add('WEFAX');
  return out;
}

/** Where each mode that `allowed_modes` limits is used: the amateur HF bands, other bands, or a frequency limit. */
export const mode_places: Record<string, { hf?: boolean; bands?: string[]; from_khz?: number; below_khz?: number }> = {
  FM: { from_khz: 29000 },
  FT8: { hf: true, bands: ['6m', '2m', '70cm'] },
  FT4: { hf: true, bands: ['6m'] },
  RTTY: { hf: true, bands: ['6m'] },
  PSK31: { hf: true, bands: ['6m'] },
  WSPR: { hf: true, bands: ['6m', '2m'] },
  SSTV: { hf: true, bands: ['2m'] },
  MSK144: { bands: ['6m', '2m', '70cm'] },
  APRS: { bands: ['2m', '70cm'] },
  WEFAX: { below_khz: 30000 },
};

const DECODERS: Record<string, string> = {
  SSTV: 'sstv', RTTY: 'rtty', PSK31: 'psk31', WSPR: 'wspr', MSK144: 'msk144', APRS: 'aprs', WEFAX: 'fax',
};

export function decoder_for_mode(mode: string): string {
  return DECODERS[mode] ?? 'off';
}

export const is_ft = (mode: string) => mode === 'FT8' || mode === 'FT4';

export function step_label(step: number): string {
  return step < 1 ? `${Math.round(step * 1000)} ${t('units.hz')}` : `${step} ${t('units.khz')}`;
}

const PRESET_MODES = new Set(['FT8', 'FT4', 'WSPR', 'RTTY', 'PSK31', 'SSTV', 'MSK144', 'APRS', 'WEFAX']);

export function preset_dial(mode: string, khz: number): number | null {
  if (!PRESET_MODES.has(mode)) return null;
  const dials = mode_dials[mode] ?? [];
  if (mode === 'WEFAX') {
    let best: number | null = null;
    for (const [, f] of dials) if (best === null || Math.abs(f - khz) < Math.abs(best - khz)) best = f;
    return best;
  }
  const band = band_of(khz);
  const hit = band ? dials.find(([b]) => b === band) : undefined;
  return hit ? hit[1] : null;
}

/** The mode's dial on a band, if the table has one. */
export function mode_dial_on(mode: string, band: string): number | null {
  const hit = (mode_dials[mode] ?? []).find(([b]) => b === band);
  return hit ? hit[1] : null;
}

export function ft8_dial_near(khz: number): number {
  const band = band_of(khz);
  const hit = band ? ft8_dials_hf.find(([b]) => b === band) : undefined;
  return hit ? hit[1] : 14074;
}

export function format_dial(khz: number): string {
  const hz = Math.round(khz * 1000);
  const mhz = Math.floor(hz / 1e6);
  const rest = ((hz - mhz * 1e6) / 1000).toFixed(3).padStart(7, '0');
  return `${mhz}.${rest}`;
}

/** The frequency entry's text in kHz; null when it does not read. Below 1000 counts as MHz. */
export function read_dial_entry(text: string): number | null {
  let t = text.replace(/\s+/g, '').replace(/,/g, '.');
  const first = t.indexOf('.');
  if (first >= 0) t = t.slice(0, first + 1) + t.slice(first + 1).replace(/\./g, '');
  if (!/^(\d+\.?\d*|\.\d+)$/.test(t)) return null;
  const v = Number(t);
  if (!Number.isFinite(v) || v <= 0) return null;
  return v < 1000 ? v * 1000 : v;
}

/** Receiver bands text ("lo-hi,lo-hi" in Hz) as kHz ranges; unreadable parts are skipped. */
export function parse_bands(text: string | undefined | null): [number, number][] {
  const out: [number, number][] = [];
  for (const part of String(text ?? '').split(',')) {
    const nums = part.trim().split('-');
    if (nums.length < 2) continue;
    const lo = Number(nums[0]);
    const hi = Number(nums[1]);
    if (nums[0].trim() === '' || nums[1].trim() === '' || !Number.isFinite(lo) || !Number.isFinite(hi)) continue;
    out.push([lo / 1000, hi / 1000]);
  }
  return out;
}

export function bands_cover(text: string | undefined | null, khz: number): boolean {
  return parse_bands(text).some(([lo, hi]) => lo <= khz && khz <= hi);
}

function status_ranges(status: Rec | null | undefined): [number, number][] {
  const r = status?.ranges_khz;
  if (!Array.isArray(r)) return [];
  return r
    .filter((x) => Array.isArray(x) && Number.isFinite(Number(x[0])) && Number.isFinite(Number(x[1])))
    .map((x) => [Number(x[0]), Number(x[1])] as [number, number]);
}

export function status_max_khz(status: Rec | null | undefined): number {
  const m = Number(status?.max_freq_khz);
  return status && Number.isFinite(m) && m > 0 ? m : 30000;
}

/** Where a wanted frequency lands on this receiver: rounded to 1 Hz and clamped to what it can tune. */
export function clamp_dial(khz: number, status: Rec | null | undefined, bands: string): number {
  const ranges = status_ranges(status);
  const mine = parse_bands(bands);
  let upper = Math.max(status_max_khz(status), ...ranges.map((r) => r[1]));
  if (bands_cover(bands, khz)) upper = Math.max(upper, khz);
  const lows = [...mine.map((r) => r[0]), ...ranges.map((r) => r[0])];
  const lower = lows.length ? Math.min(...lows) : 0;
  const f = Math.round(khz * 1000) / 1000;
  return Math.min(Math.max(f, lower), upper);
}

/** Whether the band button is usable on this receiver. */
export function band_enabled(band: string, status: Rec | null | undefined, bands: string): boolean {
  const edges = band_edges(band);
  if (!edges) return false;
  const overlaps = ([lo, hi]: [number, number]) => lo <= edges[1] && hi >= edges[0];
  const mine = parse_bands(bands);
  const ranges = status_ranges(status);
  if (mine.length) return mine.some(overlaps) || ranges.some(overlaps);
  if (ranges.length) return ranges.some(overlaps);
  return edges[0] <= (status?.running ? status_max_khz(status) : 30000);
}

/** Where `choose_band` tunes when nothing is remembered for the band. */
export function band_target(band: string, mode: string, status: Rec | null | undefined): { mode: string; khz: number } {
  const edges = band_edges(band)!;
  let m = mode;
  if (edges[0] >= 50000 && mode_dial_on(mode, band) === null) m = band === 'QO-100' ? 'USB' : 'FM';
  let target = mode_dial_on(m, band) ?? (band === 'QO-100' ? 10489750 : (edges[0] + edges[1]) / 2);
  const over = status_ranges(status).filter(([lo, hi]) => lo <= edges[1] && hi >= edges[0]);
  if (over.length && !over.some(([lo, hi]) => lo <= target && target <= hi)) {
    const [lo, hi] = over[0];
    target = Math.round((Math.max(lo, edges[0]) + Math.min(hi, edges[1])) / 2);
  }
  return { mode: m, khz: target };
}

/** The mode name a tune request asks for. */
export function request_mode(mode: unknown, khz: number): string {
  const m = String(mode ?? 'FT8').toUpperCase() || 'FT8';
  if (m === 'SSB') return khz < 10000 ? 'LSB' : 'USB';
  return is_mode(m) ? m : 'FT8';
}

export const is_own_source = (v: string) => v === 'rig:' || v === 'sdr:' || v === 'air:';

/** A web receiver's address: host, port and, for OpenWebRX, the url. */
export function parse_web_source(text: string): { host: string; port: number; url: string } | null {
  const src = text.trim();
  // The whole text is the address: a host name of letters, digits, dots and
  // hyphens, a port, then only a path. "not a host!!" names no receiver.
  const m = /^([\p{L}\p{N}.-]+)(?::(\d{1,5}))?(?:\/\S*)?$/u.exec(src.replace(/^https?:\/\//i, ''));
  if (!m || !m[1] || (m[2] && (Number(m[2]) < 1 || Number(m[2]) > 65535))) return null;
  const url = src.includes('://') ? src : '';
  const port = m[2] ? Number(m[2]) : /^https/i.test(src) ? 443 : url ? 80 : 8073;
  return { host: m[1], port, url };
}

/** The host of a receiver address, for comparisons. */
export function host_key(text: string): string {
  return String(text ?? '').trim().replace(/^https?:\/\//i, '').replace(/\/+$/, '').toLowerCase();
}

/** A rig demodulator as one of the tab's mode names. */
export function rig_demod_mode(demod: string): string {
  return ({ lsb: 'LSB', am: 'AM', nbfm: 'FM', cw: 'CW' } as Record<string, string>)[demod] ?? 'USB';
}
