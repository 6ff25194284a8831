// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('./test/fake_core')).fake_core());
vi.mock('./core_bridge', () => core.bridge());

type StoreModule = typeof import('./store');
let m: StoreModule;
let usage: typeof import('./usage');
let i18n: typeof import('./i18n');
let beeps = 0;

class FakeAudio {
  currentTime = 0;
  destination = {};
  constructor() {
    beeps++;
  }
  createOscillator() {
    return { type: '', frequency: { value: 0 }, connect: (n: any) => n, start() {}, stop() {} };
  }
  createGain() {
    return { gain: { setValueAtTime() {}, linearRampToValueAtTime() {} }, connect: (n: any) => n };
  }
}

async function load(settings: Record<string, string> | (() => never) = {}) {
  vi.resetModules();
  core.reset();
  core.answers.get_settings = typeof settings === 'function' ? settings : () => ({ ...settings });
  core.answers.save_settings = () => null;
  m = await import('./store');
  // The page's background tasks, handed to the store as main.tsx does.
  (await import('./boot')).boot();
  usage = await import('./usage');
  i18n = await import('./i18n');
  const alerts = await import('./alerts');
  alerts.alert_memory.clear();
}

const state = () => m.app_store.getState();
const flush = () => vi.advanceTimersByTimeAsync(0);

async function start(settings: Record<string, string> = {}) {
  await load(settings);
  await state().init();
  await flush();
}

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 4, 1, 12, 0, 0));
  beeps = 0;
  vi.stubGlobal('AudioContext', FakeAudio);
});

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
  vi.restoreAllMocks();
});

// The background tasks listen first (the phone link, the recorder, the
// exchange sequencer), then the store.
const page_events = () => ['remote:cmd', 'remote:phone', 'rec:error', 'rx:decode', ...m.store_events];

describe('init', () => {
  it('loads settings first, then the lists, then subscribes for the page life', async () => {
    await start({ my_call: 'R2ABC', my_grid: 'KO85us', cloud_on: '1', language: 'en' });
    const names = core.names();
    expect(names[0]).toBe('get_settings');
    expect(names.slice(1, 4).sort()).toEqual(['heard_count', 'list_qsos', 'worked_sets']);
    expect(core.calls.find((c) => c.name === 'list_qsos')!.args).toEqual({ filter: { search: '', band: '', mode: '' } });
    expect(state().settingsLoaded).toBe(true);
    expect(state().myPos).toMatchObject({ exact: true });
    expect(core.listened).toEqual(page_events());
    expect(names).not.toContain('save_settings');

    // A second init repeats the loading, not the subscriptions.
    await state().init();
    expect(core.listened).toHaveLength(page_events().length);
    expect(core.names().filter((n) => n === 'get_settings')).toHaveLength(2);
  });

  it('leaves automatic cloud copies off until the user turns them on', async () => {
    await start({ my_call: 'R2ABC' });
    expect(core.calls.filter((c) => c.name === 'save_settings' && 'cloud_on' in c.args.settings)).toEqual([]);
    expect(state().settings.cloud_on).toBeUndefined();
  });

  it.each([
    [{}, 'uk-UA', 'ru'],
    [{}, 'de-DE', 'en'],
    [{ language: 'en' }, 'ru-RU', 'en'],
    [{ language: 'ru' }, 'en-US', 'ru'],
  ])('language: settings %j, browser %s -> %s', async (settings, browser, want) => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue(browser);
    await start(settings);
    expect(i18n.i18n.language).toBe(want);
  });

  it.each([
    [{}, true],
    [{ setup_done: '1' }, false],
    [{ my_call: 'R2ABC' }, false],
    [{ my_call: '', setup_done: '0' }, true],
  ])('first-run setup with %j: %s', async (settings, open) => {
    await start(settings);
    expect(state().setupOpen).toBe(open);
  });

  it('a failed settings load starts nothing and asks again later', async () => {
    let fail = true;
    await load(() => {
      if (fail) throw 'database is locked';
      return { my_call: 'R2ABC' } as never;
    });
    await state().init();
    expect(state().settingsLoaded).toBe(false);
    expect(core.listened).toEqual([]);
    fail = false;
    await vi.advanceTimersByTimeAsync(m.SETTINGS_RETRY_MS);
    expect(state().settingsLoaded).toBe(true);
    expect(core.listened).toEqual(page_events());
  });

  it('stays quiet while the services it polls are not built', async () => {
    await start({ my_call: 'R2ABC', site_token: 'tok', site_share: '1', cloud_on: '1' });
    await vi.advanceTimersByTimeAsync(130_000);
    expect(core.names()).toContain('site_get');
    expect(core.names()).toContain('pota_spots');
    expect(state().toast).toBeNull();
    expect(state().dxState).toBe('err');
  });
});

