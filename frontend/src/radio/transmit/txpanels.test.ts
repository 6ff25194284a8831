import { describe, expect, it } from 'vitest';
import {
  TalkButton, bytes_b64, default_macros, fit_picture, macro_variables, overlay_blocks, read_macros, read_received,
  rgba_to_rgb, send_text_of, sstv_lines, sstv_overlay_texts,
} from './txpanels';

const settings = { my_call: 'dl2xyz', my_grid: 'jo62qm55', my_name: 'Hans', my_qth: 'Berlin' };
const fields = { call: '', rst: '599', name: '', qth: '', grid: '' };

describe('macros', () => {
  it('expands variables, with my grid cut to 6 characters and blanks collapsed', () => {
    const v = macro_variables(settings, { ...fields, call: 'K1ABC' });
    expect(send_text_of('{CALL} DE {MYCALL}  UR {RST} {MYGRID} {NAME} BK', v)).toBe('K1ABC DE DL2XYZ UR 599 JO62QM BK');
    expect(send_text_of('{NAME} {QTH}', v)).toBe('');
  });

  it.each([
    ['', 'empty'], ['not json', 'unreadable'], ['[]', 'an empty list'], ['[{"name":"A"}]', 'a macro without text'],
    ['{"name":"A","text":"B"}', 'an object'], ['[{"name":1,"text":"B"}]', 'a number for a name'],
  ])('gives the defaults for %s (%s)', (stored) => expect(read_macros(stored)).toEqual(default_macros()));

  it('keeps a valid stored list', () => {
    expect(read_macros('[{"name":"A","text":"B","x":1}]')).toEqual([{ name: 'A', text: 'B' }]);
  });
});

describe('reading the other station', () => {
  it('takes the station calling me into an empty call field', () => {
    const tail = 'RYRY DL2XYZ DL2XYZ DE K1ABC K1ABC K ';
    expect(read_received(tail, 'DL2XYZ', '', '')).toEqual({ caller: 'K1ABC' });
    expect(read_received(tail, 'DL2XYZ', 'W9XX', '')).toEqual({});
    expect(read_received(tail, 'DL2XYZ', 'W9XX', 'W9XX')).toEqual({ caller: 'K1ABC' });
  });

  it('reads report, name, QTH and locator after the last "me DE call"', () => {
    const tail = 'DL2XYZ DE K1ABC UR RST 479 NAME JIM = DL2XYZ DE K1ABC = UR 599 599 NAME IS BOB QTH IS NEW-YORK LOC FN42AB K ';
    expect(read_received(tail, 'DL2XYZ', 'K1ABC', '')).toEqual({ rst: '599', name: 'Bob', qth: 'New-york', grid: 'FN42AB' });
    expect(read_received('NOTHING HERE', 'DL2XYZ', 'K1ABC', '')).toEqual({});
  });
});

describe('SSTV picture', () => {
  it.each([
    [640, 480, 'R36', 0.5, { w: 320, h: 240, x: 0, y: 0 }],
    [100, 100, 'R36', 2.4, { w: 240, h: 240, x: 40, y: 0 }],
    [320, 128, 'M1', 1, { w: 320, h: 128, x: 0, y: 64 }],
  ])('fits %i×%i into %s by %s', (w, h, mode, scale, place) => {
    const f = fit_picture(w, h, sstv_lines(mode));
    expect(f.scale).toBeCloseTo(scale, 9);
    expect(f).toMatchObject(place);
  });

  it('packs Martin 1 as 320 × 256 × 3 bytes', () => {
    const lines = sstv_lines('M1');
    const rgba = new Uint8ClampedArray(320 * lines * 4).map((_, i) => i % 256);
    const rgb = rgba_to_rgb(rgba);
    expect(rgb.length).toBe(320 * 256 * 3);
    expect([...rgb.slice(0, 6)]).toEqual([0, 1, 2, 4, 5, 6]);
    expect(atob(bytes_b64(rgb)).length).toBe(245760);
    expect(sstv_lines('XX')).toBe(256);
  });

  it('letters each template', () => {
    expect(sstv_overlay_texts('cq', '', 'DL2XYZ', 'jo62qm55', 'Hans', '595')).toEqual({ top: ['CQ SSTV', 'DE DL2XYZ'], bottom: ['JO62QM', 'HANS'] });
    expect(sstv_overlay_texts('answer', 'K1ABC', 'DL2XYZ', 'JO62', '', '595')).toEqual({ top: ['K1ABC DE DL2XYZ'], bottom: ['UR RSV 595', 'JO62'] });
    expect(sstv_overlay_texts('73', '', 'DL2XYZ', '', '', '')).toEqual({ top: ['DE DL2XYZ'], bottom: ['73 TNX QSO', 'SK'] });
    expect(sstv_overlay_texts('plain', '', '', '', '', '')).toEqual({ top: [], bottom: [] });
    expect(overlay_blocks(256, ['A'], ['B', 'C'])).toEqual([
      { y: 0, h: 34, lines: [{ text: 'A', y: 17 }] },
      { y: 196, h: 60, lines: [{ text: 'B', y: 213 }, { text: 'C', y: 239 }] },
    ]);
  });
});

describe('TALK', () => {
  const make = () => {
    const calls: string[] = [];
    return { calls, b: new TalkButton(() => calls.push('start'), () => calls.push('stop')) };
  };
  it('a 300 ms press latches; the next press stops and its release does nothing', () => {
    const { calls, b } = make();
    b.press(0);
    b.release(300);
    expect(b.latched).toBe(true);
    expect(calls).toEqual(['start']);
    b.press(5000);
    b.release(9000);
    expect(calls).toEqual(['start', 'stop']);
    expect(b.latched).toBe(false);
  });
  it('a long press stops on release; a cancelled pointer stops unless latched', () => {
    const { calls, b } = make();
    b.press(0);
    b.release(800);
    b.press(1000);
    b.cancel();
    expect(calls).toEqual(['start', 'stop', 'start', 'stop']);
  });
  it('stops a held or latched microphone when the page goes away, and nothing else', () => {
    const { calls, b } = make();
    expect(b.pageHide()).toBe(false);
    b.press(0);
    expect(b.pageHide()).toBe(true);
    b.press(10);
    b.release(20);
    expect(b.pageHide()).toBe(true);
    expect(calls).toEqual(['start', 'stop', 'start', 'stop']);
  });
});
