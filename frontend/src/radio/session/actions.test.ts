import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../../test/fake_core')).fake_core());
vi.mock('../../core_bridge', () => core.bridge());

import { receiver_answers } from '../../test/fake_core';

type Mods = Awaited<ReturnType<typeof load>>;

async function load(settings: Record<string, string> = {}, status: Record<string, any> | null = null) {
  vi.resetModules();
  core.calls = [];
  core.answers = {
    ...receiver_answers(),
    rig_ports: () => [],
    sdr_present: () => false,
  };
  const store = await import('../../store');
  const state = { ...(await import('./actions')), ...(await import('./store')) };
  (await import('../../i18n')).change_language('en');
  store.app_store.setState({ settings: { ...settings }, settingsLoaded: true });
  state.prime_from_settings(store.app_store.getState().settings);
  store.app_store.setState({ rxStatus: status });
  const { receivers } = await import('../receivers/list');
  return { ...state, app_store: store.app_store, receivers };
}

const named = (name: string) => core.calls.filter((c) => c.name === name);
const cmds = (kind?: string) => named('rx_command').map((c) => c.args.cmd).filter((c) => !kind || c.cmd === kind);
const flush = () => new Promise((r) => setTimeout(r, 0));

let m: Mods;
beforeEach(() => core.calls.splice(0));
afterEach(() => vi.useRealTimers());

describe('starting', () => {
  it.each([
    ['kiwi.example.net', { host: 'kiwi.example.net', port: 8073, url: '' }],
    ['https://owrx.example.org/', { host: 'owrx.example.org', port: 443, url: 'https://owrx.example.org/' }],
    ['http://owrx.example.org:8090/', { host: 'owrx.example.org', port: 8090, url: 'http://owrx.example.org:8090/' }],
  ])('a web receiver %s starts with its host, port and url', async (src, want) => {
    m = await load({ rx_kiwi: src, rx_freq: '7074', rx_mode: 'FT8' });
    await m.listen();
    const p = named('rx_start')[0].args.params;
    expect(p).toMatchObject({ ...want, freq_khz: 7074, mode: 'usb', lo_cut: 200, hi_cut: 3000, ft8: true, ft4: false, decoder: 'off', audio: true, waterfall: true, wf_zoom: 9 });
    expect(p.rig).toBeUndefined();
    expect(named('save_settings').some((c) => c.args.settings.rx_kiwi === src)).toBe(true);
  });

  it('starts once for two quick Listen presses, and plays at the volume first', async () => {
    m = await load({ rx_kiwi: 'kiwi.example.net', rx_volume: '0.5' });
    const a = m.listen();
    const b = m.listen();
    await Promise.all([a, b]);
    expect(named('rx_start')).toHaveLength(1);
    const order = core.calls.map((c) => c.name);
    expect(order.indexOf('audio_set')).toBeLessThan(order.indexOf('rx_start'));
    expect(named('audio_set')[0].args.params).toMatchObject({ volume: 0.5, muted: false });
    expect(named('audio_enable')[0].args).toEqual({ on: true });
  });

  it('does nothing without a host', async () => {
    m = await load({ rx_kiwi: '' });
    await m.listen();
    expect(named('rx_start')).toHaveLength(0);
  });

  it('looks for the radio when no port is set and saves what it found', async () => {
    m = await load({ rx_kiwi: 'rig:', rx_mode: 'USB', rx_freq: '14200' });
    core.answers.rig_probe = () => ({ protocol: 'civ', port: '/dev/ttyUSB0', baud: 19200, civ: 148, name: 'IC-7300', choices: [], audio_in: 'USB Audio' });
    await m.listen();
    const saved = named('save_settings').map((c) => c.args.settings).find((s) => 'rig_port' in s);
    expect(saved).toEqual({
      rig_port: '/dev/ttyUSB0', rig_protocol: 'civ', rig_baud: '19200', rig_civ: '94', rig_name: 'IC-7300',
      rig_audio_in: 'USB Audio', rig_audio_out: '',
    });
    expect(named('rig_probe')[0].args.cfg).toMatchObject({ port: '', protocol: 'auto' });
    const p = named('rx_start')[0].args.params;
    expect(p).toMatchObject({ host: 'rig', port: 0, mode: 'usb', ft8: false });
    expect(p.rig).toMatchObject({ protocol: 'civ', port: '/dev/ttyUSB0', baud: 19200, civ: 148 });
    expect(m.app_store.getState().toast).toBe('Found IC-7300 on /dev/ttyUSB0');
  });

  it('stops an own start on a failed probe, saves nothing and reports it', async () => {
    m = await load({ rx_kiwi: 'rig:' });
    core.answers.rig_probe = () => {
      throw 'no radio answered';
    };
    await m.listen();
    expect(named('rx_start')).toHaveLength(0);
    expect(named('save_settings').some((c) => 'rig_port' in c.args.settings)).toBe(false);
    expect(m.app_store.getState().toast).toBe('no radio answered');
    expect(named('ui_log').map((c) => c.args.msg)).toContain('rig start: no radio answered');
  });

  it('starts the dongle and the online band with their configurations', async () => {
    m = await load({ rx_kiwi: 'sdr:', sdr_host: ' 10.0.0.5:1234 ' });
    await m.listen();
    expect(named('rx_start')[0].args.params.rig).toMatchObject({ protocol: 'sdr', sdr_host: '10.0.0.5:1234' });
    m = await load({ rx_kiwi: 'air:', site_token: 'tok', my_grid: 'jo60ab12' });
    await m.listen();
    expect(named('rx_start')[0].args.params.rig).toMatchObject({ protocol: 'air', token: 'tok', grid: 'JO60AB' });
  });
});