describe('position of the station', () => {
  it('from the call when there is no locator: the region, else the country', async () => {
    await load({ my_call: 'R3AA', cloud_on: '1' });
    core.answers.call_info = () => ({ call: 'R3AA', cty: { entity: 'European Russia', primary_prefix: 'UA', lat: 53.65, lon: 41.37 } });
    await state().init();
    expect(core.calls.find((c) => c.name === 'call_info')!.args).toEqual({ call: 'R3AA', myGrid: null });
    expect(state().myPos).toEqual({ lat: 55.75, lon: 37.62, exact: false });

    core.answers.call_info = () => ({ call: 'DL1AB', cty: { entity: 'Germany', primary_prefix: 'DL', lat: 51, lon: 10 } });
    await state().saveSettings({ my_call: 'DL1AB' });
    expect(state().myPos).toEqual({ lat: 51, lon: 10, exact: false });

    core.answers.call_info = () => {
      throw 'call_info failed';
    };
    await state().saveSettings({ my_call: 'XX1XX' });
    expect(state().myPos).toBeNull();
  });

  it('saving the call recomputes the position even with a locator', async () => {
    await start({ my_call: 'R2ABC', my_grid: 'KO85', cloud_on: '1' });
    m.app_store.setState({ myPos: null });
    await state().saveSettings({ my_call: 'R2ABD' });
    expect(state().myPos).toEqual({ lat: 55.5, lon: 37, exact: true });
  });
});

describe('saveSettings', () => {
  it('writes through, merges and switches the language', async () => {
    await start({ language: 'en', cloud_on: '1', my_call: 'R2ABC' });
    await state().saveSettings({ language: 'ru', both_split: '0.500' });
    expect(core.calls.at(-1)).toEqual({ name: 'save_settings', args: { settings: { language: 'ru', both_split: '0.500' } } });
    expect(state().settings).toMatchObject({ language: 'ru', both_split: '0.500', my_call: 'R2ABC' });
    expect(i18n.i18n.language).toBe('ru');
  });

  it('a refused write keeps the old settings and passes the text on', async () => {
    await start({ language: 'en', cloud_on: '1' });
    core.answers.save_settings = () => {
      throw 'disk full';
    };
    await expect(state().saveSettings({ language: 'ru' })).rejects.toBe('disk full');
    expect(state().settings.language).toBe('en');
    expect(i18n.i18n.language).toBe('en');
  });
});

