// What the transmit panels prepare before anything goes on the air: macro
// texts, reading the other station from received text, the SSTV picture's
// layout and bytes, and the TALK button's press logic.
type Rec = Record<string, any>;

export interface Macro { name: string; text: string }

export const default_macros = (): Macro[] => [
  { name: 'CQ', text: 'CQ CQ CQ DE {MYCALL} {MYCALL} {MYCALL} PSE K' },
  { name: 'answer', text: '{CALL} {CALL} DE {MYCALL} {MYCALL} {MYCALL} PSE K' },
  {
    name: 'report',
    text: '{CALL} DE {MYCALL} = TNX FER CALL = UR RST {RST} {RST} = NAME {MYNAME} {MYNAME} = QTH {MYQTH} {MYQTH} = LOC {MYGRID} {MYGRID} = HW? {CALL} DE {MYCALL} PSE K',
  },
  { name: 'confirm', text: '{CALL} DE {MYCALL} = R R TNX {NAME} FER RPRT {RST} = QSL = 73 73 GL = {CALL} DE {MYCALL} K' },
  { name: '73', text: '{CALL} DE {MYCALL} = TNX FER QSO ES 73 73 GL = {CALL} DE {MYCALL} SK' },
  { name: 'QRZ', text: 'QRZ? DE {MYCALL} {MYCALL} PSE K' },
  { name: 'RY', text: 'RYRYRYRYRY DE {MYCALL} {MYCALL}' },
  { name: 'short', text: '{CALL} DE {MYCALL} UR {RST} {RST} {MYGRID} {MYGRID} BK' },
];

export const LABELLED_MACROS = ['answer', 'report', 'confirm', 'short'];

/** The stored list, or the defaults when it is not a non-empty list of {name, text} texts. */
export function read_macros(stored: unknown): Macro[] {
  try {
    const v = JSON.parse(String(stored ?? ''));
    if (Array.isArray(v) && v.length > 0 && v.every((m) => m && typeof m === 'object' && typeof m.name === 'string' && typeof m.text === 'string')) {
      return v.map((m) => ({ name: m.name, text: m.text }));
    }
  } catch {
    // unreadable: the defaults
  }
  return default_macros();
}

export const MACRO_VARS = ['MYCALL', 'MYGRID', 'MYNAME', 'MYQTH', 'CALL', 'RST', 'NAME', 'QTH', 'GRID'] as const;

export function macro_variables(settings: Rec, f: { call: string; rst: string; name: string; qth: string; grid: string }): Record<string, string> {
  return {
    MYCALL: String(settings.my_call ?? '').trim().toUpperCase(),
    MYGRID: String(settings.my_grid ?? '').trim().toUpperCase().slice(0, 6),
    MYNAME: String(settings.my_name ?? ''),
    MYQTH: String(settings.my_qth ?? ''),
    CALL: f.call, RST: f.rst, NAME: f.name, QTH: f.qth, GRID: f.grid,
  };
}

export function expand_macros(template: string, vars: Record<string, string>): string {
  let out = template;
  for (const k of MACRO_VARS) out = out.split(`{${k}}`).join(String(vars[k] ?? '').trim());
  return out;
}

/** The text as sent: expanded, runs of blanks collapsed, trimmed. */
export const send_text_of = (template: string, vars: Record<string, string>) =>
  expand_macros(template, vars).replace(/\s+/g, ' ').trim();

export const has_word = (text: string, w: string) => text.toUpperCase().split(' ').includes(w);

export const looks_like_call = (c: string) => /^[A-Z0-9]{1,3}[0-9][A-Z0-9]*[A-Z]$/.test(c);

const esc = (s: string) => s.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&');
const cap = (w: string) => w.charAt(0).toUpperCase() + w.slice(1).toLowerCase();

export interface Heard { caller?: string; rst?: string; name?: string; qth?: string; grid?: string }

/** What the received tail (upper case) tells about the station calling me or the one in the call field. */
export function read_received(tail: string, me: string, call: string, lastLogged: string): Heard {
  if (me) {
    const re = new RegExp(`${esc(me)}(?:\\s+${esc(me)})*\\s+DE\\s+([A-Z0-9/]{3,10}) `, 'g');
    let last = '';
    for (const m of tail.matchAll(re)) last = m[1];
    if (last && last !== me && last !== call && looks_like_call(last) && (!call || call === lastLogged)) return { caller: last };
  }
  if (!call || !tail.includes(`DE ${call}`)) return {};
  const mark = me ? tail.lastIndexOf(`${me} DE ${call}`) : -1;
  const part = mark >= 0 ? tail.slice(mark) : tail;
  const lastOf = (re: RegExp) => {
    let v: RegExpMatchArray | null = null;
    for (const m of part.matchAll(re)) v = m;
    return v;
  };
  const out: Heard = {};
  const rst = lastOf(/(?:RST|UR)\s+(\d{3})/g);
  if (rst) out.rst = rst[1];
  const name = lastOf(/NAME\s+(?:IS\s+)?([A-Z]{2,15})\b/g);
  if (name) out.name = cap(name[1]);
  const qth = lastOf(/QTH\s+(?:IS\s+)?([A-Z][A-Z-]{2,20})\b/g);
  if (qth) out.qth = cap(qth[1]);
  const grid = lastOf(/(?:LOC|LOCATOR|GRID)\s+([A-R]{2}\d{2}(?:[A-X]{2})?)\b/g);
  if (grid) out.grid = grid[1];
  return out;
}

