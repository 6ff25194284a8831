// The window's key map: which key press does what, as a pure function so the
// sheet and the handler cannot drift apart.
import type { LogView, Tab } from '../store';

export const tab_order: Tab[] = ['log', 'sdr', 'both', 'forecast', 'sats', 'dx', 'phone'];

export interface KeyInput {
  key: string;
  code?: string;
  ctrlKey: boolean;
  metaKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
}

export interface KeyContext {
  mac: boolean;
  /** The window is wide enough for the combined tab. */
  wide: boolean;
  tab: Tab;
  /** An input, text area, select or editable element has the focus. */
  editing: boolean;
}

export type KeyAction =
  | { kind: 'tab'; tab: Tab }
  | { kind: 'keys' }
  | { kind: 'logView'; view: LogView }
  | { kind: 'mapView' }
  | { kind: 'focusCall' };

export interface KeyResult {
  action: KeyAction | null;
  preventDefault: boolean;
}

const NOTHING: KeyResult = { action: null, preventDefault: false };

function digit_of(e: KeyInput): number | null {
  if (/^[0-9]$/.test(e.key)) return Number(e.key);
  const m = /^Digit([0-9])$/.exec(e.code ?? '');
  return m ? Number(m[1]) : null;
}

// Latin letter or the Russian letter on the same key.
const LETTERS: Record<string, KeyAction> = {
  l: { kind: 'logView', view: 'qsos' }, д: { kind: 'logView', view: 'qsos' },
  h: { kind: 'logView', view: 'heard' }, р: { kind: 'logView', view: 'heard' },
  r: { kind: 'logView', view: 'roster' }, к: { kind: 'logView', view: 'roster' },
  s: { kind: 'logView', view: 'stats' }, ы: { kind: 'logView', view: 'stats' },
  m: { kind: 'mapView' }, ь: { kind: 'mapView' },
  f: { kind: 'focusCall' }, а: { kind: 'focusCall' },
};

/** Tabs the user can reach now; the combined one needs a wide window. */
export function reachable_tabs(wide: boolean): Tab[] {
  return wide ? tab_order : tab_order.filter((t) => t !== 'both');
}

export function hotkey_action(e: KeyInput, ctx: KeyContext): KeyResult {
  const platformMod = ctx.mac ? e.metaKey && !e.ctrlKey : e.ctrlKey && !e.metaKey;
  const digit = digit_of(e);

  // Every tab has its digit, with and without the modifier, so the sheet has one range to show.
  if (platformMod && !e.altKey && !e.shiftKey && digit !== null && digit >= 1 && digit <= tab_order.length) {
    const tab = tab_order[digit - 1];
    if (tab === 'both' && !ctx.wide) return { action: null, preventDefault: true };
    return { action: { kind: 'tab', tab }, preventDefault: true };
  }

  if (e.key === 'Tab' && e.ctrlKey && !e.metaKey && !e.altKey) {
    const tabs = reachable_tabs(ctx.wide);
    const at = Math.max(0, tabs.indexOf(ctx.tab));
    const next = tabs[(at + (e.shiftKey ? tabs.length - 1 : 1)) % tabs.length];
    return { action: { kind: 'tab', tab: next }, preventDefault: true };
  }

  if (ctx.editing || e.metaKey || e.ctrlKey || e.altKey) return NOTHING;

  if (e.key === '?' || (e.shiftKey && e.key === '/')) return { action: { kind: 'keys' }, preventDefault: true };

  if (digit !== null && !e.shiftKey && digit >= 1 && digit <= tab_order.length) {
    const tab = tab_order[digit - 1];
    if (tab === 'both' && !ctx.wide) return NOTHING;
    return { action: { kind: 'tab', tab }, preventDefault: false };
  }

  if (ctx.tab !== 'sdr') {
    const action = LETTERS[e.key.toLowerCase()];
    if (action) return { action, preventDefault: action.kind === 'focusCall' };
  }
  return NOTHING;
}

export interface HotkeyRow {
  label: string;
  id: string;
  /** Which part of the page takes these keys; only present parts are listed. */
  owner: 'shell' | 'entry' | 'radio';
}

export function hotkey_rows(modLabel: string): HotkeyRow[] {
  return [
    { label: `${modLabel} + 1 … ${tab_order.length}`, id: 'tabsMod', owner: 'shell' },
    { label: 'Ctrl + Tab', id: 'tabsCycle', owner: 'shell' },
    { label: `1 … ${tab_order.length}`, id: 'tabs', owner: 'shell' },
    { label: 'L', id: 'qsos', owner: 'shell' },
    { label: 'H', id: 'heard', owner: 'shell' },
    { label: 'R', id: 'roster', owner: 'shell' },
    { label: 'S', id: 'stats', owner: 'shell' },
    { label: 'M', id: 'mapView', owner: 'shell' },
    { label: 'F', id: 'focusCall', owner: 'shell' },
    { label: 'Esc', id: 'escape', owner: 'entry' },
    { label: '← →', id: 'step', owner: 'radio' },
    { label: '↑ ↓', id: 'step10', owner: 'radio' },
    { label: 'Shift + ←→', id: 'stepFine', owner: 'radio' },
    { label: 'PgUp / PgDn', id: 'step100k', owner: 'radio' },
    { label: '[ ]', id: 'stepSize', owner: 'radio' },
    { label: '?', id: 'help', owner: 'shell' },
  ];
}

// Screens that take keys of their own say so when they mount.
const key_owners = new Set<HotkeyRow['owner']>(['shell']);

export function register_key_owner(owner: HotkeyRow['owner']): () => void {
  key_owners.add(owner);
  return () => {
    if (owner !== 'shell') key_owners.delete(owner);
  };
}

export function active_hotkey_rows(modLabel: string): HotkeyRow[] {
  return hotkey_rows(modLabel).filter((r) => key_owners.has(r.owner));
}

export function is_editing(el: Element | null): boolean {
  if (!el) return false;
  const tag = el.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (el as HTMLElement).isContentEditable === true;
}
