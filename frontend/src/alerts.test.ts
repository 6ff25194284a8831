import { beforeEach, describe, expect, it } from 'vitest';
import { ALERT_REPEAT_MS, alert_memory, alert_reasons, empty_worked, spot_status, switch_on, wanted_reasons, type Worked } from './alerts';

const worked = (over: Partial<Record<keyof Worked, string[]>> = {}): Worked => {
  const w = empty_worked();
  for (const [k, v] of Object.entries(over)) (w as any)[k] = new Set(v);
  return w;
};

beforeEach(() => alert_memory.clear());

describe('switches', () => {
  it.each([
    ['hunt_country', undefined, true], ['hunt_country', '', true], ['hunt_country', '0', false],
    ['hunt_grid', '', false], ['hunt_grid', '1', true], ['hunt_grid', 'yes', true], ['alert_me', '0', false],
  ])('%s = %j is %s', (key, v, want) => expect(switch_on(v === undefined ? {} : { [key]: v }, key)).toBe(want));
});

describe('wanted_reasons', () => {
  const st = { entity: 'Japan', grid: 'pm95', cont: 'AS', cqz: 25 };
  it('lists what is new, in order, by the default switches', () => {
    expect(wanted_reasons(st, {}, worked())).toEqual(['country', 'cont']);
    expect(wanted_reasons(st, { hunt_grid: '1', hunt_cqz: '1' }, worked())).toEqual(['country', 'grid', 'cont', 'cqz']);
    expect(wanted_reasons(st, { hunt_grid: '1' }, worked({ countries: ['Japan'], grids: ['PM95'], conts: ['AS'] }))).toEqual([]);
  });

  it('zone 0 is a zone', () => {
    expect(wanted_reasons({ cqz: 0 }, { hunt_cqz: '1', hunt_country: '0', hunt_cont: '0' }, worked())).toEqual(['cqz']);
    expect(wanted_reasons({ cqz: 0 }, { hunt_cqz: '1' }, worked({ cqz: ['0'] }))).toEqual([]);
  });
});

describe('alert_reasons', () => {
  const cq = { call: 'JA1ABC', is_cq: true, entity: 'Japan', grid: 'PM95', message: 'CQ JA1ABC PM95' };

  it('a CQ of a new country alerts once in ten minutes', () => {
    expect(alert_reasons(cq, {}, worked(), 'R2ABC', {}, 1000)).toEqual(['newCountry']);
    expect(alert_reasons(cq, {}, worked(), 'R2ABC', {}, 1000 + ALERT_REPEAT_MS - 1)).toBeNull();
    expect(alert_reasons(cq, {}, worked(), 'R2ABC', {}, 1000 + ALERT_REPEAT_MS)).toEqual(['newCountry']);
  });

  it('a new combination of reasons alerts at once', () => {
    expect(alert_reasons(cq, {}, worked(), 'R2ABC', {}, 0)).toEqual(['newCountry']);
    const toMe = { ...cq, is_cq: false, to: 'r2abc', message: 'R2ABC JA1ABC PM95' };
    expect(alert_reasons(toMe, {}, worked(), 'R2ABC', {}, 5)).toEqual(['me']);
  });

  it('a new country that is not a CQ gives no newCountry', () => {
    expect(alert_reasons({ ...cq, is_cq: false }, {}, worked(), '', {}, 0)).toBeNull();
  });

  it.each([
    ['R4*', 'R4XYZ', true], ['R4*', 'UA4XYZ', false], ['R2ABC, UA3AAA', 'UA3AAA', true], ['R2ABC, UA3AAA', 'UA3AA', false],
    ['  r2abc;;ua3aaa ', 'R2ABC', true], ['', 'R2ABC', false],
  ])('alert_calls %j on %s: %s', (calls, call, want) => {
    const r = alert_reasons({ call, message: '' }, { alert_calls: calls }, worked(), '', {}, 0);
    expect(r?.includes('call') ?? false).toBe(want);
  });

  it('alert_text entries match anywhere in the message, case aside', () => {
    const s = { alert_text: 'dx pedition ; 73 DE' };
    expect(alert_reasons({ call: 'A1B', message: 'cq dx pedition' }, s, worked(), '', {}, 0)).toEqual(['text']);
    expect(alert_reasons({ call: 'A1C', message: 'cq test' }, s, worked(), '', {}, 0)).toBeNull();
  });

  it('POTA by the spot list or the word, only when switched on, in the first place', () => {
    const d = { call: 'K1ABC', message: 'CQ POTA K1ABC FN42', is_cq: true, cq_dx: true };
    expect(alert_reasons(d, { alert_pota: '1', alert_cqdx: '1' }, worked(), '', {}, 0)).toEqual(['pota', 'cqdx']);
    expect(alert_reasons({ call: 'W1AW', message: 'CQ W1AW' }, { alert_pota: '1' }, worked(), '', { W1AW: {} }, 0)).toEqual(['pota']);
    expect(alert_reasons({ call: 'W1AX', message: 'CQ POTATO' }, { alert_pota: '1' }, worked(), '', {}, 0)).toBeNull();
    expect(alert_reasons(d, {}, worked(), '', {}, 0)).toBeNull();
  });

  it('forgets old keys instead of growing without end', () => {
    for (let i = 0; i < 50; i++) alert_reasons({ call: `R${i}A`, message: '' }, { alert_calls: 'R*' }, worked(), '', {}, i);
    expect(alert_memory.size).toBe(50);
    alert_reasons({ call: 'R99A', message: '' }, { alert_calls: 'R*' }, worked(), '', {}, 100 + ALERT_REPEAT_MS);
    expect([...alert_memory.keys()]).toEqual(['R99A|call']);
  });
});

describe('spot_status', () => {
  const wanted = worked();
  it.each([
    [{ to: 'R2ABC', entity: 'Japan', is_cq: false }, wanted, 'qrz'],
    [{ entity: 'Japan', is_cq: true }, wanted, 'wanted'],
    [{ entity: 'Japan', is_cq: true }, undefined, 'cq'],
    [{ is_cq: true, cq_dx: true }, undefined, 'cqdx'],
    [{ mode: 'WSPR' }, undefined, 'wspr'],
    [{ mode: 'FT8' }, undefined, 'qsx'],
  ] as const)('%j is %s', (spot, w, want) => expect(spot_status(spot as any, 'R2ABC', {}, w as any)).toBe(want));
});
