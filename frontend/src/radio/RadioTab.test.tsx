// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () => core.bridge());

import { click, set_value, test_page } from '../test/dom';
import { receiver_answers } from '../test/fake_core';

// jsdom has no canvas: the drawing code must live with a missing context.
HTMLCanvasElement.prototype.getContext = (() => null) as any;

const page = test_page();

async function mount(settings: Record<string, string> = {}) {
  vi.resetModules();
  core.calls = [];
  core.listeners = new Map();
  core.answers = {
    ...receiver_answers(), remote_push: () => null, geo_ip: () => [50, 14],
  };
  (await import('../i18n')).change_language('en');
  const { app_store } = await import('../store');
  const { RadioTab } = await import('./RadioTab');
  const state = { ...(await import('./session/actions')), ...(await import('./session/store')) };
  const wf = await import('./sound/Waterfall');
  app_store.setState({ settings: { ...settings }, settingsLoaded: true, rxStatus: null });
  await page.render(<RadioTab active compact={false} />);
  return { app_store, ...state, wf };
}

const q = <T extends Element = HTMLElement>(sel: string) => page.host.querySelector(sel) as T;
const named = (name: string) => core.calls.filter((c) => c.name === name);


describe('the Radio tab', () => {
  it('opens the receiver list with Choose and closes it with a second press', async () => {
    const m = await mount({ rx_kiwi: 'kiwi.example.net', rx_freq: '7074', rx_mode: 'USB' });
    Object.assign(core.answers, { kiwi_list: () => [], kiwi_list_limited: () => [] });
    const choose = [...page.host.querySelectorAll('button')].find((b) => b.textContent === 'Choose')!;
    // A press is a mousedown, then the click: the list's outside-press rule must not undo the toggle.
    const press = () => act(async () => {
      choose.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      choose.click();
    });
    await press();
    expect(m.radio_store.getState().listOpen).toBe(true);
    await press();
    expect(m.radio_store.getState().listOpen).toBe(false);
  });

  it('starts the receiver from Listen and shows Stop while it runs', async () => {
    const m = await mount({ rx_kiwi: 'kiwi.example.net', rx_freq: '7074', rx_mode: 'USB' });
    expect(q('.dial').textContent).toBe('7.074.000');
    await click(q('.listen-btn'));
    expect(named('rx_start')[0].args.params).toMatchObject({ host: 'kiwi.example.net', port: 8073, freq_khz: 7074, mode: 'usb' });
    await act(async () => m.app_store.setState({ rxStatus: { running: true, message: 'receiving', source: 'kiwi', smeter_db: -80.4 } }));
    expect(q('.stop-btn')).not.toBeNull();
    expect(q('.rx-state').textContent).toBe('receiving');
    expect(q('.level-text').textContent).toBe('-80 dBm');
    expect(q<HTMLInputElement>('input[name="rx-address"]').disabled).toBe(true);
  });

  it('says a typed text that names no receiver is no address, and tries no host', async () => {
    const m = await mount({ rx_kiwi: 'not a host!!', rx_freq: '7074', rx_mode: 'USB', rx_favorites_init: '1' });
    await click(q('.listen-btn'));
    expect(named('rx_start')).toHaveLength(0);
    expect(m.radio_store.getState().failure).toMatch(/^This is not a receiver address/);
    expect(q('.source-group .rx-note').textContent).toMatch(/^This is not a receiver address/);
  });

  it('keeps Listen off for the online band without registration, and offers the registration', async () => {
    const m = await mount({ rx_kiwi: 'air:' });
    expect(q<HTMLButtonElement>('.listen-btn').disabled).toBe(true);
    expect(q('.source-group').textContent).toContain('needs the program to be registered');
    await click(q('button[name="register"]'));
    expect(m.app_store.getState().setupOpen).toBe(true);
  });

  it('says beside Listen why listening failed, shows it in the state and logs it', async () => {
    const m = await mount({ rx_kiwi: 'kiwi.example.net', rx_freq: '7074', rx_mode: 'USB', rx_favorites_init: '1' });
    const note = () => q('.rx-note');
    const logged = () => named('ui_log').map((c) => c.args.msg);
    // A start the core refuses.
    core.answers.rx_start = () => Promise.reject('KiwiSDR kiwi.example.net:8073: could not resolve the host name (host not found)');
    await click(q('.listen-btn'));
    // The tab says it as a sentence; the log keeps the core's words.
    expect(note().textContent).toBe('KiwiSDR kiwi.example.net:8073 cannot be found: check the address and the internet connection');
    expect(note().classList.contains('rx-failure')).toBe(true);
    expect(q('.rx-state').textContent).toBe('failed');
    expect(q('.rx-state').getAttribute('title')).toBe(note().textContent);
    expect(logged()).toContain('listen failed on kiwi.example.net: KiwiSDR kiwi.example.net:8073: could not resolve the host name (host not found)');
    // A session that ends with an error; sound coming in puts it away.
    core.answers.rx_start = () => null;
    await click(q('.listen-btn'));
    expect(note().textContent).toBe('');
    await act(async () => core.emit('rx:error', 'KiwiSDR kiwi.example.net:8073 closed the connection (1000 bye)'));
    expect(note().textContent).toBe('KiwiSDR kiwi.example.net:8073 closed the connection (1000 bye)');
    await act(async () => m.app_store.setState({ rxStatus: { running: true, message: 'receiving', source: 'kiwi.example.net:8073' } }));
    expect(note().textContent).toBe('');
  });

  it('says the public receivers are loading until the first-run list comes, and when they cannot be reached', async () => {
    let fail: (e: unknown) => void = () => {};
    const pending = () => new Promise((_res, rej) => (fail = rej));
    const m = await mount({});
    const r = await import('./receivers/list');
    await act(async () => void (await r.load_receivers(true)));  // the tab's own first load
    core.answers.kiwi_list = pending;
    core.answers.kiwi_list_limited = () => [];
    const load = r.load_receivers(true);
    await act(async () => new Promise((res) => setTimeout(res, 0)));
    expect(q('.rx-note').textContent).toBe('Loading the public receivers…');
    await act(async () => {
      fail('Could not resolve host: rx.example');
      await load;
    });
    expect(q('.rx-note').textContent).toBe('No internet connection: the public receiver lists cannot be loaded');
    const e = { kind: 'kiwi', url: 'http://hf.example.net:8073', name: 'hf', users: 0, users_max: 4, snr: '20', bands: '0-30000000' };
    core.answers.kiwi_list = () => [e];
    await act(async () => void (await r.load_receivers(true)));
    expect(m.radio_store.getState().source).toBe('hf.example.net:8073');
    expect(q('.rx-note').textContent).toBe('');
  });

  it('keeps a receiver picked from the list as its entry, so the failover goes to the nearest', async () => {
    // a: the current receiver; b: 500 km away, fair; c: 16,000 km away, excellent.
    const e = (name: string, gps: [number, number], snr: string) =>
      ({ kind: 'kiwi', url: `http://${name}.example.net:8073`, name, users: 0, users_max: 4, snr, bands: '0-30000000', gps });
    const list = [e('a', [50, 10], '20'), e('b', [50, 17], '15'), e('c', [-35, 150], '35')];
    const m = await mount({ rx_freq: '7074', rx_mode: 'USB', rx_favorites_init: '1' });
    core.answers.kiwi_list = () => list;
    core.answers.kiwi_list_limited = () => [];
    core.answers.kiwi_info = () => ({ name: '', loc: '', gps: null });
    const r = await import('./receivers/list');
    await act(async () => void (await r.load_receivers(true)));
    await act(async () => r.pick_receiver(r.receivers.loaded()!.find((x) => x.name === 'a')!));
    await act(async () => new Promise((res) => setTimeout(res, 700)));
    expect(m.radio_store.getState().rxInfo?.host).toBe('a.example.net:8073');
    expect(named('kiwi_info')).toHaveLength(0);
    await r.save_favourite('mine', '');
    const fav = JSON.parse(named('save_settings').map((c) => c.args.settings.rx_favorites).filter(Boolean).at(-1));
    expect(fav[0].src).toMatchObject({ url: 'http://a.example.net:8073', gps: [50, 10] });
    await act(async () => m.app_store.setState({ rxStatus: { running: true, message: 'connecting', source: 'a.example.net:8073' } }));
    await act(async () => core.emit('rx:error', 'KiwiSDR a.example.net:8073: Connection refused'));
    await act(async () => new Promise((res) => setTimeout(res, 0)));
    expect(m.radio_store.getState().source).toBe('b.example.net:8073');
  });

  it('looks a typed address up with its port, 600 ms after the last key', async () => {
    const m = await mount({ rx_freq: '7074', rx_mode: 'USB', rx_favorites_init: '1' });
    core.answers.kiwi_info = () => ({ name: 'Kiwi Hill', loc: 'Hill', gps: null });
    m.radio_store.setState({ rxInfo: { host: 'old.example.net:8073', iso: 'de', name: 'Old', loc: '' } });
    const field = q<HTMLInputElement>('input[name="rx-address"]');
    await set_value(field, 'Kiwi.Example.net:8074');
    // Another receiver's info stands no more.
    expect(m.radio_store.getState().rxInfo).toBeNull();
    await act(async () => new Promise((res) => setTimeout(res, 700)));
    expect(named('kiwi_info').map((c) => c.args.url)).toEqual(['kiwi.example.net:8074']);
    expect(m.radio_store.getState().rxInfo).toEqual({ host: 'kiwi.example.net:8074', iso: '', name: 'Kiwi Hill', loc: 'Hill' });
  });

  it('offers the SDR beside the transceiver and says when no dongle is there', async () => {
    const m = await mount({ rx_kiwi: 'rig:', rx_favorites_init: '1' });
    core.answers.sdr_present = () => false;
    await set_value(q<HTMLSelectElement>('select[name="own-kind"]'), 'sdr');
    await act(async () => new Promise((res) => setTimeout(res, 0)));
    expect(m.radio_store.getState().source).toBe('sdr:');
    // Said once, under the row; the field beside the picker names the source.
    const times = () => q('.source-group').textContent!.split('no SDR dongle found on USB').length - 1;
    expect(times()).toBe(1);
    expect(q('.source-group .src-field').textContent).toBe('SDR dongle');
    expect(named('save_settings').some((c) => c.args.settings.own_kind === 'sdr')).toBe(true);
    // A failed Listen says the same once, not twice.
    core.answers.rx_start = () => {
      throw 'no SDR dongle found on USB';
    };
    await act(async () => q<HTMLButtonElement>('.listen-btn').click());
    await act(async () => new Promise((res) => setTimeout(res, 0)));
    expect(named('rx_start')).toHaveLength(1);
    expect(times()).toBe(1);
  });

  it('shows the scale and "Not listening" while stopped, and why a mode is greyed out', async () => {
    await mount({ rx_kiwi: 'kiwi.example.net', rx_freq: '4625', rx_mode: 'USB', rx_favorites_init: '1' });
    expect(q('.wf-idle').textContent).toBe('Not listening');
    expect(page.host.querySelectorAll('.wf-scale span').length).toBeGreaterThan(3);
    expect(q('button[data-mode="FT8"]').getAttribute('title'))
      .toBe('FT8 is not used at 4.625 MHz: it works on the amateur HF bands and 6m, 2m, 70cm');
    expect(q('button[data-mode="FM"]').getAttribute('title')).toBe('FM is not used at 4.625 MHz: it works on frequencies from 29 MHz up');
    // A band the receiver does not reach says why it is greyed out; one it reaches says nothing.
    const band = (b: string) => q<HTMLButtonElement>(`button[data-band="${b}"]`);
    expect([band('6m').disabled, band('6m').title]).toEqual([true, 'This receiver does not reach 6m: pick one that covers it in Web receivers, or set up your own radio']);
    expect([band('20m').disabled, band('20m').title]).toEqual([false, '']);
  });

  it('tunes a typed frequency and ignores letters', async () => {
    const m = await mount({ rx_kiwi: 'rig:', rx_bands: '0-6000000000', rx_mode: 'USB', rx_freq: '7074' });
    await click(q('.dial'));
    const entry = q<HTMLInputElement>('input[name="dial-entry"]');
    expect(entry.value).toBe('7.074.000');
    await set_value(entry, '14.074.000');
    await act(async () => entry.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    expect(m.radio_store.getState().freq).toBe(14074);
    await click(q('.dial'));
    const again = q<HTMLInputElement>('input[name="dial-entry"]');
    await set_value(again, 'abc');
    await act(async () => again.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })));
    expect(m.radio_store.getState().freq).toBe(14074);
    expect(q('input[name="dial-entry"]')).toBeNull();
  });

  it('tunes with the arrow keys, but not while typing in a field', async () => {
    const m = await mount({ rx_kiwi: 'rig:', rx_bands: '0-6000000000', rx_mode: 'USB', rx_freq: '7074', rx_step: '1' });
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp' })));
    expect(m.radio_store.getState().freq).toBe(7084);
    await act(async () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', shiftKey: true })));
    expect(m.radio_store.getState().freq).toBeCloseTo(7084.1, 9);
    const field = document.createElement('input');
    document.body.append(field);
    await act(async () => field.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', bubbles: true })));
    field.remove();
    expect(m.radio_store.getState().freq).toBeCloseTo(7084.1, 9);
  });

  it('counts volume 0 as muted for the core', async () => {
    await mount({ rx_kiwi: 'kiwi.example.net' });
    await set_value(q<HTMLInputElement>('input[name="rx-volume"]'), '0');
    expect(named('audio_set').at(-1)!.args.params).toMatchObject({ volume: 0, muted: true });
    expect(named('save_settings').some((c) => c.args.settings.rx_volume === '0')).toBe(true);
  });

  it('sends DSP changes while running and all lines once the receiver is receiving', async () => {
    const m = await mount({ rx_kiwi: 'kiwi.example.net', rx_dsp: '{"width":500,"agc":"bogus"}' });
    await set_value(q<HTMLSelectElement>('select[name="dsp-agc"]'), 'manual');
    expect(named('rx_command')).toHaveLength(0);
    expect(JSON.parse(named('save_settings').at(-1)!.args.settings.rx_dsp)).toMatchObject({ width: 500, agc: 'manual' });
    await act(async () => m.app_store.setState({ rxStatus: { running: true, message: 'connecting' } }));
    await act(async () => m.app_store.setState({ rxStatus: { running: true, message: 'receiving' } }));
    const lines = named('rx_command').map((c) => c.args.cmd);
    expect(lines.every((c) => c.cmd === 'raw')).toBe(true);
    expect(lines.map((c) => c.line)).toContain('SET agc=0 hang=0 thresh=-100 slope=6 decay=1000 manGain=50');
    await set_value(q<HTMLInputElement>('input[name="dsp-squelch"]'), '10');
    expect(named('rx_command').at(-1)!.args.cmd).toEqual({ cmd: 'raw', line: 'SET squelch=10 param=0.50' });
  });

  it('makes the filter width the passband and tunes the running receiver with it', async () => {
    const m = await mount({ rx_kiwi: 'kiwi.example.net', rx_mode: 'USB', rx_freq: '14200' });
    await act(async () => m.app_store.setState({ rxStatus: { running: true, message: 'receiving' } }));
    await set_value(q<HTMLInputElement>('input[name="dsp-width"]'), '400');
    expect(m.radio_store.getState().override).toEqual({ lo: 1400, hi: 1800 });
    expect(named('rx_command').map((c) => c.args.cmd).filter((c) => c.cmd === 'tune').at(-1)).toMatchObject({ lo_cut: 1400, hi_cut: 1800 });
    expect(q('.pb').textContent).toBe('1400…1800 Hz');
  });

  it('takes waterfall lines and a click on the picture tunes there', async () => {
    const m = await mount({ rx_kiwi: 'kiwi.example.net', rx_mode: 'USB', rx_freq: '14074', rx_bands: '0-30000000' });
    const bins = Buffer.from(new Uint8Array(1024).fill(150)).toString('base64');
    core.emit('rx:wf', { bins, zoom: 11, cf_khz: 14074, span_khz: 12 });
    expect(m.wf.waterfall.last?.cf_khz).toBe(14074);
    expect(m.radio_store.getState().zoom).toBe(11);
    m.wf.click_to_tune(0.75);
    expect(m.radio_store.getState().freq).toBe(14077);
  });

  it('takes a tune request from another screen and clears it', async () => {
    const m = await mount({ rx_kiwi: 'sdr:', rx_bands: '0-6000000000', rx_mode: 'USB', rx_freq: '7074' });
    await act(async () => m.app_store.getState().setTuneRequest({ dial_khz: 10136, mode: 'FT8' }));
    expect(m.app_store.getState().tuneRequest).toBeNull();
    await act(async () => new Promise((r) => setTimeout(r, 0)));
    expect(m.radio_store.getState()).toMatchObject({ freq: 10136, mode: 'FT8' });
    // Stopped: the request starts the receiver.
    expect(named('rx_start')[0].args.params).toMatchObject({ freq_khz: 10136, ft8: true });
  });

  it('hands the phone link its object and tells a phone about the source', async () => {
    const m = await mount({ rx_kiwi: 'kiwi.example.net', rig_name: 'IC-705' });
    const api = m.app_store.getState().remoteApi!;
    m.radio_store.setState({ rxInfo: { host: 'kiwi.example.net', iso: 'DE', name: 'Kiwi Berlin', loc: 'Berlin' } });
    expect(api.current()).toEqual({ kind: 'online', name: 'Kiwi Berlin', host: 'kiwi.example.net' });
    m.radio_store.setState({ rxInfo: { host: 'kiwi.example.net', iso: 'DE', name: 'Kiwi', loc: 'Berlin' } });
    expect(api.current().name).toBe('Kiwi, Berlin');
    await act(async () => m.app_store.getState().setPhoneOn('phone-1'));
    expect(named('remote_push').at(-1)!.args).toEqual({ ev: 'src', data: { kind: 'online', name: 'Kiwi, Berlin', host: 'kiwi.example.net' } });
    await act(async () => m.radio_store.setState({ source: 'rig:' }));
    expect(named('remote_push').at(-1)!.args.data).toEqual({ kind: 'mine', name: 'IC-705', host: '' });
    await page.unmount();
    expect(m.app_store.getState().remoteApi).toBeNull();
  });
});
