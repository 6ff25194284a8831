import { describe, expect, it } from 'vitest';
import { region_key_for_entity, region_name, region_of_call, russian_region, split_call } from './regions';

describe('split_call', () => {
  it.each([
    ['R2ABC', { prefix: 'R', digit: '2', suffix: 'ABC' }],
    ['UA9XYZ/P', { prefix: 'UA', digit: '9', suffix: 'XYZ' }],
    ['EA8/DL1ABC', { prefix: 'DL', digit: '1', suffix: 'ABC' }],
    ['3D2AB', { prefix: '3D', digit: '2', suffix: 'AB' }],
    ['DL1ABC/MM', { prefix: 'DL', digit: '1', suffix: 'ABC' }],
  ])('%s', (call, want) => expect(split_call(call)).toEqual(want));

  it.each(['', 'ABC', '1234', 'R2'])('%s has no parts', (call) => expect(split_call(call)).toBeNull());
});

const en = (call: string, key: string) => region_of_call(call, key)?.en ?? null;

describe('region_of_call', () => {
  it.each([
    ['UT1UA', 'UR', 'Kyiv city'],
    ['UR5UA', 'UR', 'Kyiv oblast'],
    ['US5UA', 'UR', 'Kyiv oblast'],
    ['UU4JA', 'UR', 'Crimea / Sevastopol'],
    ['UT5LA', 'UR', 'Kharkiv oblast'],
    ['UT7OA', 'UR', null],
    ['R2FA', 'UA2', 'Kaliningrad oblast'],
    ['RA2KA', 'UA2', 'Kaliningrad oblast'],
    ['R2BA', 'UA', 'Moscow'],
    ['R3BA', 'UA', 'Moscow'],
    ['R3CA', 'UA', 'Moscow'],
    ['R3DA', 'UA', 'Moscow oblast'],
    ['R5DA', 'UA', 'Moscow oblast'],
    ['R7RA', 'UA', 'Sevastopol'],
    ['R7AA', 'UA', 'Krasnodar krai'],
    ['R8WA', 'UA9', 'Bashkortostan'],
    ['UA0ZZ', 'UA9', 'Kamchatka krai'],
    ['UA1BA', 'UA', 'St. Petersburg'],
    ['IT9ABC', 'I', 'Sicilia'],
    ['IS0ABC', 'I', 'Sardegna'],
    ['IX1ABC', 'I', "Valle d'Aosta"],
    ['IK1ABC', 'I', 'Piemonte, Liguria'],
    ['VO1AA', 'VE', 'Newfoundland'],
    ['VE3ABC', 'VE', 'Ontario'],
    ['W6ABC', 'K', 'California'],
    ['JA1ABC/P', 'JA', 'Kanto (Tokyo)'],
    ['VK2ABC', 'VK', 'New South Wales'],
    ['VK9ABC', 'VK', null],
    ['PY2ABC', 'PY', 'São Paulo'],
    ['SP5ABC', 'SP', 'Mazowieckie'],
    ['EA8ABC', 'EA', 'Islas Canarias'],
    ['DL1ABC', 'DL', null],
  ])('%s under %s is %s', (call, key, want) => expect(en(call, key)).toBe(want));
});

it('a Russian letter before its group\'s first row has no region, after the last row keeps it', () => {
  expect(russian_region('4', 'B')?.en).toBe('Volgograd oblast');
  expect(russian_region('0', 'Z')?.en).toBe('Kamchatka krai');
  expect(russian_region('7', 'A')?.en).toBe('Krasnodar krai');
  expect(russian_region('x', 'A')).toBeNull();
});

it('entity keys and names by language', () => {
  expect(region_key_for_entity('Asiatic Russia')).toBe('UA9');
  expect(region_key_for_entity('Germany')).toBe('');
  expect(region_key_for_entity(undefined)).toBe('');
  const r = region_of_call('R3AA', 'UA')!;
  expect(region_name(r, 'ru-RU')).toBe('Москва');
  expect(region_name(r, 'en')).toBe('Moscow');
});
