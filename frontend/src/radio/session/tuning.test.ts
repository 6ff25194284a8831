import { describe, expect, it } from 'vitest';
import { change_language } from '../../i18n';
import {
  allowed_modes, band_enabled, band_of, band_target, clamp_dial, format_dial, parse_web_source, passband_for,
  preset_dial, read_dial_entry, request_mode, step_label,
} from './tuning';

describe('the dial', () => {
  it.each([
    [14074, '14.074.000'], [7047.5, '7.047.500'], [145500, '145.500.000'], [10489540, '10489.540.000'],
    [999, '0.999.000'], [14074.0005, '14.074.001'],
  ])('format_dial(%s) = %s', (khz, text) => expect(format_dial(khz)).toBe(text));

  it.each([
    ['14.074.000', 14074], ['7074', 7074], ['7,074', 7074], ['145.5', 145500], ['0.999', 999], [' 14 074 ', 14074],
    ['3.573,5', 3573.5], ['abc', null], ['14.07a', null], ['1e3', null], ['', null], ['0', null], ['-7074', null],
  ])('the entry %j reads as %s kHz', (text, khz) => {
    const got = read_dial_entry(text);
    if (khz === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(khz, 6);
  });

  it('labels the steps with the units of the page\'s language', () => {
    change_language('en');
    expect([0.001, 0.005, 0.01, 0.1, 1, 10].map(step_label)).toEqual(['1 Hz', '5 Hz', '10 Hz', '100 Hz', '1 kHz', '10 kHz']);
    change_language('ru');
    expect([0.001, 1].map(step_label)).toEqual(['1 Гц', '1 кГц']);
  });
});

describe('modes and bands', () => {
  it('finds a band with 50 kHz of slack and none between', () => {
    expect([band_of(7074), band_of(7250), band_of(7251), band_of(10489540), band_of(118000)]).toEqual(['40m', '40m', null, 'QO-100', null]);
  });

  it.each([
    [14074, ['FT8', 'FT4', 'WSPR', 'RTTY', 'SSTV', 'WEFAX'], ['FM', 'MSK144', 'APRS']],
    [50313, ['FT8', 'FT4', 'MSK144', 'FM', 'WSPR'], ['SSTV', 'APRS', 'WEFAX']],
    [118000, ['AM', 'FM', 'USB'], ['FT8', 'WEFAX', 'MSK144']],
    [145500, ['FT8', 'WSPR', 'SSTV', 'MSK144', 'APRS', 'FM'], ['FT4', 'RTTY']],
    [432000, ['FT8', 'MSK144', 'APRS'], ['WSPR', 'SSTV']],
    [10489540, ['FT8', 'FT4', 'SSTV', 'FM'], ['MSK144', 'APRS', 'WEFAX']],
    [7000, ['WEFAX', 'CW'], ['FM']],
  ])('at %s kHz allows %j and not %j', (khz, yes, no) => {
    const a = allowed_modes(khz);
    for (const m of yes) expect(a.has(m), m).toBe(true);
    for (const m of no) expect(a.has(m), m).toBe(false);
  });

  it('presets the dial of the mode', () => {
    expect(preset_dial('FT4', 7074)).toBe(7047.5);
    expect(preset_dial('WEFAX', 7000)).toBe(7878.1);
    expect(preset_dial('FT8', 118000)).toBeNull();
    expect(preset_dial('USB', 7074)).toBeNull();
  });

  it('gives SSTV below 10 MHz the lower sideband', () => {
    expect(passband_for('SSTV', 7171)).toEqual({ lo: -3000, hi: -200, demod: 'lsb' });
    expect(passband_for('SSTV', 14230).demod).toBe('usb');
    expect(passband_for('NOPE', 14230)).toEqual(passband_for('USB', 14230));
  });

  it('reads the mode of a tune request', () => {
    expect([request_mode('ssb', 7100), request_mode('SSB', 14200), request_mode('cw', 1), request_mode(undefined, 1), request_mode('JS8', 1)])
      .toEqual(['LSB', 'USB', 'CW', 'FT8', 'FT8']);
  });

  it('targets a band without memory by the mode and the receiver', () => {
    expect(band_target('2m', 'LSB', null)).toEqual({ mode: 'FM', khz: 145500 });
    expect(band_target('2m', 'USB', null)).toEqual({ mode: 'USB', khz: 144300 });
    expect(band_target('QO-100', 'FT8', null)).toEqual({ mode: 'FT8', khz: 10489540 });
    expect(band_target('QO-100', 'AM', null)).toEqual({ mode: 'USB', khz: 10489700 });
    expect(band_target('40m', 'AM', null)).toEqual({ mode: 'AM', khz: 7100 });
    // A receiver that covers part of the band only: the middle of that part.
    expect(band_target('40m', 'FT8', { ranges_khz: [[7100, 30000]] })).toEqual({ mode: 'FT8', khz: 7150 });
  });
});

describe('what a receiver can tune', () => {
  const kiwi = { running: true, max_freq_khz: 30000, ranges_khz: [] };
  it('clamps to the receiver', () => {
    expect(clamp_dial(145500, kiwi, '0-30000000')).toBe(30000);
    expect(clamp_dial(145500, null, '0-6000000000')).toBe(145500);
    expect(clamp_dial(145500, null, '')).toBe(30000);
    expect(clamp_dial(100, kiwi, '150000-30000000')).toBe(150);
    expect(clamp_dial(14074.00049, kiwi, '')).toBe(14074);
    const split = { max_freq_khz: 30000, ranges_khz: [[0, 32000], [144000, 146000]] };
    expect([clamp_dial(40000, split, ''), clamp_dial(150000, split, '')]).toEqual([40000, 146000]);
  });

  it('enables the bands it has', () => {
    expect(band_enabled('2m', kiwi, '0-30000000')).toBe(false);
    expect(band_enabled('2m', kiwi, '0-30000000,144000000-146000000')).toBe(true);
    expect(band_enabled('6m', { running: true, ranges_khz: [[49000, 51000]] }, '')).toBe(true);
    expect(band_enabled('20m', null, '')).toBe(true);
    expect(band_enabled('6m', null, '')).toBe(false);
    expect(band_enabled('6m', { running: true, max_freq_khz: 1766000 }, '')).toBe(true);
  });
});

describe('web receiver addresses', () => {
  it.each([
    ['kiwi.example.net', { host: 'kiwi.example.net', port: 8073, url: '' }],
    ['kiwi.example.net:8074', { host: 'kiwi.example.net', port: 8074, url: '' }],
    ['https://owrx.example.org/', { host: 'owrx.example.org', port: 443, url: 'https://owrx.example.org/' }],
    ['http://owrx.example.org:8090/x', { host: 'owrx.example.org', port: 8090, url: 'http://owrx.example.org:8090/x' }],
    ['http://owrx.example.org', { host: 'owrx.example.org', port: 80, url: 'http://owrx.example.org' }],
    [' 192.168.1.20:8073/ ', { host: '192.168.1.20', port: 8073, url: '' }],
  ])('%s', (text, want) => expect(parse_web_source(text)).toEqual(want));

  it.each(['', 'http://', 'not a host!!', 'kiwi.example.net:abc', 'kiwi.example.net:70000', 'kiwi example', 'host!:8073'])(
    'names no receiver: %j', (text) => expect(parse_web_source(text)).toBeNull());
});
