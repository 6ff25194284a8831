import { afterEach, describe, expect, it } from 'vitest';
import { en } from './en';
import { ru } from './ru';
import { change_language, i18n, pick_language, resources, t } from './index';

const flat = (o: Record<string, Record<string, string>>) =>
  Object.entries(o).flatMap(([g, keys]) => Object.entries(keys).map(([k, v]) => [`${g}.${k}`, v] as const));
const placeholders = (s: string) => [...s.matchAll(/\{\{(\w+)\}\}/g)].map((m) => m[1]).sort();

afterEach(() => change_language('ru'));

describe('the two tables', () => {
  const enMap = new Map<string, string>(flat(en));
  const ruMap = new Map<string, string>(flat(ru));

  it('hold the same 34 groups and the same keys', () => {
    expect(Object.keys(ru)).toEqual(Object.keys(en));
    expect(Object.keys(en)).toHaveLength(34);
    expect([...ruMap.keys()].sort()).toEqual([...enMap.keys()].sort());
    expect(enMap.size).toBe(1166);
  });

  it('carry the same placeholders in every pair', () => {
    const mismatched = [...enMap].filter(([k, v]) => placeholders(v).join() !== placeholders(ruMap.get(k)!).join());
    expect(mismatched).toEqual([]);
  });

  it('are plain one-line texts, none empty, and Russian is really Russian', () => {
    for (const [k, v] of [...enMap, ...ruMap]) {
      expect(v, k).not.toMatch(/[\n<>]/);
      expect(v.trim(), k).not.toBe('');
    }
    // Names of things stay as they are; any other English word in Russian is a miss.
    const names = new Set(['Starlink']);
    const untranslated = [...ruMap].filter(([k, v]) => v === enMap.get(k) && /[a-z]{4,}/.test(v) && !names.has(v));
    expect(untranslated.map(([k]) => k)).toEqual([]);
  });

  it('hold every key composed in code', () => {
    const composed = [
      ...['noise', 'voice', 'broadcast', 'am', 'fm', 'cw', 'rtty', 'psk', 'ft8', 'ft4', 'wspr', 'sstv', 'carrier', 'digital'].map((v) => `sig.${v}`),
      ...['me', 'newCountry', 'newGrid', 'cqdx', 'call', 'text', 'pota'].map((v) => `alerts.${v}`),
      ...['country', 'grid', 'cont', 'cqz'].map((v) => `map.want_${v}`),
      ...['EU', 'AS', 'NA', 'SA', 'AF', 'OC', 'AN'].map((v) => `dx.cont_${v}`),
      ...['idle', 'cq', 'calling', 'done'].map((v) => `ft8.stage_${v}`),
      ...['tabsMod', 'tabsCycle', 'tabs', 'qsos', 'heard', 'roster', 'stats', 'mapView', 'focusCall', 'escape', 'step',
        'step10', 'stepFine', 'step100k', 'stepSize', 'help'].map((v) => `keys.${v}`),
    ];
    expect(composed.filter((k) => !enMap.has(k))).toEqual([]);
  });
});

describe('t', () => {
  it('starts in Russian and switches', () => {
    expect(t('setup.step', { n: 2 })).toBe('Шаг 2 из 3');
    change_language('en');
    expect(t('setup.step', { n: 2 })).toBe('Step 2 of 3');
    expect(i18n.language).toBe('en');
  });

  it('inserts values unescaped', () => {
    change_language('en');
    expect(t('share.fail', { e: '<b> & "x"' })).toBe('Upload failed: <b> & "x"');
  });

  it('answers the key for an unknown key, a default when asked', () => {
    expect(t('nav.noSuchKey')).toBe('nav.noSuchKey');
    expect(i18n.t('dx.cont_XX', { defaultValue: 'XX' })).toBe('XX');
    expect(i18n.t('sdr.catIntro_none', { defaultValue: '' })).toBe('');
  });

  it('uses the tables it was given', () => {
    expect(resources.ru.translation).toBe(ru);
    expect(resources.en.translation).toBe(en);
  });
});

describe('pick_language', () => {
  it.each([
    [undefined, 'uk-UA', 'ru'], [undefined, 'BE', 'ru'], [undefined, 'ru', 'ru'], [undefined, 'de-DE', 'en'],
    ['', 'ru-RU', 'ru'], ['en', 'ru-RU', 'en'], [undefined, undefined, 'en'],
  ])('setting %j, browser %j -> %s', (setting, browser, want) => expect(pick_language(setting, browser)).toBe(want));
});
