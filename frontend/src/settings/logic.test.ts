import { describe, expect, it } from 'vitest';
import { mask_secrets, SECRET_MASK } from '../secrets';
import {
  apply_probe, changed_settings, is_plausible_call, join_code_ok, normalize_call_text, plan_save,
  protocol_for_rig_name, with_rig_name, with_rig_port,
} from './logic';

describe('Save', () => {
  const base = { my_call: 'R2ABC', my_grid: 'KO85TS', language: 'ru', qrz_pass: SECRET_MASK, map_layer: 'dark' };

  it.each([
    ['nothing edited', {}, {}],
    ['a Cyrillic locator with twins', { my_grid: 'ко50ав' }, { my_grid: 'KO50AB' }],
    ['blanks and hyphens in the locator', { my_grid: ' ko-50 ab ' }, { my_grid: 'KO50AB' }],
    ['the call trimmed and upper-cased', { my_call: ' r2abc/p ' }, { my_call: 'R2ABC/P' }],
    ['the call as stored, with blanks', { my_call: ' R2ABC ' }, {}],
    ['a typed secret', { qrz_pass: 'hunter2' }, { qrz_pass: 'hunter2' }],
    ['an emptied locator', { my_grid: '' }, { my_grid: '' }],
  ])('%s', (_, edits, want) => {
    const plan = plan_save(base, { ...base, ...edits });
    expect(plan).toMatchObject({ map: want });
  });

  it('refuses a locator whose letters have no Latin twin, and malformed ones', () => {
    for (const grid of ['ко50аб', 'KO5', 'ZZ99', 'KO85TSX'])
      expect(plan_save(base, { ...base, my_grid: grid }), grid).toEqual({ error: 'invalidGrid' });
  });

  it('leaves keys written elsewhere while the dialog was open', () => {
    // The store moved on (cloud status, map layer); the dialog's copy did not.
    const working = { ...base, my_name: 'Ivan' };
    const sent = changed_settings(base, working);
    expect(sent).toEqual({ my_name: 'Ivan' });
    expect(Object.keys(sent)).not.toContain('map_layer');
  });

  it('never sends the mask of a stored secret, and keeps secrets out of the page', () => {
    expect(changed_settings({}, { eqsl_pass: SECRET_MASK })).toEqual({});
    expect(changed_settings({}, { my_note: SECRET_MASK })).toEqual({ my_note: SECRET_MASK });
    expect(mask_secrets({ lotw_cert_pass: 'x', clublog_api: '', qrz_user: 'me' })).toEqual({
      lotw_cert_pass: SECRET_MASK, clublog_api: '', qrz_user: 'me',
    });
  });
});