// ---- SSTV ----

export const sstv_tx_modes: [string, string, number][] = [
  ['M1', 'Martin 1', 256], ['M2', 'Martin 2', 256], ['S1', 'Scottie 1', 256], ['S2', 'Scottie 2', 256], ['R36', 'Robot 36', 240],
];
export const SSTV_W = 320;
export const sstv_lines = (code: string) => sstv_tx_modes.find((m) => m[0] === code)?.[2] ?? 256;

export const SSTV_TEMPLATES = ['cq', 'answer', 'confirm', '73', 'plain'] as const;

export function sstv_overlay_texts(template: string, call: string, myCall: string, myGrid: string, myName: string, rsv: string) {
  const n = call ? `${call} DE ${myCall}` : `DE ${myCall}`;
  const name = myName.toUpperCase();
  const grid = myGrid.toUpperCase().slice(0, 6);
  let top: string[];
  let bottom: string[];
  switch (template) {
    case 'cq': top = ['CQ SSTV', `DE ${myCall}`]; bottom = [grid, name]; break;
    case 'answer': top = [n]; bottom = [`UR RSV ${rsv}`, myName ? `NAME ${name}` : grid]; break;
    case 'confirm': top = [n]; bottom = [`R RSV ${rsv}`, 'TNX PIC']; break;
    case '73': top = [n]; bottom = ['73 TNX QSO', 'SK']; break;
    default: top = myCall ? [myCall] : []; bottom = [];
  }
  const keep = (l: string[]) => l.filter((x) => x.trim() !== '');
  return { top: keep(top), bottom: keep(bottom) };
}

/** Where a picture of w × h lands on the SSTV canvas. */
export function fit_picture(w: number, h: number, lines: number) {
  const scale = Math.min(SSTV_W / w, lines / h);
  const dw = Math.round(w * scale);
  const dh = Math.round(h * scale);
  return { scale, w: dw, h: dh, x: Math.round((SSTV_W - dw) / 2), y: Math.round((lines - dh) / 2) };
}

export const BAR_COLOURS = ['#ffffff', '#ffff00', '#00ffff', '#00ff00', '#ff00ff', '#ff0000', '#0000ff', '#000000'];

/** The lettering bands: top at the top edge, bottom ending at the bottom edge. */
export function overlay_blocks(lines: number, top: string[], bottom: string[]) {
  const block = (k: number) => k * 26 + 8;
  const out: { y: number; h: number; lines: { text: string; y: number }[] }[] = [];
  const put = (y0: number, ls: string[]) => out.push({ y: y0, h: block(ls.length), lines: ls.map((text, i) => ({ text, y: y0 + 4 + 26 * i + 13 })) });
  if (top.length) put(0, top);
  if (bottom.length) put(lines - block(bottom.length), bottom);
  return out;
}

/** RGBA pixels to RGB bytes, row by row. */
export function rgba_to_rgb(rgba: Uint8ClampedArray | Uint8Array): Uint8Array {
  const n = Math.floor(rgba.length / 4);
  const out = new Uint8Array(n * 3);
  for (let i = 0; i < n; i++) {
    out[i * 3] = rgba[i * 4];
    out[i * 3 + 1] = rgba[i * 4 + 1];
    out[i * 3 + 2] = rgba[i * 4 + 2];
  }
  return out;
}

export function bytes_b64(bytes: Uint8Array): string {
  let bin = '';
  for (let i = 0; i < bytes.length; i += 32768) bin += String.fromCharCode(...bytes.subarray(i, i + 32768));
  return btoa(bin);
}

// ---- TALK ----

export const TALK_LATCH_MS = 400;

/** Press and release of TALK: a short press latches, the next press stops. */
export class TalkButton {
  latched = false;
  held = false;
  private ignoreRelease = false;
  private pressedAt = 0;
  constructor(private readonly start: () => void, private readonly stop: () => void) {}
  press(now: number) {
    if (this.latched) {
      this.latched = false;
      this.ignoreRelease = true;
      this.stop();
      return;
    }
    this.pressedAt = now;
    this.held = true;
    this.start();
  }
  release(now: number) {
    this.held = false;
    if (this.ignoreRelease) {
      this.ignoreRelease = false;
      return;
    }
    if (now - this.pressedAt < TALK_LATCH_MS) this.latched = true;
    else this.stop();
  }
  cancel() {
    this.held = false;
    if (!this.latched) this.stop();
  }
  /** The page goes away: a held or latched microphone must not stay on the air. */
  pageHide(): boolean {
    const on = this.held || this.latched;
    this.held = false;
    this.latched = false;
    this.ignoreRelease = false;
    if (on) this.stop();
    return on;
  }
  pttOff() {
    this.latched = false;
  }
}
