// Band, mode and rig tables shared by the entry form, the Radio tab, the DX
// tab, the map and the logbook.

export const band_list = [
  '160m', '80m', '60m', '40m', '30m', '20m', '17m', '15m', '12m', '10m',
  '6m', '4m', '2m', '70cm', '23cm', '13cm', '3cm',
] as const;

export const mode_list = [
  'SSB', 'CW', 'FT8', 'FT4', 'RTTY', 'PSK31', 'FM', 'AM', 'DIGI', 'JS8', 'SSTV', 'MSK144', 'Q65', 'JT65',
] as const;

export const band_default_mhz: Record<string, number> = {
  '160m': 1.84, '80m': 3.65, '60m': 5.357, '40m': 7.1, '30m': 10.12, '20m': 14.2, '17m': 18.1,
  '15m': 21.2, '12m': 24.93, '10m': 28.4, '6m': 50.15, '4m': 70.2, '2m': 144.3, '70cm': 432.2,
  '23cm': 1296.2, '13cm': 2400.2, '3cm': 10489.7,
};

// Inclusive edges; 9cm and 6cm exist here but not in band_list.
const band_ranges: [number, number, string][] = [
  [1.8, 2, '160m'], [3.5, 4, '80m'], [5.06, 5.45, '60m'], [7, 7.3, '40m'], [10.1, 10.15, '30m'],
  [14, 14.35, '20m'], [18.068, 18.168, '17m'], [21, 21.45, '15m'], [24.89, 24.99, '12m'],
  [28, 29.7, '10m'], [50, 54, '6m'], [70, 71, '4m'], [144, 148, '2m'], [420, 450, '70cm'],
  [1240, 1300, '23cm'], [2300, 2450, '13cm'], [3300, 3500, '9cm'], [5650, 5925, '6cm'],
  [10000, 10500, '3cm'],
];

// Every band the core names, longest wavelength first.
const band_order = [
  '2190m', '630m', '160m', '80m', '60m', '40m', '30m', '20m', '17m', '15m', '12m', '10m', '6m', '4m', '2m',
  '1.25m', '70cm', '33cm', '23cm', '13cm', '9cm', '6cm', '3cm',
];

/** Bands in the order of the band table; names it does not know go last, in text order. */
export function sort_bands(bands: readonly string[]): string[] {
  const rank = (b: string) => {
    const i = band_order.indexOf(b.toLowerCase());
    return i < 0 ? band_order.length : i;
  };
  return [...bands].sort((a, b) => rank(a) - rank(b) || (a < b ? -1 : a > b ? 1 : 0));
}

/** A typed frequency in MHz ("7.155", also "7,155"); null when empty, NaN when it does not read. */
export function read_mhz(text: string): number | null {
  const t = text.trim();
  if (t === '') return null;
  const v = /^[+]?(\d+([.,]\d*)?|[.,]\d+)$/.test(t) ? Number(t.replace(',', '.')) : NaN;
  return Number.isFinite(v) && v > 0 ? v : NaN;
}

export function band_for_mhz(mhz: number): string | null {
  for (const [lo, hi, name] of band_ranges) if (mhz >= lo && mhz <= hi) return name;
  return null;
}

export function default_rst(mode: string): string {
  const m = mode.toUpperCase();
  if (m === 'CW' || m === 'RTTY' || m === 'PSK31') return '599';
  if (['FT8', 'FT4', 'JS8', 'MSK144', 'Q65', 'JT65'].includes(m)) return '-10';
  return '59';
}

export const ft8_dials_hf: [string, number][] = [
  ['160m', 1840], ['80m', 3573], ['60m', 5357], ['40m', 7074], ['30m', 10136], ['20m', 14074],
  ['17m', 18100], ['15m', 21074], ['12m', 24915], ['10m', 28074], ['6m', 50313],
];

export interface Passband {
  lo: number;
  hi: number;
  demod: string;
}

const digital_pb: Passband = { lo: 200, hi: 3000, demod: 'usb' };

