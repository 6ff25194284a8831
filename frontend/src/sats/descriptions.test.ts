import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { by_name, by_norad, sat_description, sat_facts, tx_explanation } from './descriptions';
import type { Transmitter } from './logic';

const tx = (over: Partial<Transmitter>): Transmitter => ({
  norad_cat_id: 1, description: '', type: 'Transmitter', mode: null, uplink_mode: null, downlink_low: 145_800_000, downlink_high: 145_800_000,
  uplink_low: null, uplink_high: null, invert: false, baud: null, service: 'Amateur', ...over,
});
const data = (name: string) => JSON.parse(readFileSync(new URL(`../../public/data/${name}`, import.meta.url), 'utf8'));

describe('satellite descriptions', () => {
  it('hold 34 notes by number in both languages; the ISS one has three paragraphs', () => {
    expect(Object.keys(by_norad)).toHaveLength(34);
    for (const [n, t] of Object.entries(by_norad)) {
      expect(t.en.trim(), n).not.toBe('');
      expect(t.ru, n).toMatch(/[а-я]/);
    }
    expect(by_norad[25544].en.split('\n\n')).toHaveLength(3);
    expect(by_norad[25544].ru.split('\n\n')).toHaveLength(3);
    for (const [, t] of by_name) expect(t.ru).toMatch(/[а-я]/);
  });

  it.each([
    ['a number beats a name pattern', { norad: 27607, name: 'STARLINK-1 SO-50', group: 'amateur' }, by_norad[27607].en],
    ['Starlink by name', { norad: 1, name: 'STARLINK-1234', group: 'starlink' }, by_name.find(([f]) => f('STARLINK-1'))![1].en],
    ['a Russian school cubesat by its (RS..S) tag', { norad: 2, name: 'UMKA-1 (RS40S)', group: 'amateur' }, by_name[1][1].en],
    ['a weather satellite no pattern knows', { norad: 3, name: 'FY-X', group: 'weather' }, 'A weather satellite.'],
    ['nothing known', { norad: 4, name: 'X', group: 'other' }, ''],
  ])('%s', (_, sat, text) => expect(sat_description(sat, null, [], 'en').text).toBe(text));

  it('the transmitter summary: six at most, then " …"; an amateur satellite without any says so', () => {
    const seven = Array.from({ length: 7 }, (_, i) => tx({ description: `T${i}`, mode: 'FM', downlink_low: 145_800_000 + i * 1000 }));
    const d = sat_description({ norad: 9, name: 'X', group: 'amateur' }, null, seven, 'en');
    expect(d.whatToHear.startsWith('Transmitters: 145.800 MHz FM: T0; 145.801 MHz FM: T1;')).toBe(true);
    expect(d.whatToHear.endsWith('T5 …')).toBe(true);
    expect(sat_description({ norad: 9, name: 'X', group: 'amateur' }, null, [], 'ru').whatToHear).toBe('В базе передатчиков для него ничего живого не числится.');
    expect(sat_description({ norad: 9, name: 'X', group: 'weather' }, null, [], 'en').whatToHear).toBe('');
  });

  it('the facts line leaves out what is unknown, the same deployment date, "None" and "alive"', () => {
    expect(sat_facts({ launched: '2002-12-20', deployed: '2002-12-20', operator: 'None', countries: 'SA', status: 'alive', names: ' SO-50\nSaudiOSCAR 50 ' }, 'en'))
      .toBe('Launched: 2002-12-20 · country: SA · also known as: SO-50, SaudiOSCAR 50');
    expect(sat_facts({ launched: null, deployed: '2020-01-01', operator: 'X', countries: '', status: 'in orbit', names: '' }, 'ru'))
      .toBe('выведен: 2020-01-01 · оператор: X · состояние: in orbit');
    expect(sat_facts(null, 'en')).toBe('');
  });
});

describe('transmitter explanations', () => {
  it.each([
    ['the ISS crew transceiver is the FM repeater rule with the station text', tx({ description: 'Mode V/V FM (crew R1)', type: 'Transceiver', mode: 'FM', uplink_low: 144_490_000 }), 'ISS (ZARYA)', /^An FM repeater/, /almost always/],
    ['CW comes before telemetry', tx({ description: 'TELEMETRY', mode: 'CW' }), 'X', /^A CW beacon/, /sunlight/],
    ['the word DIGI', tx({ description: 'DIGI on', mode: 'AFSK' }), 'X', /^An APRS digipeater/, /sunlit/],
    ['DIGITAL is no digipeater', tx({ description: 'DIGITAL', mode: 'GMSK', baud: 9600 }), 'X', /^Digital telemetry \(GMSK, 9600 bd\)/, /buzzing/],
    ['a spacesuit', tx({ description: 'Spacesuit radio (EVA)', mode: 'FM' }), 'ISS (ZARYA)', /^A spacesuit radio/, /spacewalks/],
    ['a transponder by type', tx({ description: 'Mode B', type: 'Transponder', mode: 'USB', uplink_low: 432_150_000 }), 'X', /from 432\.150 to 145\.800 MHz/, /transponder is on/],
    ['anything else', tx({ description: 'Odd', mode: 'XYZ' }), 'X', /^Transmitter “Odd”, mode XYZ\.$/, /No further details/],
  ])('%s', (_, t, name, what, when) => {
    const x = tx_explanation(t, name, 'en');
    expect(x.what).toMatch(what);
    expect(x.when).toMatch(when);
    expect(tx_explanation(t, name, 'ru').what).toMatch(/[а-я]/);
  });
});

describe('satellite catalogues', () => {
  const meta = data('sat_meta.json');
  const txs = data('transmitters.json');
  it('sat_meta.json: keys in order, types, unique and sorted numbers, every described satellite', () => {
    const keys = ['norad_cat_id', 'name', 'names', 'operator', 'launched', 'deployed', 'countries', 'website', 'status'];
    for (const m of meta) {
      expect(Object.keys(m)).toEqual(keys);
      expect(Number.isInteger(m.norad_cat_id)).toBe(true);
      for (const k of ['launched', 'deployed']) expect(m[k] === null || /^\d{4}-\d{2}-\d{2}$/.test(m[k])).toBe(true);
      expect(m.status).toBe('in orbit');
    }
    const ids = meta.map((m: any) => m.norad_cat_id);
    expect(new Set(ids).size).toBe(ids.length);
    expect([...ids].sort((a, b) => a - b)).toEqual(ids);
    expect(Object.keys(by_norad).map(Number).filter((n) => !ids.includes(n))).toEqual([]);
  });
  it('transmitters.json: keys in order, types, sorted, every number in sat_meta.json', () => {
    const keys = ['norad_cat_id', 'description', 'type', 'mode', 'uplink_mode', 'downlink_low', 'downlink_high', 'uplink_low', 'uplink_high', 'invert', 'baud', 'service'];
    const ids = new Set(meta.map((m: any) => m.norad_cat_id));
    let last = 0;
    for (const t of txs) {
      expect(Object.keys(t)).toEqual(keys);
      expect(['Transmitter', 'Transceiver', 'Transponder']).toContain(t.type);
      expect(Number.isInteger(t.downlink_low)).toBe(true);
      expect(t.downlink_high === null || t.downlink_high >= t.downlink_low).toBe(true);
      expect(typeof t.invert).toBe('boolean');
      expect(ids.has(t.norad_cat_id)).toBe(true);
      expect(t.norad_cat_id).toBeGreaterThanOrEqual(last);
      last = t.norad_cat_id;
    }
  });
});
