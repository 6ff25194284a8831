// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () => core.bridge());

type Checkin = typeof import('./checkin');
type Store = typeof import('../store');
let ci: Checkin;
let store: Store['app_store'];
let usage: typeof import('../usage');
let pingAnswer: (body: any) => unknown;

const posts = (path = '/api/v1/app/ping') =>
  core.calls.filter((c) => c.name === 'site_post' && c.args.path === path).map((c) => c.args.body);
const full = () => posts().filter((b) => !b.light);
const light = () => posts().filter((b) => b.light);
const saved = () => core.calls.filter((c) => c.name === 'save_settings').map((c) => c.args.settings);

async function setup(settings: Record<string, string>) {
  vi.resetModules();
  core.calls = [];
  pingAnswer = () => ({});
  core.answers = {
    save_settings: () => null,
    app_info: () => ({ app_version: '1.2.0', build: 'b7', os: 'linux', os_version: '6.1', arch: 'x86_64' }),
    tx_counters: () => [2, 30, 1],
    diag_last_error: () => 'rig: timeout',
    site_post: ({ path, body }) => (path === '/api/v1/app/register' ? { token: 'tok', swl_id: 'SWL-9' } : pingAnswer(body)),
    diag_send: ({ reason }) => `report: ${reason ?? 'asked'}`,
  };
  store = (await import('../store')).app_store;
  ci = await import('./checkin');
  usage = await import('../usage');
  store.setState({ settings: { install_id: 'id-1', language: 'en', setup_done: '1', site_share: '1', ...settings } });
}

const advance = async (ms: number) => {
  await vi.advanceTimersByTimeAsync(ms);
};