describe('events', () => {
  const decode = { slot_utc: '120015', text: 'CQ JA1ABC PM95', call: 'JA1ABC', snr: -5, freq: 1200 };

  it('the same own decode delivered twice is stored and counted once', async () => {
    await start({ cloud_on: '1', my_call: 'R2ABC' });
    core.emit('rx:decode', decode);
    core.emit('rx:decode', { ...decode });
    core.emit('rx:decode', { ...decode, slot_utc: '120030' });
    expect(state().rxDecodes.map((d) => d.slot_utc)).toEqual(['120030', '120015']);
    expect(usage.usage_counters.decodes).toBe(2);
  });

  it('own decodes are capped at 200, newest first', async () => {
    await start({ cloud_on: '1', my_call: 'R2ABC' });
    for (let i = 0; i < 205; i++) core.emit('rx:decode', { ...decode, text: `T${i}` });
    expect(state().rxDecodes).toHaveLength(200);
    expect(state().rxDecodes[0].text).toBe('T204');
  });

  it('a spot without a grid keeps the grid of the call\'s earlier spot', async () => {
    await start({ cloud_on: '1', my_call: 'R2ABC', hunt_country: '0', alert_new_country: '0' });
    core.emit('wsjtx:decode', { call: 'K1ABC', grid: 'FN42', band: '20m', mode: 'FT8' });
    core.emit('wsjtx:decode', { call: 'K1ABC', grid: null, band: '20m', mode: 'FT8', snr: -3 });
    // Right behind the first, it is shown with the rest of its burst.
    expect(state().spots.K1ABC.snr).toBeUndefined();
    vi.advanceTimersByTime(m.SPOT_BATCH_MS);
    expect(state().spots.K1ABC).toMatchObject({ grid: 'FN42', snr: -3, seen: Date.now() });
    expect(state().detect).toEqual({ at: Date.now(), band: '20m', mode: 'FT8', source: 'WSJT-X' });
    core.emit('rx:status', { running: true });
    core.emit('wsjtx:decode', { call: 'K2ABC', band: '40m', mode: 'FT4' });
    expect(state().detect.source).toBe('SDR');
    expect(state().spots.K2ABC.grid).toBeNull();
  });

  it('a burst of spots is drawn twice, not once a spot', async () => {
    await start({ cloud_on: '1', my_call: 'R2ABC', hunt_country: '0', alert_new_country: '0' });
    let changes = 0;
    const stop = m.app_store.subscribe((a, b) => void (a.spots !== b.spots && changes++));
    for (let i = 0; i < 500; i++) core.emit('wsjtx:decode', { call: `K${i}ABC`, band: '20m', mode: 'FT8' });
    vi.advanceTimersByTime(m.SPOT_BATCH_MS);
    stop();
    expect(Object.keys(state().spots)).toHaveLength(500);
    expect(changes).toBe(2);
    expect(usage.usage_counters.decodes).toBe(500);
  });

  it.each([
    ['a call to me, sound unset', {}, { to: 'R2ABC' }, true],
    ['a call to me, sound off', { alert_sound: '0' }, { to: 'R2ABC' }, false],
    ['a new country CQ, sound unset', {}, { is_cq: true, entity: 'Japan' }, false],
    ['a new country CQ, sound on', { alert_sound: '1' }, { is_cq: true, entity: 'Japan' }, true],
  ])('alert for %s: toast, beep %s', async (_, settings, spot, sound) => {
    await start({ cloud_on: '1', my_call: 'r2abc', ...settings });
    core.emit('wsjtx:decode', { call: 'JA1XYZ', band: '20m', mode: 'FT8', message: 'x', ...spot });
    expect(state().toast).toMatch(/^JA1XYZ · 20m · /);
    expect(Object.keys(state().alerts)).toEqual(['JA1XYZ']);
    expect(beeps > 0).toBe(sound);
  });

  it('the alert toast names the reasons and the country; a repeat is silent', async () => {
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('en-GB');
    await start({ cloud_on: '1', my_call: 'R2ABC', alert_sound: '1' });
    const spot = { call: 'JA1XYZ', band: '20m', mode: 'FT8', is_cq: true, entity: 'Japan', message: 'CQ JA1XYZ' };
    core.emit('wsjtx:decode', spot);
    expect(state().toast).toBe('JA1XYZ · 20m · new country · Japan');
    m.app_store.setState({ toast: null });
    core.emit('wsjtx:decode', spot);
    expect(state().toast).toBeNull();
    expect(beeps).toBe(1);
  });

  it('APRS: a status packet of an unknown station is only logged', async () => {
    await start({ cloud_on: '1', my_call: 'R2ABC' });
    core.emit('rx:aprs', { src: 'R2ABC-9', kind: 'status', lat: null, lon: null });
    expect(state().aprs).toEqual({});
    expect(state().aprsLog).toHaveLength(1);
    core.emit('rx:aprs', { src: 'R2ABC-9', kind: 'position', lat: 55, lon: 37 });
    vi.advanceTimersByTime(1000);
    core.emit('rx:aprs', { src: 'R2ABC-9', kind: 'status', lat: null, lon: null });
    expect(state().aprs['R2ABC-9']).toMatchObject({ lat: 55, kind: 'position', at: Date.now() });
    core.emit('rx:aprs', { src: 'R2ABC-1', kind: 'object', target: 'HAMFEST', lat: 50, lon: 30 });
    expect(Object.keys(state().aprs).sort()).toEqual(['HAMFEST', 'R2ABC-9']);
    expect(state().aprsLog).toHaveLength(4);
  });

  it('log:heard is debounced to one count per 3 s', async () => {
    await start({ cloud_on: '1', my_call: 'R2ABC' });
    let n = 7;
    core.answers.heard_count = () => ++n;
    for (let i = 0; i < 5; i++) core.emit('log:heard', {});
    await vi.advanceTimersByTimeAsync(2999);
    const before = core.names().filter((x) => x === 'heard_count').length;
    await vi.advanceTimersByTimeAsync(1);
    expect(core.names().filter((x) => x === 'heard_count').length).toBe(before + 1);
    expect(state().heardCount).toBe(8);
  });

  it('core errors and notices become toasts of their text', async () => {
    await start({ cloud_on: '1', my_call: 'R2ABC' });
    core.emit('rx:error', 'KiwiSDR: receiver is full (all channels busy)');
    expect(state().toast).toBe('KiwiSDR: receiver is full (all channels busy)');
    core.emit('wsjtx:error', 'port 2237 is in use');
    expect(state().toast).toBe('port 2237 is in use');
    await vi.advanceTimersByTimeAsync(m.TOAST_MS);
    expect(state().toast).toBeNull();
  });

  it('cloud:info fills the local copy of the cloud settings without saving them', async () => {
    await start({ cloud_on: '1', my_call: 'R2ABC' });
    const saves = core.names().filter((x) => x === 'save_settings').length;
    core.emit('cloud:info', { at: '2026-05-01 11:00', qsos: 42, code: 'ABC' });
    expect(state().settings).toMatchObject({ cloud_last: '2026-05-01 11:00', cloud_last_n: '42', cloud_code: 'ABC' });
    core.emit('cloud:info', { at: '2026-05-01 12:00', qsos: 43, error: 'offline' });
    expect(state().settings.cloud_last).toBe('2026-05-01 11:00');
    expect(state().cloudInfo).toMatchObject({ error: 'offline' });
    expect(core.names().filter((x) => x === 'save_settings')).toHaveLength(saves);
  });
});

