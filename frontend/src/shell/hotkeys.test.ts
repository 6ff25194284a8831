// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { active_hotkey_rows, hotkey_action, register_key_owner, type KeyContext, type KeyInput } from './hotkeys';

const key = (k: string, mods: Partial<KeyInput> = {}): KeyInput => ({
  key: k, ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, ...mods,
});
const ctx = (over: Partial<KeyContext> = {}): KeyContext => ({ mac: false, wide: true, tab: 'log', editing: false, ...over });
const act = (k: KeyInput, c: KeyContext) => hotkey_action(k, c).action;

describe('tab keys', () => {
  it.each([
    ['1', 'log'], ['2', 'sdr'], ['3', 'both'], ['4', 'forecast'], ['5', 'sats'], ['6', 'dx'], ['7', 'phone'],
  ])('%s opens %s', (k, tab) => expect(act(key(k), ctx())).toEqual({ kind: 'tab', tab }));

  it('3 does nothing in a narrow window, with or without the modifier', () => {
    expect(act(key('3'), ctx({ wide: false }))).toBeNull();
    expect(act(key('3', { ctrlKey: true }), ctx({ wide: false }))).toBeNull();
  });

  it.each([
    ['Ctrl+3 on Windows', key('3', { ctrlKey: true }), ctx({ editing: true }), 'both'],
    ['Cmd+4 on a Mac', key('4', { metaKey: true }), ctx({ mac: true, editing: true }), 'forecast'],
    ['Ctrl+6', key('6', { ctrlKey: true }), ctx(), 'dx'],
    ['Ctrl+7', key('7', { ctrlKey: true }), ctx(), 'phone'],
    ['Ctrl with a layout that gives no digit', key('&', { ctrlKey: true, code: 'Digit1' }), ctx({ tab: 'dx' }), 'log'],
  ])('%s switches tabs, also while typing', (_, k, c, tab) => {
    const r = hotkey_action(k, c);
    expect(r.action).toEqual({ kind: 'tab', tab });
    expect(r.preventDefault).toBe(true);
  });

  it.each([
    ['Ctrl+8 (there are seven tabs)', key('8', { ctrlKey: true })],
    ['Ctrl+Shift+2', key('2', { ctrlKey: true, shiftKey: true })],
    ['Ctrl+Alt+2', key('2', { ctrlKey: true, altKey: true })],
    ['Cmd+2 off a Mac', key('2', { metaKey: true })],
  ])('%s does nothing', (_, k) => expect(act(k, ctx())).toBeNull());

  it('Ctrl+Tab cycles forward and back, skipping the combined tab when narrow', () => {
    expect(act(key('Tab', { ctrlKey: true }), ctx({ tab: 'phone' }))).toEqual({ kind: 'tab', tab: 'log' });
    expect(act(key('Tab', { ctrlKey: true, shiftKey: true }), ctx({ tab: 'log' }))).toEqual({ kind: 'tab', tab: 'phone' });
    expect(act(key('Tab', { ctrlKey: true }), ctx({ tab: 'sdr', wide: false }))).toEqual({ kind: 'tab', tab: 'forecast' });
    expect(act(key('Tab', { ctrlKey: true }), ctx({ tab: 'sdr', editing: true }))).toEqual({ kind: 'tab', tab: 'both' });
  });

  it('a digit typed into a field stays in the field', () => {
    expect(hotkey_action(key('3'), ctx({ editing: true }))).toEqual({ action: null, preventDefault: false });
  });
});

describe('letters', () => {
  it.each([
    ['l', { kind: 'logView', view: 'qsos' }], ['Д', { kind: 'logView', view: 'qsos' }], ['д', { kind: 'logView', view: 'qsos' }],
    ['H', { kind: 'logView', view: 'heard' }], ['р', { kind: 'logView', view: 'heard' }],
    ['r', { kind: 'logView', view: 'roster' }], ['к', { kind: 'logView', view: 'roster' }],
    ['s', { kind: 'logView', view: 'stats' }], ['ы', { kind: 'logView', view: 'stats' }],
    ['m', { kind: 'mapView' }], ['ь', { kind: 'mapView' }], ['f', { kind: 'focusCall' }], ['а', { kind: 'focusCall' }],
  ])('%s -> %j', (k, want) => expect(act(key(k), ctx())).toEqual(want));

  it('do nothing on the Radio tab, in fields or with a modifier', () => {
    expect(act(key('д'), ctx({ tab: 'sdr' }))).toBeNull();
    expect(act(key('l'), ctx({ editing: true }))).toBeNull();
    expect(act(key('l', { altKey: true }), ctx())).toBeNull();
    expect(act(key('x'), ctx())).toBeNull();
  });

  it('only F, the toggles and the tab keys suppress the default action', () => {
    expect(hotkey_action(key('f'), ctx()).preventDefault).toBe(true);
    expect(hotkey_action(key('l'), ctx()).preventDefault).toBe(false);
    expect(hotkey_action(key('1'), ctx()).preventDefault).toBe(false);
    expect(hotkey_action(key('?', { shiftKey: true }), ctx())).toEqual({ action: { kind: 'keys' }, preventDefault: true });
    expect(hotkey_action(key('/', { shiftKey: true }), ctx()).action).toEqual({ kind: 'keys' });
  });
});

describe('the hotkey sheet', () => {
  it('lists only keys that some present part of the page takes', () => {
    expect(active_hotkey_rows('Ctrl').map((r) => r.id)).toEqual([
      'tabsMod', 'tabsCycle', 'tabs', 'qsos', 'heard', 'roster', 'stats', 'mapView', 'focusCall', 'help',
    ]);
    const off = register_key_owner('radio');
    expect(active_hotkey_rows('Ctrl').map((r) => r.id)).toContain('step100k');
    off();
    expect(active_hotkey_rows('Ctrl').map((r) => r.id)).not.toContain('step');
  });

  it('its labels match what the handler takes, one range with and without the modifier', () => {
    const rows = Object.fromEntries(active_hotkey_rows('⌘').map((r) => [r.id, r.label]));
    expect(rows.tabsMod).toBe('⌘ + 1 … 7');
    expect(rows.tabs).toBe('1 … 7');
    // The ranges the labels name are exactly the ranges that act.
    for (let d = 0; d <= 9; d++) {
      const plain = act(key(String(d)), ctx());
      const mod = act(key(String(d), { metaKey: true }), ctx({ mac: true }));
      expect(plain !== null).toBe(d >= 1 && d <= 7);
      expect(mod !== null).toBe(d >= 1 && d <= 7);
    }
  });
});