describe('tuning', () => {
  const kiwi = { running: true, source: 'kiwi', max_freq_khz: 30000, ranges_khz: [] };

  it('clamps 145.5 MHz to a 30 MHz receiver and tunes it', async () => {
    m = await load({ rx_kiwi: 'kiwi.example.net', rx_bands: '0-30000000', rx_mode: 'USB', rx_freq: '14200' }, kiwi);
    m.tune_to(145500);
    expect(m.radio_store.getState().freq).toBe(30000);
    expect(cmds('tune')[0]).toEqual({ cmd: 'tune', freq_khz: 30000, mode: 'usb', lo_cut: 200, hi_cut: 3000 });
    expect(cmds('waterfall')[0]).toEqual({ cmd: 'waterfall', zoom: 9, cf_khz: 30000 });
  });

  it('keeps FT8 on 6 m and forces FM at 118 MHz', async () => {
    m = await load({ rx_kiwi: 'rig:', rx_bands: '0-6000000000', rx_mode: 'FT8' }, { running: true, source: 'rig', max_freq_khz: 2000000 });
    m.tune_to(50313);
    await flush();
    expect(m.radio_store.getState().mode).toBe('FT8');
    m.tune_to(118000);
    await flush();
    expect(m.radio_store.getState().mode).toBe('FM');
    expect(cmds('tune').at(-1)).toMatchObject({ freq_khz: 118000, mode: 'nbfm', lo_cut: -6000, hi_cut: 6000 });
    expect(cmds('ft8').at(-1)).toEqual({ cmd: 'ft8', on: false, ft4: false });
    expect(named('save_settings').some((c) => c.args.settings.rx_mode === 'FM')).toBe(true);
  });

  it('moves the dial with the mode', async () => {
    m = await load({ rx_kiwi: 'kiwi.example.net', rx_freq: '7074', rx_mode: 'FT8' }, kiwi);
    m.choose_mode('FT4');
    expect(m.radio_store.getState().freq).toBe(7047.5);
    expect(cmds('ft8').at(-1)).toEqual({ cmd: 'ft8', on: true, ft4: true });
    m.tune_to(7000);
    m.choose_mode('WEFAX');
    expect(m.radio_store.getState().freq).toBe(7878.1);
    expect(cmds('decoder').at(-1)).toEqual({ cmd: 'decoder', name: 'fax' });
  });

  it.each([
    ['LSB', '2m', 'FM', 145500], ['USB', '2m', 'USB', 144300], ['FT8', 'QO-100', 'FT8', 10489540], ['FT8', '40m', 'FT8', 7074],
  ])('in %s the band %s without memory tunes %s at %s kHz', async (mode, band, wantMode, khz) => {
    m = await load({ rx_kiwi: 'rig:', rx_bands: '0-11000000000', rx_mode: mode, rx_freq: '14200' });
    m.choose_band(band);
    await flush();
    expect(m.radio_store.getState()).toMatchObject({ mode: wantMode, freq: khz });
  });

  it('returns to what was used on a band', async () => {
    m = await load({ rx_kiwi: 'rig:', rx_bands: '0-6000000000', rx_mode: 'CW', rx_freq: '7012' }, { running: true, source: 'rig', message: 'receiving', freq_khz: 7012 });
    m.note_status(m.app_store.getState().rxStatus);
    m.choose_band('20m');
    expect(m.radio_store.getState()).toMatchObject({ mode: 'CW', freq: 14050 });
    m.choose_band('40m');
    expect(m.radio_store.getState()).toMatchObject({ mode: 'CW', freq: 7012 });
  });

  it('tunes steps and changes the step within the table', async () => {
    m = await load({ rx_kiwi: 'rig:', rx_bands: '0-6000000000', rx_mode: 'USB', rx_freq: '14200', rx_step: '0.1' });
    m.tune_steps(3);
    expect(m.radio_store.getState().freq).toBeCloseTo(14200.3, 9);
    m.tune_steps(-1, true);
    expect(m.radio_store.getState().freq).toBeCloseTo(14200.29, 9);
    for (let i = 0; i < 9; i++) m.change_step(1);
    expect(m.radio_store.getState().step).toBe(10);
    for (let i = 0; i < 9; i++) m.change_step(-1);
    expect(m.radio_store.getState().step).toBe(0.001);
  });
});