export const mode_passbands: Record<string, Passband> = {
  AM: { lo: -4000, hi: 4000, demod: 'am' },
  USB: { lo: 200, hi: 3000, demod: 'usb' },
  LSB: { lo: -3000, hi: -200, demod: 'lsb' },
  FM: { lo: -6000, hi: 6000, demod: 'nbfm' },
  CW: { lo: 300, hi: 700, demod: 'cw' },
  FT8: digital_pb, FT4: digital_pb, RTTY: digital_pb, PSK31: digital_pb, SSTV: digital_pb, MSK144: digital_pb,
  WSPR: { lo: 1300, hi: 1700, demod: 'usb' },
  APRS: { lo: -6000, hi: 6000, demod: 'nbfm' },
  WEFAX: { lo: 1000, hi: 2800, demod: 'usb' },
};

export const mode_dials: Record<string, [string, number][]> = {
  FT8: [...ft8_dials_hf, ['4m', 70154], ['2m', 144174], ['70cm', 432065], ['QO-100', 10489540]],
  FT4: [['80m', 3575], ['40m', 7047.5], ['30m', 10140], ['20m', 14080], ['17m', 18104], ['15m', 21140],
    ['12m', 24919], ['10m', 28180], ['6m', 50318]],
  WSPR: [['160m', 1836.6], ['80m', 3568.6], ['60m', 5287.2], ['40m', 7038.6], ['30m', 10138.7],
    ['20m', 14095.6], ['17m', 18104.6], ['15m', 21094.6], ['12m', 24924.6], ['10m', 28124.6], ['6m', 50293]],
  RTTY: [['160m', 1838], ['80m', 3590], ['40m', 7045], ['30m', 10140], ['20m', 14080], ['17m', 18105],
    ['15m', 21080], ['12m', 24920], ['10m', 28080]],
  PSK31: [['160m', 1838], ['80m', 3580], ['40m', 7040], ['30m', 10142], ['20m', 14070], ['17m', 18100],
    ['15m', 21070], ['12m', 24920], ['10m', 28120]],
  SSTV: [['80m', 3730], ['40m', 7171], ['20m', 14230], ['15m', 21340], ['10m', 28680]],
  MSK144: [['6m', 50280], ['2m', 144360], ['70cm', 432360]],
  APRS: [['2m', 144800], ['70cm', 432500]],
  WEFAX: [['DWD 3855', 3853.1], ['DWD 7880', 7878.1], ['DWD 13882.5', 13880.6]],
  CW: [['160m', 1830], ['80m', 3550], ['40m', 7030], ['30m', 10120], ['20m', 14050], ['17m', 18080],
    ['15m', 21050], ['12m', 24900], ['10m', 28050], ['6m', 50090], ['2m', 144050], ['70cm', 432050],
    ['23cm', 1296050], ['QO-100', 10489520]],
  USB: [['6m', 50150], ['4m', 70200], ['2m', 144300], ['70cm', 432200], ['23cm', 1296200], ['QO-100', 10489700]],
  FM: [['10m', 29600], ['6m', 51510], ['4m', 70450], ['2m', 145500], ['70cm', 433500], ['23cm', 1297500]],
};

export const radio_log_modes = ['SSB', 'CW', 'FM', 'AM', 'RTTY', 'PSK31', 'SSTV', 'FT8', 'FT4', 'MSK144'] as const;

export function log_mode_for(rxMode: string | null | undefined): string {
  const m = String(rxMode ?? '').toUpperCase();
  if (m === 'USB' || m === 'LSB') return 'SSB';
  if (m === 'WSPR' || m === 'APRS' || m === 'WEFAX') return 'DIGI';
  return (radio_log_modes as readonly string[]).includes(m) ? m : 'SSB';
}

export function rig_mode_to_rx_mode(rigMode: string): string {
  switch (rigMode.toUpperCase()) {
    case 'LSB': case 'DATA-L': return 'lsb';
    case 'AM': case 'AM-N': return 'am';
    case 'FM': case 'FM-N': case 'DATA-FM': case 'WFM': case 'DV': case 'DD': return 'nbfm';
    case 'CW': case 'CW-R': return 'cw';
    default: return 'usb';
  }
}

export type Settings = Record<string, string>;

export interface RigConfig {
  protocol: string;
  port: string;
  baud: number;
  civ: number;
  host: string;
  url?: string;
  token?: string;
  grid?: string;
  audio_in: string;
  ptt: string;
  audio_out: string;
  tx_level: number;
  sdr_host?: string;
  sdr_gain?: string;
  sdr_ppm?: number;
  sdr_bias?: boolean;
}