describe('the 30 s sweep', () => {
  it('drops spots older than spot_ttl_min, APRS after an hour, alerts after 10 minutes', async () => {
    await start({ cloud_on: '1', my_call: 'R2ABC', spot_ttl_min: '5' });
    const now = Date.now();
    m.app_store.setState({
      spots: { OLD: { seen: now - 6 * 60_000 }, NEW: { seen: now - 4 * 60_000 } },
      aprs: { A: { at: now - 3_500_000 }, B: { at: now - 3_700_000 } },
      alerts: { X: { at: now - 9 * 60_000, reasons: [] }, Y: { at: now - 11 * 60_000, reasons: [] } },
    });
    await vi.advanceTimersByTimeAsync(m.SWEEP_MS);
    expect(Object.keys(state().spots)).toEqual(['NEW']);
    expect(Object.keys(state().aprs)).toEqual(['A']);
    expect(Object.keys(state().alerts)).toEqual(['X']);

    // Nothing more to drop: the same maps, so nothing that shows them draws again.
    const before = state();
    await vi.advanceTimersByTimeAsync(m.SWEEP_MS);
    expect(state().spots).toBe(before.spots);
    expect(state().aprs).toBe(before.aprs);
    expect(state().alerts).toBe(before.alerts);
  });

  it.each([[undefined, 2], ['', 2], ['0', 2], ['abc', 2], ['10', 10]])('spot_ttl_min %j keeps %s minutes', async (v, min) => {
    await load();
    expect(m.spot_ttl_ms(v === undefined ? {} : { spot_ttl_min: v })).toBe(min * 60_000);
  });
});