describe('following the radio', () => {
  const rig = (p: object) => ({ running: true, source: 'rig', rig_connected: true, ...p });

  it('takes the dial turned by hand, but not within a second of a tune in the tab', async () => {
    m = await load({ rx_kiwi: 'rig:', rx_bands: '0-6000000000', rx_mode: 'USB', rx_freq: '7074' });
    m.follow_rig(rig({ freq_khz: 7076, rig_mode: 'USB' }), Date.now());
    expect(m.radio_store.getState().freq).toBe(7076);
    expect(cmds('tune')).toHaveLength(0);
    m.tune_to(7080);
    m.follow_rig(rig({ freq_khz: 7076, rig_mode: 'USB' }), Date.now() + 500);
    expect(m.radio_store.getState().freq).toBe(7080);
    m.follow_rig(rig({ freq_khz: 7076, rig_mode: 'USB' }), Date.now() + 1500);
    expect(m.radio_store.getState().freq).toBe(7076);
    m.follow_rig({ ...rig({ freq_khz: 7000 }), rig_connected: false }, Date.now() + 5000);
    expect(m.radio_store.getState().freq).toBe(7076);
  });

  it('takes the rig mode and keeps AM with synchronous AM', async () => {
    m = await load({ rx_kiwi: 'rig:', rx_mode: 'USB', rx_freq: '7074' }, rig({}));
    m.follow_rig(rig({ freq_khz: 7074, rig_mode: 'LSB' }), Date.now());
    expect(m.radio_store.getState().mode).toBe('LSB');
    expect(cmds('tune').at(-1)).toMatchObject({ mode: 'lsb' });
    m.apply_frequency_and_mode(7074, 'AM', false);
    m.set_sam(true);
    const before = cmds('tune').length;
    m.follow_rig(rig({ freq_khz: 7074, rig_mode: 'AM' }), Date.now());
    expect(m.radio_store.getState().mode).toBe('AM');
    expect(cmds('tune').length).toBe(before);
  });
});

