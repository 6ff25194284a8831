// What the settings dialog and the first-run setup decide without the DOM:
// which keys a save sends, how calls and locators are read, which protocol a
// radio name suggests.
import { locator_center } from '../geo/locator';
import { is_secret_key, SECRET_MASK } from '../secrets';
import type { Settings } from '../tables';

/**
 * The keys the user changed against the copy taken at opening. Keys written
 * elsewhere meanwhile (map layers, cloud status) are left as they are now.
 */
export function changed_settings(base: Settings, working: Settings): Settings {
  const out: Settings = {};
  for (const [k, v] of Object.entries(working)) {
    if (v === undefined || v === base[k]) continue;
    if (is_secret_key(k) && v === SECRET_MASK) continue;
    out[k] = v;
  }
  return out;
}

// Cyrillic capitals that look like Latin ones, as typed on a Russian layout.
const TWINS_GRID: Record<string, string> = {
  А: 'A', В: 'B', Е: 'E', К: 'K', М: 'M', Н: 'H', О: 'O', Р: 'P', С: 'C', Т: 'T', Х: 'X',
};
const TWINS_CALL: Record<string, string> = { ...TWINS_GRID, У: 'Y' };

const twin = (text: string, table: Record<string, string>) => [...text].map((c) => table[c] ?? c).join('');

export function normalize_grid(text: string | undefined): string {
  return twin(String(text ?? '').trim().toUpperCase().replace(/[\s-]+/g, ''), TWINS_GRID);
}

export function is_valid_locator(text: string): boolean {
  return locator_center(text) !== null;
}

export type SavePlan = { error: 'invalidGrid' } | { map: Settings; grid: string; call: string };

/** What Save stores: the changed keys, with call and locator normalized; or why it refuses. */
export function plan_save(base: Settings, working: Settings): SavePlan {
  const grid = normalize_grid(working.my_grid);
  if (grid && !is_valid_locator(grid)) return { error: 'invalidGrid' };
  const call = String(working.my_call ?? '').trim().toUpperCase();
  const next = { ...working };
  if ('my_grid' in working || grid) next.my_grid = grid;
  if ('my_call' in working || call) next.my_call = call;
  return { map: changed_settings(base, next), grid, call };
}

/** The protocol a radio's name points to while the protocol is automatic; null when it names none. */
export function protocol_for_rig_name(name: string): string | null {
  const n = name.trim().toLowerCase().replace(/[\s_]+/g, '-');
  if (/ft-?(817|818|857|897)/.test(n)) return 'yaesu_old';
  // The number may carry a model letter (FT-1000MP, FT-100D): only a further digit makes it another radio.
  if (/ft-?(1000|920|990|890|747|757|100)(?!\d)/.test(n)) return 'yaesu_vintage';
  if (/^(ftdx|ftx|ft)/.test(n)) return 'yaesu';
  if (/^(icom|ic)/.test(n)) return 'icom';
  if (/^(kenwood|elecraft|ts|tm|th|k2|k3|k4|kx)/.test(n)) return 'kenwood';
  return null;
}

/** The working copy after the user typed a radio name. */
export function with_rig_name(working: Settings, name: string): Settings {
  const next: Settings = { ...working, rig_name: name };
  if ((working.rig_protocol || 'auto') === 'auto') {
    const p = protocol_for_rig_name(name);
    if (p) next.rig_protocol = p;
  }
  return next;
}

/**
 * The working copy after a port edit. A port other than the one a search
 * filled in drops what the search found on it.
 */
export function with_rig_port(working: Settings, port: string, filledBySearch: boolean): { working: Settings; filled: boolean } {
  const next = { ...working, rig_port: port };
  if (filledBySearch && port.trim() !== String(working.rig_port ?? '').trim()) {
    return { working: { ...next, rig_protocol: 'auto', rig_baud: '0', rig_civ: '' }, filled: false };
  }
  return { working: next, filled: filledBySearch };
}

export interface ProbeAnswer {
  protocol?: string;
  port?: string;
  baud?: number;
  civ?: number;
  name?: string;
  freq_hz?: number;
  mode?: string;
  choices?: string[];
  others?: string[];
}

/** The working copy after a successful radio search, and the values of its status line. */
export function apply_probe(working: Settings, a: ProbeAnswer) {
  const choices = Array.isArray(a.choices) ? a.choices.map(String) : [];
  const next: Settings = {
    ...working,
    rig_protocol: String(a.protocol ?? working.rig_protocol ?? 'auto'),
    rig_port: a.port || working.rig_port || '',
    rig_baud: a.baud === undefined || a.baud === null ? '0' : String(a.baud),
    rig_civ: a.civ ? a.civ.toString(16).toUpperCase() : working.rig_civ ?? '',
    rig_name: choices[0] ?? String(a.name ?? ''),
  };
  const status = {
    key: choices.length ? 'settings.rigFoundFamily' : 'settings.rigFound',
    values: {
      name: String(a.name ?? ''),
      port: a.port || working.rig_host || 'rigctld',
      freq: (Number(a.freq_hz ?? 0) / 1e6).toFixed(3),
      mode: String(a.mode ?? ''),
    },
    others: Array.isArray(a.others) && a.others.length ? a.others.join(', ') : '',
  };
  return { working: next, choices, status };
}

/** CI-V address field: hexadecimal digits only, at most two, upper case. */
export const civ_text = (text: string) => text.replace(/[^0-9a-f]/gi, '').slice(0, 2).toUpperCase();
/** ppm field: digits and minus only, at most four characters. */
export const ppm_text = (text: string) => text.replace(/[^0-9-]/g, '').slice(0, 4);

/** A cloud code may be joined when it holds exactly 25 letters and digits. */
export function join_code_ok(text: string): boolean {
  return text.replace(/[^A-Za-z0-9]/g, '').length === 25;
}

export function normalize_call_text(text: string | undefined): string {
  return twin(String(text ?? '').trim().toUpperCase().replace(/\s+/g, ''), TWINS_CALL);
}

const CALL_SHAPE = /^(?:[A-Z0-9]{1,4}\/)?[A-Z0-9]{1,3}[0-9][A-Z0-9]{0,4}[A-Z](?:\/[A-Z0-9]{1,4})?$/;

/** Whether a normalized call looks like a real one (listeners have none). */
export function is_plausible_call(call: string, listener = false): boolean {
  if (listener || call.length < 3 || call.length > 16 || !CALL_SHAPE.test(call)) return false;
  let longest = '';
  for (const part of call.split('/')) if (part.length > longest.length) longest = part;
  return longest.length >= 3 && longest.length <= 8 && /[A-Z]/.test(longest) && /[0-9]/.test(longest);
}

export function today_utc(now = new Date()): string {
  return now.toISOString().slice(0, 10);
}
