import { describe, expect, it } from 'vitest';
import { empty_worked } from '../../alerts';
import {
  append_text, aprs_summary, decode_rows, distance_suffix, is_call_word, picture_event, picture_file_name, push_gallery,
  row_marks, sender_of, type Picture,
} from './decodes';

describe('decode rows', () => {
  it.each([
    ['CQ DX K1ABC FN42', 'K1ABC'],
    ['CQ K1ABC FN42', 'K1ABC'],
    ['QRZ <PJ4/K1ABC> FN42', 'PJ4/K1ABC'],
    ['DL2XYZ <K1ABC> -12', 'K1ABC'],
    ['CQ DX', ''],
  ])('the sender of "%s" is %s', (text, want) => expect(sender_of(text)).toBe(want));

  it('matches a hashed call without its brackets in the watch filter', () => {
    const ds = [{ text: 'DL2XYZ <PJ4/K1ABC> RR73' }, { text: 'CQ W9XX EN52' }, { text: 'K1ABCD W9XX -01' }];
    expect(decode_rows(ds, 'PJ4/K1ABC').map((d) => d.text)).toEqual(['DL2XYZ <PJ4/K1ABC> RR73']);
    expect(decode_rows(ds, null)).toHaveLength(3);
    expect(decode_rows(Array.from({ length: 200 }, (_, i) => ({ text: `CQ K${i}AB` })), null)).toHaveLength(120);
  });

  it('marks rows by CQ, addressee, watch and the sender\'s worked state', () => {
    const worked = { ...empty_worked(), countries: new Set(['Germany', 'United States']), grids: new Set(['FN42']) };
    const cq = { text: 'CQ K1ABC FN42', to: '' };
    expect(row_marks(cq, 'DL2XYZ', null, undefined, worked)).toEqual(['cq']);
    expect(row_marks(cq, 'DL2XYZ', 'K1ABC', { entity: 'Japan', grid: 'PM95' }, worked)).toEqual(['cq', 'watch', 'newc']);
    expect(row_marks(cq, 'DL2XYZ', null, { entity: 'United States', grid: 'fn31pr' }, worked)).toEqual(['cq', 'newg']);
    expect(row_marks({ text: 'DL2XYZ K1ABC -12', to: 'DL2XYZ' }, 'DL2XYZ', null, { entity: 'United States', grid: 'FN42' }, worked))
      .toEqual(['me', 'wkd']);
  });

  it('gives bearing and distance from my grid, "same square" below 1 km', () => {
    expect(distance_suffix('JO62', 'FN42', 'same square')).toMatch(/^ · \d+° · 6\d{3} km$/);
    expect(distance_suffix('JO62qm', 'JO62QM', 'same square')).toBe(' · same square');
    expect(distance_suffix('', 'FN42', 'same square')).toBe('');
  });
});

describe('pictures', () => {
  const start = { kind: 'start', mode: 'Martin 1', width: 320, height: 256 };
  const line = (y: number, w = 320, h = 256) => ({ kind: 'line', y, width: w, height: h, mode: 'Martin 1' });
  const feed = (events: any[], fax = false) => {
    let s = { pic: null as Picture | null, canvasW: 320, canvasH: 256 };
    const out = events.map((e) => {
      const r = picture_event(s, e, fax, 1000);
      s = r;
      return r;
    });
    return { s, out };
  };

  it.each([
    [5, false],
    [9, true],
  ])('a start after %i rows sends the picture to the gallery: %s', (rows, want) => {
    const { out } = feed([start, ...Array.from({ length: rows }, (_, y) => line(y)), start]);
    expect(out[out.length - 1].toGallery).toBe(want);
    expect(out[out.length - 1].pic).toMatchObject({ y: 0, done: false });
  });

  it('keeps 12 pictures, the 13th pushes the oldest out', () => {
    let g: number[] = [];
    for (let i = 1; i <= 13; i++) g = push_gallery(g, i);
    expect(g).toHaveLength(12);
    expect(g[0]).toBe(13);
    expect(g).not.toContain(1);
  });

  it('grows a fax canvas by 64 rows as rows arrive and cuts it at "done"', () => {
    const fax = (y: number) => ({ kind: 'line', y, width: 1810, height: 0, mode: 'IOC576' });
    const { s, out } = feed([{ kind: 'start', mode: 'IOC576', width: 1810, height: 0 }, ...Array.from({ length: 150 }, (_, y) => fax(y)), { kind: 'done', lines: 150 }], true);
    const heights = out.flatMap((r) => r.ops.filter((o) => o.op !== 'row').map((o) => `${o.op}:${'height' in o ? o.height : ''}`));
    expect(heights).toEqual(['reset:64', 'grow:128', 'grow:192', 'cut:150']);
    expect(s.pic).toMatchObject({ done: true, height: 150, y: 150 });
  });

  it('resizes an SSTV canvas when a line has another size', () => {
    const { out } = feed([start, line(0), line(1, 320, 240)]);
    expect(out[2].ops).toEqual([{ op: 'reset', width: 320, height: 240 }, { op: 'row', y: 1 }]);
    expect(out[2].pic?.at).toBe(1000);
  });

  it('names saved pictures by kind, mode, frequency and UTC start', () => {
    const at = Date.UTC(2026, 2, 1, 12, 30);
    expect(picture_file_name(false, 'Martin 1', at, 14230)).toBe('sstv_Martin1_14.230MHz_2026-03-01-12-30UTC.png');
    expect(picture_file_name(true, 'IOC 576', at, null)).toBe('fax_IOC576_2026-03-01-12-30UTC.png');
  });
});

describe('text and APRS', () => {
  it('keeps the last 4000 characters of received text', () => {
    const full = 'A'.repeat(3990) + 'BCDEFGHIJK';
    const next = append_text(full, '0123456789');
    expect(next).toHaveLength(4000);
    expect(next.startsWith('A'.repeat(3980) + 'BCDEFGHIJK')).toBe(true);
    expect(next.endsWith('0123456789')).toBe(true);
  });

  it.each([
    ['DL2XYZ', true], ['K1ABC', true], ['9A1A', true], ['CQ', false], ['RYRY', false], ['599', false], ['DL2XY1', false], ['ABCD1EFGHIJ', false],
  ])('is_call_word(%s) is %s', (w, want) => expect(is_call_word(w)).toBe(want));

  const words = { wind: 'wind', gust: 'gusts', rain: 'rain' };
  it('summarises weather and moving stations', () => {
    expect(aprs_summary({ weather: { temp_c: 12.34, wind_dir: 270, wind_kmh: 15.4, gust_kmh: 30, humidity: 80, pressure_hpa: 1013.25, rain_1h_mm: 0 } }, words))
      .toBe('12.3 °C · wind 270° 15 km/h · gusts 30 km/h · 80 % · 1013.3 hPa');
    expect(aprs_summary({ speed_kmh: 52.6, course: 90, altitude_m: 120.4, comment: 'mobile' }, words)).toBe('53 km/h 90° · 120 m · mobile');
    expect(aprs_summary({ speed_kmh: 0, target: 'EVENT', comment: '' }, words)).toBe('→ EVENT');
  });
});
