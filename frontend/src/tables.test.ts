import { describe, expect, it } from 'vitest';
import {
  air_rig_config, band_for_mhz, band_list, sort_bands, default_rst, is_valid_call, log_mode_for, mod_key_label, mode_dials,
  new_qso_form, rig_config_from_settings, rig_configured, rig_mode_to_rx_mode, sdr_rig_config,
} from './tables';

describe('band_for_mhz', () => {
  it.each([
    [14.35, '20m'], [14, '20m'], [14.3501, null], [3400, '9cm'], [5800, '6cm'], [11, null], [1.8, '160m'],
    [10489.7, '3cm'], [0, null],
  ])('%s MHz is %s', (mhz, band) => expect(band_for_mhz(mhz)).toBe(band));

  it('the band table has its 17 names', () => expect(band_list).toHaveLength(17));
});

describe('sort_bands', () => {
  it('orders worked bands by the band table, not as text', () => {
    expect(sort_bands(['10m', '12m', '15m', '160m', '20m', '2m', '70cm', '40m', '6m'])).toEqual(
      ['160m', '40m', '20m', '15m', '12m', '10m', '6m', '2m', '70cm']);
    expect(sort_bands(['3cm', '1.25m', '2190m', '', 'x', '630m'])).toEqual(['2190m', '630m', '1.25m', '3cm', '', 'x']);
  });
});

describe('modes', () => {
  it.each([
    ['usb', 'SSB'], ['LSB', 'SSB'], ['WEFAX', 'DIGI'], ['wspr', 'DIGI'], ['APRS', 'DIGI'], ['JS8', 'SSB'],
    ['', 'SSB'], [undefined, 'SSB'], ['ft8', 'FT8'], ['cw', 'CW'], ['MSK144', 'MSK144'],
  ])('log_mode_for(%s) = %s', (m, want) => expect(log_mode_for(m)).toBe(want));

  it.each([
    ['DATA-L', 'lsb'], ['AM-N', 'am'], ['DV', 'nbfm'], ['WFM', 'nbfm'], ['CW-R', 'cw'], ['USB', 'usb'], ['RTTY', 'usb'],
  ])('rig mode %s listens as %s', (m, want) => expect(rig_mode_to_rx_mode(m)).toBe(want));

  it.each([['CW', '599'], ['psk31', '599'], ['FT8', '-10'], ['Q65', '-10'], ['SSB', '59'], ['FM', '59']])(
    'default report for %s is %s', (m, want) => expect(default_rst(m)).toBe(want),
  );

  it('FT8 dials start with the HF list and end with the satellite', () => {
    expect(mode_dials.FT8[0]).toEqual(['160m', 1840]);
    expect(mode_dials.FT8.at(-1)).toEqual(['QO-100', 10489540]);
    expect(mode_dials.FT8).toHaveLength(15);
  });
});

describe('rig configs', () => {
  it('reads the settings with their fallbacks', () => {
    expect(rig_config_from_settings({ rig_civ: '94', rig_baud: 'abc' })).toEqual({
      protocol: 'auto', port: '', baud: 0, civ: 148, host: '', audio_in: '', ptt: 'cat', audio_out: '', tx_level: 0.5,
    });
    const c = rig_config_from_settings({ rig_protocol: 'icom', rig_port: 'COM3', rig_baud: '19200', rig_tx_level: '35', rig_ptt: 'rts' });
    expect(c).toMatchObject({ protocol: 'icom', port: 'COM3', baud: 19200, tx_level: 0.35, ptt: 'rts' });
    expect(rig_config_from_settings({ rig_civ: 'zz', rig_tx_level: 'x' })).toMatchObject({ civ: 0, tx_level: 0.5 });
  });

  it.each([
    [{ rig_port: 'COM1' }, true], [{ rig_protocol: 'rigctld' }, true], [{ rig_protocol: 'icom' }, false], [{}, false],
  ])('rig_configured(%j) = %s', (s, want) => expect(rig_configured(s)).toBe(want));

  it('builds the SDR and online-band configs', () => {
    expect(sdr_rig_config({ sdr_host: ' 10.0.0.5:1234 ', sdr_ppm: '-3', sdr_bias: '1' })).toMatchObject({
      protocol: 'sdr', sdr_host: '10.0.0.5:1234', sdr_gain: 'auto', sdr_ppm: -3, sdr_bias: true, tx_level: 0,
    });
    expect(air_rig_config({ site_token: 'tok', my_grid: 'ko85usab' })).toMatchObject({
      protocol: 'air', token: 'tok', grid: 'KO85US', audio_in: 'air', audio_out: 'air', tx_level: 0.8,
    });
  });
});

describe('calls and forms', () => {
  it.each([
    ['R2ABC', true], ['UA9XYZ', true], ['DL1ABC/P', true], ['EA8/DL1ABC', true], ['3D2AB', true], ['K1A', true],
    ['r2abc', false], ['AB', false], ['ABC', false], ['R2AB1', false], ['R2ABC/TOOLONG', false], ['12345', false],
  ])('is_valid_call(%s) = %s', (call, ok) => expect(is_valid_call(call)).toBe(ok));

  it('a new form carries the band frequency, the mode report and the UTC time', () => {
    const f = new_qso_form('20m', 'CW', new Date(Date.UTC(2026, 0, 2, 3, 4, 5)));
    expect(f).toMatchObject({ freq: '14.2', rst_sent: '599', rst_rcvd: '599', date: '20260102', time: '030405', call: '' });
    expect(new_qso_form('9cm', 'FT8').freq).toBe('');
  });

  it('names the modifier key by platform', () => {
    expect(mod_key_label(true)).toBe('⌘');
    expect(mod_key_label(false)).toBe('Ctrl');
  });
});