// The check-in of an earlier test must not keep pinging into the next one.
const listeners: [string, EventListenerOrEventListenerObject][] = [];
const addListener = document.addEventListener.bind(document);
beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 4, 1, 12, 0, 0));
  vi.spyOn(document, 'addEventListener').mockImplementation((type: string, fn: any) => {
    listeners.push([type, fn]);
    addListener(type, fn);
  });
});
afterEach(() => {
  vi.clearAllTimers();
  for (const [type, fn] of listeners.splice(0)) document.removeEventListener(type, fn);
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('registration', () => {
  it('registers once per identity and saves what the site answered', async () => {
    await setup({ my_call: 'R2ABC' });
    await ci.register_install();
    expect(posts('/api/v1/app/register')).toEqual([{
      install_id: 'id-1', callsign: 'R2ABC', swl: false, os: 'linux', os_version: '6.1', arch: 'x86_64',
      app_version: '1.2.0', build: 'b7', lang: 'en',
    }]);
    expect(saved().at(-1)).toEqual({ site_reg: 'id-1|R2ABC|0|b7', site_token: 'tok', swl_id: 'SWL-9' });
    await ci.register_install();
    expect(posts('/api/v1/app/register')).toHaveLength(1); // same identity
    await ci.register_install(true);
    expect(posts('/api/v1/app/register')).toHaveLength(2);
    // A new call (or build) registers again.
    store.setState((s) => ({ settings: { ...s.settings, my_call: 'R2ABD' } }));
    await ci.register_install();
    expect(posts('/api/v1/app/register')).toHaveLength(3);
  });

  it('sends nothing without a call or listener mode, or while sharing is off', async () => {
    await setup({});
    await ci.register_install(true);
    // Off is anything but "1": a finished setup without the user's yes too.
    for (const site_share of ['0', '', 'true', undefined]) {
      store.setState({ settings: { my_call: 'R2ABC', setup_done: '1', ...(site_share === undefined ? {} : { site_share }) } });
      await ci.register_install(true);
    }
    expect(posts('/api/v1/app/register')).toEqual([]);
  });

  it('a failure keeps site_reg, says why in a sentence and is tried again with the next full ping', async () => {
    await setup({ my_call: 'R2ABC' });
    (await import('../i18n')).change_language('en');
    let down: string | null = 'Could not resolve host: kestrelon.brisvan.host';
    const site = core.answers.site_post;
    core.answers.site_post = (args) => {
      if (down) throw down;
      return site(args);
    };
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    expect(await ci.register_install(true)).toBe('Registration on the site needs the internet: the program will try again by itself once it is online');
    expect(saved()).toEqual([]);
    expect(ci.registration.getState()).toEqual({ failure: expect.stringMatching(/^Registration on the site needs the internet/), offline: true });
    down = 'site: 502';
    expect(await ci.register_install(true)).toBe('The site did not take the registration (site: 502): the program will try again by itself later');

    // The check-in tries again; once the site answers, the token is there and the ping follows.
    ci.start_site_checkin();
    await advance(3000);
    expect(posts('/api/v1/app/register')).toHaveLength(4);  // the start's own try and the ping's
    down = null;
    await advance(30_000);
    expect(saved().at(-1)).toMatchObject({ site_token: 'tok' });
    expect(ci.registration.getState().failure).toBeNull();
    await advance(1000);
    expect(full().length).toBeGreaterThan(0);
  });
});

describe('pings', () => {
  it('first full ping after 3 s, then every 10 minutes with the counters and a light ping every minute', async () => {
    await setup({ my_call: 'R2ABC', site_reg: 'id-1|R2ABC|0|b7', msg_seen: 'm1' });
    usage.count_usage('qsos', 2);
    ci.start_site_checkin();
    await advance(2999);
    expect(full()).toHaveLength(0);
    await advance(1);
    expect(full()).toEqual([expect.objectContaining({
      install_id: 'id-1', app_version: '1.2.0', build: 'b7', os: 'linux', lang: 'en', tab: 'log', rx: false,
      qsos: 2, decodes: 0, rx_min: 0, tx_n: 2, tx_sec: 30, tx_err: 1, seen: ['m1'], rig: '', rig_on: false,
      diag_err: 'rig: timeout',
    })]);
    expect(usage.usage_counters.qsos).toBe(0);
    await advance(60_000);
    expect(light()).toHaveLength(1);
    expect(Object.keys(light()[0]).sort()).toEqual(
      ['app_version', 'diag_err', 'install_id', 'lang', 'light', 'os', 'rig', 'rig_on', 'seen'],
    );
    await advance(540_000);
    expect(full()).toHaveLength(2);
  });

  it('a failed ping retries in 30 s and reports both periods together', async () => {
    await setup({ my_call: 'R2ABC', site_reg: 'id-1|R2ABC|0|b7' });
    let fail = true;
    pingAnswer = () => {
      if (fail) throw 'site unreachable';
      return {};
    };
    usage.count_usage('decodes', 5);
    ci.start_site_checkin();
    await advance(3000);
    expect(usage.usage_counters.decodes).toBe(5);
    usage.count_usage('decodes', 3);
    fail = false;
    await advance(29_999);
    expect(full()).toHaveLength(1);
    await advance(1);
    expect(full().map((b) => b.decodes)).toEqual([5, 8]);
    expect(usage.usage_counters.decodes).toBe(0);
  });

  it('a setup left half way shares nothing until the user agrees', async () => {
    // The call is stored by the first step; the closing page was never reached.
    await setup({ my_call: 'R2ABC', setup_done: '', site_share: '' });
    ci.start_site_checkin();
    await advance(3000 + 120_000);
    await ci.send_light_ping();
    expect(ci.send_auto_diag('rig start: x')).toBe(false);
    expect(core.calls.filter((c) => c.name === 'site_post')).toEqual([]);
    store.setState((s) => ({ settings: { ...s.settings, site_share: '1' } }));
    await ci.register_install(true);
    expect(posts('/api/v1/app/register')).toHaveLength(1);
  });

  it('without an identity tries each minute, with sharing off each 10 minutes', async () => {
    await setup({});
    ci.start_site_checkin();
    await advance(3000 + 120_000);
    expect(posts()).toEqual([]);
    store.setState({ settings: { my_call: 'R2ABC', site_share: '0', site_reg: 'id-1|R2ABC|0|b7', setup_done: '1' } });
    await advance(60_000); // the no-identity retry finds sharing off
    store.setState({ settings: { my_call: 'R2ABC', site_reg: 'id-1|R2ABC|0|b7', install_id: 'id-1', setup_done: '1', site_share: '1' } });
    await advance(599_000);
    expect(full()).toHaveLength(0);
    await advance(1000);
    expect(full()).toHaveLength(1);
  });

  it('after a sleep, and when the page shows again after long, a ping comes early', async () => {
    await setup({ my_call: 'R2ABC', site_reg: 'id-1|R2ABC|0|b7' });
    ci.start_site_checkin();
    await advance(3000);
    expect(full()).toHaveLength(1);
    // The computer slept: the clock jumps without the 15 s ticks.
    vi.setSystemTime(Date.now() + 200_000);
    await advance(15_000);
    await advance(5000);
    expect(full()).toHaveLength(2);
    // Visible again within 630 s of the last ping: nothing.
    document.dispatchEvent(new Event('visibilitychange'));
    await advance(2000);
    expect(full()).toHaveLength(2);
    vi.setSystemTime(Date.now() + 640_000);
    document.dispatchEvent(new Event('visibilitychange'));
    await advance(2000);
    expect(full()).toHaveLength(3);
  });

  it('the light ping stays away while a message is shown or sharing is off', async () => {
    await setup({ my_call: 'R2ABC' });
    store.getState().setServerMsg({ id: 'x', title: '', text: 'hi', url: '', repeat: false });
    await ci.send_light_ping();
    store.setState({ serverMsg: null, settings: { my_call: 'R2ABC', site_share: '0', setup_done: '1' } });
    await ci.send_light_ping();
    expect(light()).toEqual([]);
    store.setState({ settings: { my_call: 'R2ABC', setup_done: '1', site_share: '1' } });
    await ci.send_light_ping();
    expect(light()).toHaveLength(1);
  });
});

describe('server messages', () => {
  it('shows a new message once; closing it marks it seen unless it repeats', async () => {
    await setup({ my_call: 'R2ABC', msg_seen: 'old' });
    ci.take_server_message({ message: { id: 'old', text: 'again' } }, ['old']);
    expect(store.getState().serverMsg).toBeNull();
    ci.take_server_message({ message: { id: 'n1', text: 'News', url: 'https://x.test/a' } }, ['old']);
    expect(store.getState().serverMsg).toEqual({ id: 'n1', title: '', text: 'News', url: 'https://x.test/a', repeat: false });
    ci.take_server_message({ message: { id: 'n2', text: 'Other' } }, []);
    expect(store.getState().serverMsg?.id).toBe('n1'); // one at a time
    ci.mark_message_seen('n1', false);
    expect(saved().at(-1)).toEqual({ msg_seen: 'old,n1' });
    core.calls = [];
    ci.mark_message_seen('r1', true);
    expect(saved()).toEqual([]); // a repeating one comes back after a restart
  });

  it('keeps the last 30 ids, the closed one last', async () => {
    const ids = Array.from({ length: 30 }, (_, i) => `m${i}`);
    await setup({ msg_seen: ids.join(',') });
    ci.mark_message_seen('m3', false);
    await advance(0);
    ci.mark_message_seen('new', false);
    const last = saved().at(-1)!.msg_seen.split(',');
    expect(last).toHaveLength(30);
    expect(last.slice(-2)).toEqual(['m3', 'new']);
    expect(last[0]).toBe('m1');
  });

  it('a ping answer asking for diagnostics sends a report at once and says so', async () => {
    await setup({ my_call: 'R2ABC', site_reg: 'id-1|R2ABC|0|b7' });
    pingAnswer = () => ({ diag: true });
    ci.start_site_checkin();
    await advance(3000);
    expect(core.calls.filter((c) => c.name === 'diag_send').map((c) => c.args)).toEqual([{ reason: null }]);
    expect(ci.last_diag_sent).toBe('report: asked');
    expect(store.getState().toast).toBeTruthy();
  });
});

describe('automatic diagnostics', () => {
  it('one per 30 minutes, four a day, 4 s after the failure', async () => {
    await setup({ my_call: 'R2ABC' });
    const sent = () => core.calls.filter((c) => c.name === 'diag_send').map((c) => c.args.reason);
    expect(ci.send_auto_diag('rig start: ' + 'x'.repeat(300))).toBe(true);
    await advance(3999);
    expect(sent()).toEqual([]);
    await advance(1);
    expect(sent()[0]).toHaveLength(200);
    expect(ci.send_auto_diag('receiver stuck connecting: kiwi')).toBe(false); // within 30 minutes
    const took = [];
    for (let i = 0; i < 4; i++) {
      await advance(31 * 60_000);
      took.push(ci.send_auto_diag(`rig session: ${i}`));
    }
    expect(took).toEqual([true, true, true, false]); // the fifth in 24 hours
    await advance(24 * 3_600_000);
    expect(ci.send_auto_diag('later')).toBe(true);
  });

  it('is off without an identity or with sharing off', async () => {
    await setup({ my_call: 'R2ABC', site_share: '0' });
    expect(ci.send_auto_diag('x')).toBe(false);
    store.setState({ settings: {} });
    expect(ci.send_auto_diag('x')).toBe(false);
  });
});

describe('rig summary', () => {
  it.each([
    [{}, null, { rig: '', rig_on: false }],
    [{ rig_port: '/dev/ttyUSB0', rig_name: 'IC-7300', rig_audio_in: 'USB Audio' }, null,
      { rig: 'IC-7300 · USB · audio: USB Audio', rig_on: false }],
    [{ rig_port: 'tcp:10.0.0.2:4000', rig_protocol: 'kenwood' }, { running: true, source: 'rig', rig_connected: true },
      { rig: 'kenwood · TCP', rig_on: true }],
    [{ rig_protocol: 'rigctld' }, { running: true, source: 'rig', rig_connected: true, air: true },
      { rig: 'rigctld · rigctld', rig_on: false }],
    [{ rx_kiwi: 'sdr:', sdr_host: ' 10.0.0.5:1234 ' }, null, { rig: 'SDR 10.0.0.5:1234', rig_on: false }],
    [{ rx_kiwi: 'sdr:' }, { running: true, source: 'rig', rig_connected: true, rig_receiver: true, rig_name: 'RTL2838' },
      { rig: 'RTL2838', rig_on: true }],
  ])('%j', async (settings, rx, want) => {
    await setup({});
    expect(ci.rig_summary(settings as Record<string, string>, rx)).toEqual(want);
  });
});
