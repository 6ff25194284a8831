// @vitest-environment jsdom
import { existsSync, readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { test_page } from '../test/dom';
import { entity_flag_code, entity_flag_table, entity_name, region_display_name } from './flag_codes';
import { EntityFlag, IsoFlag } from './flags';
import { change_language } from '../i18n';

const page = test_page();

describe('entity flags', () => {
  it.each([
    ['Andorra', 'ad'], ['Liechtenstein', 'li'], ['Monaco', 'mc'], ['Gibraltar', 'gi'], ['Singapore', 'sg'],
    ['San Marino', 'sm'], ['ITU HQ', 'ch'],
  ])('%s shows its own flag (%s)', (entity, code) => expect(entity_flag_code(entity)).toBe(code));

  it.each([
    ['England', 'gb-eng'], ['Tristan da Cunha & Gough', 'sh-ta'], ['Canary Islands', 'ic'], ['Kosovo', 'xk'],
    ['Asiatic Russia', 'ru'], ['', null], ['Atlantis', null], [null, null],
  ])('%s -> %s', (entity, code) => expect(entity_flag_code(entity)).toBe(code));

  // What the country file answers for K1ABC and KH6ABC.
  it.each([['United States of America', 'us'], ['Hawaii', 'us'], ['Alaska', 'us'], ['Cape Verde', 'cv']])(
    'the country file\'s %s -> %s', (entity, code) => expect(entity_flag_code(entity)).toBe(code));

  it('knows every entity of the built-in country file but the disputed reefs', () => {
    const file = '/usr/share/hamradio-files/cty.dat';
    if (!existsSync(file)) return;
    const names = readFileSync(file, 'latin1').split('\n').filter((l) => /^[^\s].*:/.test(l)).map((l) => l.split(':')[0].trim());
    expect(names.length).toBeGreaterThan(300);
    expect(names.filter((n) => !entity_flag_code(n))).toEqual(['Spratly Islands', 'Scarborough Reef']);
  });

  it('has 348 rows, each with a code the flag set carries', () => {
    expect(Object.keys(entity_flag_table)).toHaveLength(348);
    for (const code of Object.values(entity_flag_table)) expect(code).toMatch(/^([A-Z]{2}|GB-(ENG|SCT|WLS|NIR)|SH-(AC|TA))$/);
  });
});

describe('entity names in the page language', () => {
  it.each([
    ['Fed. Rep. of Germany', 'ru', 'Германия'], // the only entity with its code
    ['United States', 'ru', 'Соединенные Штаты'], // named like its country
    ['United States of America', 'ru', 'Соединенные Штаты'], // the country file's own name for it
    ['Alaska', 'ru', 'Аляска'], // a part of a country by its Russian name
    ['Asiatic Russia', 'ru', 'Азиатская Россия'],
    ['Scotland', 'ru', 'Шотландия'], // a subdivision code, and no platform name
    ['Fed. Rep. of Germany', 'en', 'Fed. Rep. of Germany'],
    ['Alaska', 'en', 'Alaska'],
    ['Atlantis', 'ru', 'Atlantis'], // not in the country file: as it came
    ['', 'ru', ''],
  ])('%s in %s reads %s', (entity, lang, shown) => expect(entity_name(entity, lang)).toBe(shown));

  it('gives every entity of the built-in country file a Russian name', () => {
    const file = '/usr/share/hamradio-files/cty.dat';
    if (!existsSync(file)) return;
    const names = readFileSync(file, 'latin1').split('\n').filter((l) => /^[^\s].*:/.test(l)).map((l) => l.split(':')[0].trim());
    expect(names.filter((n) => !/[А-Яа-яЁё]/.test(entity_name(n, 'ru')))).toEqual([]);
  });
});

describe('flag elements', () => {
  it('renders the flag classes, size and tooltip', async () => {
    const el = (await page.render(<EntityFlag entity="Monaco" size={20} />)).firstElementChild as HTMLElement;
    expect(el.className).toBe('fi fi-mc flag');
    expect(el.style.fontSize).toBe('20px');
    // The tooltip names the entity in the page's language, as the lists do.
    expect(el.title).toBe('Монако');
    change_language('en');
    expect(((await page.render(<EntityFlag entity="European Russia" />)).firstElementChild as HTMLElement).title).toBe('European Russia');
    change_language('ru');
    expect(((await page.render(<EntityFlag entity="European Russia" />)).firstElementChild as HTMLElement).title).toBe('Европейская Россия');
    const iso = (await page.render(<IsoFlag code="DE" />)).firstElementChild as HTMLElement;
    expect(iso.className).toBe('fi fi-de flag');
    expect(iso.style.fontSize).toBe('14px');
    expect(iso.title).toBe('DE');
  });

  it('renders nothing for an unknown entity or no code', async () => {
    expect((await page.render(<EntityFlag entity="Atlantis" />)).innerHTML).toBe('');
    expect((await page.render(<IsoFlag code="" />)).innerHTML).toBe('');
  });
});

it('region names come from the platform, the code when it has none', () => {
  expect(region_display_name('de', 'en')).toBe('Germany');
  expect(region_display_name('DE', 'ru')).toBe('Германия');
  expect(region_display_name('QQ', 'en')).toBe('QQ');
  expect(region_display_name('de', 'not a language!!')).toBe('de');
});