describe('radio name and port', () => {
  it.each([
    ['ft-817', 'yaesu_old'],
    ['FT 857D', 'yaesu_old'],
    ['FT-1000MP', 'yaesu_vintage'],
    ['ft100', 'yaesu_vintage'],
    ['FT-1000', 'yaesu_vintage'],
    ['ft-7470', 'yaesu'],
    ['FT-1000MP Mark-V', 'yaesu_vintage'],
    ['FT-991A', 'yaesu'],
    ['FTDX10', 'yaesu'],
    ['ic-7300', 'icom'],
    ['Icom_IC-705', 'icom'],
    ['TS-590SG', 'kenwood'],
    ['KX3', 'kenwood'],
    ['Elecraft K3', 'kenwood'],
    ['my radio', null],
    ['', null],
  ])('%s → %s', (name, want) => {
    expect(protocol_for_rig_name(name)).toBe(want);
  });

  it('the name chooses a protocol only while it is automatic', () => {
    expect(with_rig_name({ rig_protocol: 'kenwood' }, 'IC-7300').rig_protocol).toBe('kenwood');
    expect(with_rig_name({}, 'IC-7300')).toEqual({ rig_name: 'IC-7300', rig_protocol: 'icom' });
    expect(with_rig_name({ rig_protocol: 'auto' }, 'Home rig').rig_protocol).toBe('auto');
  });

  it('a new port after a search drops what the search found; the same port with blanks keeps it', () => {
    const found = { rig_port: '/dev/ttyUSB0', rig_protocol: 'icom', rig_baud: '19200', rig_civ: '94' };
    expect(with_rig_port(found, ' /dev/ttyUSB0 ', true)).toEqual({
      working: { ...found, rig_port: ' /dev/ttyUSB0 ' }, filled: true,
    });
    expect(with_rig_port(found, '/dev/ttyUSB1', true)).toEqual({
      working: { rig_port: '/dev/ttyUSB1', rig_protocol: 'auto', rig_baud: '0', rig_civ: '' }, filled: false,
    });
    // Typed by hand, not by a search: nothing is reset.
    expect(with_rig_port(found, '/dev/ttyUSB1', false).working.rig_protocol).toBe('icom');
  });

  it('a search answer fills the form', () => {
    const r = apply_probe({ rig_port: '', rig_civ: '5A', rig_host: '' }, {
      protocol: 'yaesu_old', port: '/dev/ttyUSB0', baud: 38400, civ: 0, name: 'FT-817 family',
      freq_hz: 14074000, mode: 'USB', choices: ['FT-817', 'FT-857'], others: ['/dev/ttyACM0'],
    });
    expect(r.working).toMatchObject({ rig_protocol: 'yaesu_old', rig_port: '/dev/ttyUSB0', rig_baud: '38400', rig_civ: '5A', rig_name: 'FT-817' });
    expect(r.status).toEqual({
      key: 'settings.rigFoundFamily',
      values: { name: 'FT-817 family', port: '/dev/ttyUSB0', freq: '14.074', mode: 'USB' },
      others: '/dev/ttyACM0',
    });
    const icom = apply_probe({ rig_port: '/dev/x' }, { protocol: 'icom', civ: 0x94, name: 'IC-7300' });
    expect(icom.working).toMatchObject({ rig_port: '/dev/x', rig_baud: '0', rig_civ: '94', rig_name: 'IC-7300' });
    expect(icom.status.key).toBe('settings.rigFound');
    expect(icom.status.values.port).toBe('rigctld');
  });
});

describe('cloud join code', () => {
  it.each([
    ['ABCDE-FGHIJ-KLMNO-PQRST-UVWX', false], // 24 letters
    ['ABCDE-FGHIJ-KLMNO-PQRST-UVWXY', true],
    ['abcde fghij klmno pqrst uvwx9', true],
    [' ABCDE - FGHIJ - KLMNO - PQRST - UVWXY ', true],
    ['ABCDE-FGHIJ-KLMNO-PQRST-UVWXYZ', false],
    ['ÄBCDE-FGHIJ-KLMNO-PQRST-UVWXY', false],
  ])('%s → %s', (code, ok) => {
    expect(join_code_ok(code)).toBe(ok);
  });
});

describe('call signs in the setup', () => {
  it.each([
    ['  r2abc ', 'R2ABC', true],
    ['р2авс', 'P2ABC', true], // Cyrillic look-alikes
    ['уа1аа', 'YA1AA', true],
    ['И2ABC', 'И2ABC', false], // no Latin twin
    ['DL1ABC/P', 'DL1ABC/P', true],
    ['3D2/DL1ABC', '3D2/DL1ABC', true],
    ['DL1ABC/MM', 'DL1ABC/MM', true],
    ['DL/R2ABC', 'DL/R2ABC', true],
    ['DL1ABC/PORTA', 'DL1ABC/PORTA', false], // suffix over four
    ['AB12CDEFG', 'AB12CDEFG', false], // a part over 8
    ['ABCDEF', 'ABCDEF', false], // no digit
    ['K1', 'K1', false],
    ['R2 A B C', 'R2ABC', true],
  ])('%s', (typed, normalized, plausible) => {
    const n = normalize_call_text(typed);
    expect(n).toBe(normalized);
    expect(is_plausible_call(n)).toBe(plausible);
  });

  it('a listener has no plausible call', () => {
    expect(is_plausible_call('R2ABC', true)).toBe(false);
  });
});
