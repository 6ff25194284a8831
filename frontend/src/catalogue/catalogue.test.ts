import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import {
  catalogue_categories, category_counts, find_station, mode_explanations, nearest_station, station_catalogue,
  station_matches, station_name,
} from './catalogue';

const MODES = ['AM', 'USB', 'LSB', 'FM', 'CW', 'FT8', 'FT4', 'WSPR', 'RTTY', 'PSK31', 'SSTV', 'MSK144', 'APRS', 'WEFAX'];
const SIZES = { iss: 6, qo100: 8, decoders: 18, mystery: 24, time: 11, beacon: 10, aero: 13, military: 14, broadcast: 49, mw: 26, ham: 36 };

describe('station catalogue data', () => {
  it('has 215 entries in the categories and sizes of the panel', () => {
    expect(station_catalogue).toHaveLength(215);
    expect(category_counts('', 'en')).toEqual(SIZES);
    expect(category_counts('   ', 'ru')).toEqual(SIZES);
    expect(catalogue_categories.map((c) => c[0])).toEqual(['featured', ...Object.keys(SIZES)]);
  });

  it('has unique names, known modes and every text filled', () => {
    expect(new Set(station_catalogue.map((e) => e.name)).size).toBe(215);
    expect(new Set(station_catalogue.map((e) => e.nameEn)).size).toBe(215);
    for (const e of station_catalogue) {
      expect(MODES).toContain(e.mode);
      expect(e.khz).toBeGreaterThan(0);
      expect(e.ru.length * e.en.length).toBeGreaterThan(0);
    }
    expect(Object.keys(mode_explanations).sort()).toEqual([...MODES].sort());
  });

  it('carries the optional fields where they belong', () => {
    const having = (k: keyof (typeof station_catalogue)[0]) => station_catalogue.filter((e) => e[k] !== undefined);
    expect(having('pb')).toHaveLength(29);
    expect(having('rtty').map((e) => [e.nameEn, e.rtty])).toEqual([
      ['RTTY DWD 10100.8 kHz', [50, 450]], ['RTTY DWD 4583 kHz', [50, 450]],
    ]);
    const sats = having('sat');
    expect(sats.map((e) => e.sat)).toEqual([25544, 25544, 25544, 25544, 25544, 25544, 27607, 44909]);
    const stories = having('story');
    expect(stories).toHaveLength(36);
    expect(stories.filter((e) => e.cat === 'mystery')).toHaveLength(24);
    expect(stories.filter((e) => e.cat === 'qo100')).toHaveLength(8);
    const uvb = find_station('UVB-76 «Жужжалка»');
    expect(uvb).toMatchObject({ khz: 4625, mode: 'USB', pb: [300, 3400] });
  });

  it('uses country codes with a flag and positions on the globe', () => {
    const flags = resolve(__dirname, '../../node_modules/flag-icons/flags/4x3');
    for (const e of station_catalogue) {
      if (e.iso) expect(existsSync(`${flags}/${e.iso}.svg`), e.iso).toBe(true);
      if (e.loc) {
        expect(Math.abs(e.loc[0])).toBeLessThanOrEqual(90);
        expect(Math.abs(e.loc[1])).toBeLessThanOrEqual(180);
      }
    }
  });

  it('tunes weather faxes 1.9 kHz below the nominal frequency in their name', () => {
    const faxes = station_catalogue.filter((e) => e.mode === 'WEFAX');
    expect(faxes).toHaveLength(6);
    for (const e of faxes) {
      const nominal = Number(/(\d+(?:\.\d+)?) kHz/.exec(e.nameEn)![1]);
      expect(e.khz).toBeCloseTo(nominal - 1.9, 6);
    }
  });
});

describe('catalogue look-ups', () => {
  it.each([
    [14074, 'FT8 20 m (14.074)'],
    [14100, 'NCDXF beacons 20 m (14.100)'],
    [1386, 'Radio Svoboda 1386 kHz (18:30–21:30 UTC)'],
    [4626.5, 'UVB-76 “The Buzzer”'],
    [40002.001, null],
  ])('nearest_station(%s) is %s', (khz, name) => {
    expect(nearest_station(khz)?.nameEn ?? null).toBe(name);
  });

  it('gives none at 2.001 kHz from every entry', () => {
    // 77.5 (DCF77) and 60 (MSF) are the neighbours of this point.
    expect(nearest_station(60 + 2.001)).toBeNull();
  });

  it('names by language and finds by the Russian name only', () => {
    const e = station_catalogue[20];
    expect(station_name(e, 'ru-RU')).toBe('FT8 20 м (14,074)');
    expect(station_name(e, 'en')).toBe('FT8 20 m (14.074)');
    expect(find_station('FT8 20 м (14,074)')).toBe(e);
    expect(find_station('FT8 20 m (14.074)')).toBeNull();
  });

  it('searches names, descriptions, kHz and mode in any case', () => {
    const counts = category_counts('ncdxf', 'en');
    expect(counts.beacon).toBe(5);
    expect(counts.decoders).toBe(1);
    expect(Object.values(counts).reduce((a, b) => a + b)).toBe(6);
    expect(category_counts('NCDXF', 'ru').beacon).toBe(5);
    const faxes = station_catalogue.filter((e) => station_matches(e, '7878', 'en'));
    expect(faxes.map((e) => e.nameEn)).toEqual(['Fax DWD 7880 kHz (day and night)', 'DWD weather fax Pinneberg (7880 kHz)']);
    expect(station_catalogue.filter((e) => station_matches(e, ' WeFax ', 'ru'))).toHaveLength(6);
  });
});