function int_or_zero(text: string | undefined, radix: number): number {
  const s = (text ?? '').trim();
  if (!s) return 0;
  const valid = radix === 16 ? /^(0x)?[0-9a-f]+$/i : /^[+-]?\d+$/;
  if (!valid.test(s)) return 0;
  const n = parseInt(s, radix);
  return Number.isFinite(n) ? n : 0;
}

function num_or(text: string | undefined, fallback: number): number {
  const s = (text ?? '').trim();
  if (!s) return fallback;
  const n = Number(s);
  return Number.isFinite(n) ? n : fallback;
}

export function rig_config_from_settings(s: Settings): RigConfig {
  return {
    protocol: s.rig_protocol || 'auto',
    port: s.rig_port || '',
    baud: int_or_zero(s.rig_baud, 10),
    civ: int_or_zero(s.rig_civ, 16),
    host: s.rig_host || '',
    audio_in: s.rig_audio_in || '',
    ptt: s.rig_ptt || 'cat',
    audio_out: s.rig_audio_out || '',
    tx_level: num_or(s.rig_tx_level, 50) / 100,
  };
}

export function rig_configured(s: Settings): boolean {
  return Boolean(s.rig_port) || s.rig_protocol === 'rigctld';
}

export function sdr_rig_config(s: Settings): RigConfig {
  return {
    protocol: 'sdr', port: '', baud: 0, civ: 0, host: '', audio_in: '', ptt: 'cat', audio_out: '', tx_level: 0,
    sdr_host: (s.sdr_host ?? '').trim(),
    sdr_gain: s.sdr_gain || 'auto',
    sdr_ppm: num_or(s.sdr_ppm, 0),
    sdr_bias: s.sdr_bias === '1',
  };
}

export function air_rig_config(s: Settings): RigConfig {
  return {
    protocol: 'air', port: '', host: '', url: '', baud: 0, civ: 0, audio_in: 'air', ptt: 'cat',
    audio_out: 'air', tx_level: 0.8,
    token: s.site_token || '',
    grid: (s.my_grid ?? '').toUpperCase().slice(0, 6),
  };
}

export function is_mac(nav: Pick<Navigator, 'platform' | 'userAgent'> | undefined = globalThis.navigator): boolean {
  if (!nav) return false;
  return /mac/i.test(nav.platform ?? '') || /macintosh|mac os/i.test(nav.userAgent ?? '');
}

export function mod_key_label(mac = is_mac()): string {
  return mac ? '⌘' : 'Ctrl';
}

const BASE = '[A-Z0-9]{1,3}[0-9][A-Z0-9]{0,4}[A-Z]';
const CALL_RE = new RegExp(`^(?:${BASE}(?:/[A-Z0-9]{1,4})?|[A-Z0-9]{1,4}/${BASE})$`);

export function is_valid_call(text: string): boolean {
  return text.length >= 3 && CALL_RE.test(text);
}

const pad2 = (n: number) => String(n).padStart(2, '0');

export function utc_date8(d: Date = new Date()): string {
  return `${d.getUTCFullYear()}${pad2(d.getUTCMonth() + 1)}${pad2(d.getUTCDate())}`;
}

export function utc_time6(d: Date = new Date()): string {
  return `${pad2(d.getUTCHours())}${pad2(d.getUTCMinutes())}${pad2(d.getUTCSeconds())}`;
}

export interface QsoForm {
  call: string;
  band: string;
  freq: string;
  mode: string;
  rst_sent: string;
  rst_rcvd: string;
  name: string;
  qth: string;
  grid: string;
  comment: string;
  date: string;
  time: string;
  /** The NOTES another log gave an imported contact; absent when it has none. */
  notes?: string;
}

export function new_qso_form(band: string, mode: string, now: Date = new Date()): QsoForm {
  const f = band_default_mhz[band];
  const rst = default_rst(mode);
  return {
    call: '', band, freq: f === undefined ? '' : String(f), mode, rst_sent: rst, rst_rcvd: rst,
    name: '', qth: '', grid: '', comment: '', date: utc_date8(now), time: utc_time6(now),
  };
}