describe('DX feed', () => {
  const row = (id: number, ts: number, extra = {}) => ({ id, ts, call: `JA${id}AA`, band: '20m', mode: 'FT8', ...extra });

  it('first poll after 4 s marks nothing fresh; later new rows alert when wanted', async () => {
    const nowS = Date.now() / 1000;
    const answers = [
      { rows: [row(1, nowS - 60, { entity: 'Japan' }), row(2, nowS - 90_000)], last: 2 },
      { rows: [row(3, nowS - 5, { entity: 'Japan', cont: 'AS' })], last: 3 },
    ];
    await load({ cloud_on: '1', my_call: 'R2ABC', site_token: 'tok', site_share: '1', dx_alert: '1' });
    core.answers.site_get = () => answers.shift();
    vi.spyOn(navigator, 'language', 'get').mockReturnValue('en');
    await state().init();
    await vi.advanceTimersByTimeAsync(m.DX_FIRST_MS);
    const first = core.calls.filter((c) => c.name === 'site_get');
    expect(first.map((c) => c.args.path)).toEqual(['/api/v1/dx?since=0&limit=500&hours=24']);
    expect(state().dxLive.map((r) => [r.id, r.seen])).toEqual([[1, 0]]);
    expect(state().dxState).toBe('ok');
    expect(state().toast).toBeNull();

    state().setTab('dx');
    await vi.advanceTimersByTimeAsync(m.DX_TICK_MS);
    expect(core.calls.filter((c) => c.name === 'site_get').at(-1)!.args.path).toBe('/api/v1/dx?since=2&limit=1000&hours=24');
    expect(state().dxLive.map((r) => r.id)).toEqual([3, 1]);
    expect(state().dxLive[0].seen).toBeGreaterThan(0);
    expect(state().toast).toBe('JA3AA · 20m · FT8 · new DXCC entity, new continent · Japan');
    expect(beeps).toBe(1);
  });

  it('off the DX tab it polls on every tenth tick', async () => {
    await load({ cloud_on: '1', my_call: 'R2ABC', site_token: 'tok', site_share: '1' });
    core.answers.site_get = () => ({ rows: [], last: 0 });
    await state().init();
    await vi.advanceTimersByTimeAsync(m.DX_FIRST_MS);
    const count = () => core.names().filter((x) => x === 'site_get').length;
    expect(count()).toBe(1);
    await vi.advanceTimersByTimeAsync(m.DX_TICK_MS * 9 - m.DX_FIRST_MS);
    expect(count()).toBe(1);
    await vi.advanceTimersByTimeAsync(m.DX_TICK_MS);
    expect(count()).toBe(2);
  });

  it('does not poll while sharing with the site is off, token or not', async () => {
    await start({ cloud_on: '1', my_call: 'R2ABC', site_token: 'tok', site_share: '0' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.names()).not.toContain('site_get');
  });

  it('does not poll without a site token', async () => {
    await start({ cloud_on: '1', my_call: 'R2ABC' });
    await vi.advanceTimersByTimeAsync(60_000);
    expect(core.names()).not.toContain('site_get');
  });
});

it('POTA spots are kept by base call', async () => {
  await load({ cloud_on: '1', my_call: 'R2ABC' });
  core.answers.pota_spots = () => [{ activator: 'k1abc/p', reference: 'US-0001' }, { activator: 'W1AW', reference: 'US-0002' }];
  await state().init();
  await flush();
  expect(Object.keys(state().pota).sort()).toEqual(['K1ABC', 'W1AW']);
});

it('setLookup gives a grid-less spot the looked-up grid and its centre', async () => {
  await start({ cloud_on: '1', my_call: 'R2ABC' });
  m.app_store.setState({ spots: { K1ABC: { call: 'K1ABC', grid: null } } });
  state().setLookup({ call: 'k1abc', gridsquare: 'fn42' });
  expect(state().spots.K1ABC).toMatchObject({ grid: 'FN42', lat: 42.5, lon: -71 });
  state().setLookup({ call: 'K1ABC', gridsquare: 'ZZ99' });
  expect(state().spots.K1ABC.grid).toBe('FN42');
});

it('the inspector on the page masks secrets', async () => {
  await start({ cloud_on: '1', my_call: 'R2ABC', site_token: 'tok123', qrz_pass: 'pw', lotw_cert_pass: 'pw2', clublog_api: 'k' });
  const s = m.store_inspector.getState().settings;
  expect(s.my_call).toBe('R2ABC');
  expect(JSON.stringify(s)).not.toMatch(/tok123|pw|"k"/);
  expect(state().settings.site_token).toBe('tok123');
});