describe('sources', () => {
  it('switches to an own source, remembers the web receiver and starts again when it was running', async () => {
    m = await load({ rx_kiwi: 'kiwi.example.net:8073', rx_freq: '7074' }, { running: true, source: 'kiwi' });
    core.answers.rig_ports = () => [{ path: '/dev/ttyUSB0' }];
    await m.app_store.getState().saveSettings({ rig_port: '/dev/ttyUSB0', rig_protocol: 'civ' });
    await m.use_my_device();
    const saved = Object.assign({}, ...named('save_settings').map((c) => c.args.settings));
    expect(saved).toMatchObject({ rx_kiwi_net: 'kiwi.example.net:8073', own_kind: 'rig', rx_kiwi: 'rig:', rx_bands: '0-6000000000', rx_src: '' });
    expect(named('rx_stop')).toHaveLength(1);
    expect(named('rx_start')[0].args.params).toMatchObject({ host: 'rig', freq_khz: 7074 });
    expect(m.radio_store.getState().source).toBe('rig:');
  });

  const com3 = [{ path: 'COM3' }];
  it.each([
    ['a dongle and no ports', {}, [], true, 'sdr:'],
    ['nothing found, the SDR picked last', { own_kind: 'sdr' }, [], false, 'sdr:'],
    ['nothing found', {}, [], false, 'rig:'],
    // A bare serial port is no radio: the dongle wins.
    ['a dongle beside a serial port', {}, com3, true, 'sdr:'],
    ['an rtl_tcp address beside a serial port', { sdr_host: '192.0.2.5:1234' }, com3, false, 'sdr:'],
    ['the configured transceiver beside a dongle', { rig_port: 'COM3' }, com3, true, 'rig:'],
    ['both, the SDR picked last', { rig_port: 'COM3', own_kind: 'sdr' }, com3, true, 'sdr:'],
    ['a network transceiver', { rig_port: 'tcp:127.0.0.1:4532' }, [], true, 'rig:'],
    ['a configured port that is gone', { rig_port: 'COM9' }, com3, false, 'rig:'],
  ])('my device with %s means %s', async (_what, settings, ports, dongle, want) => {
    m = await load(settings as Record<string, string>);
    core.answers.rig_ports = () => ports;
    core.answers.sdr_present = () => dongle;
    await m.use_my_device();
    expect(m.radio_store.getState().source).toBe(want);
    expect(m.radio_store.getState().sdrPresent).toBe(dongle);
  });

  it('lets the user pick the SDR or the transceiver, and remembers the pick', async () => {
    m = await load({ rx_kiwi: 'rig:', rig_port: 'COM3' });
    core.answers.sdr_present = () => true;
    await m.choose_own_kind('sdr');
    expect(m.radio_store.getState().source).toBe('sdr:');
    await m.choose_own_kind('rig');
    expect(m.radio_store.getState().source).toBe('rig:');
    expect(named('save_settings').map((c) => c.args.settings.own_kind).filter(Boolean)).toEqual(['sdr', 'rig']);
  });

  it('goes back to the last web receiver', async () => {
    m = await load({ rx_kiwi: 'rig:', rx_kiwi_net: 'kiwi.example.net' });
    await m.use_online_sdr();
    expect(m.radio_store.getState().source).toBe('kiwi.example.net');
  });
});

describe('tune requests', () => {
  it('tune locally with the FT8 offset as passband', async () => {
    m = await load({ rx_kiwi: 'kiwi.example.net', rx_bands: '0-30000000' }, { running: true, source: 'kiwi' });
    await m.take_tune_request({ dial_khz: 14074, mode: 'ft8', df: 100 }, m.receivers);
    expect(m.radio_store.getState()).toMatchObject({ freq: 14074, mode: 'FT8', override: { lo: 50, hi: 220 } });
    expect(cmds('tune').at(-1)).toMatchObject({ lo_cut: 50, hi_cut: 220 });
  });

  it('say so when no receiver has the frequency', async () => {
    m = await load({ rx_kiwi: 'kiwi.example.net', rx_bands: '0-30000000' });
    core.answers.kiwi_list = () => [{ url: 'http://a.example:8073', name: 'A', users: 0, users_max: 4, bands: '0-30000000' }];
    await m.take_tune_request({ dial_khz: 145800, mode: 'fm' }, m.receivers);
    expect(m.app_store.getState().toast).toBe('No free verified receiver has 145.800 MHz');
  });
});
