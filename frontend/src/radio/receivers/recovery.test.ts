import { beforeEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../../test/fake_core')).fake_core());
vi.mock('../../core_bridge', () => core.bridge());

import { receiver_answers } from '../../test/fake_core';

/** A clock the test moves by hand. */
function manual_clock() {
  let now = 1_000_000;
  let timers: { at: number; fn: () => void; id: number }[] = [];
  let next = 0;
  return {
    now: () => now,
    after(ms: number, fn: () => void) {
      const id = next++;
      timers.push({ at: now + ms, fn, id });
      return () => {
        timers = timers.filter((x) => x.id !== id);
      };
    },
    async advance(ms: number) {
      const end = now + ms;
      for (;;) {
        timers.sort((a, b) => a.at - b.at);
        const t = timers[0];
        if (!t || t.at > end) break;
        timers.shift();
        now = t.at;
        t.fn();
        await flush();
      }
      now = end;
      await flush();
    },
    pending: () => timers.length,
  };
}

const flush = async () => {
  for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
};

const rx = (name: string, over: Record<string, any> = {}) => ({
  kind: 'kiwi', url: `${name}.example.net:8073`, name, users: 0, users_max: 4, snr: '20', bands: '0-30000000', ...over,
});

async function load(list: any[] = [rx('cur', { gps: [50, 10] }), rx('near', { gps: [50, 11] }), rx('far', { gps: [10, 10] })],
  settings: Record<string, string> = {}) {
  vi.resetModules();
  core.calls = [];
  core.answers = {
    ...receiver_answers(), kiwi_list: () => list, kiwi_list_limited: () => [],
  };
  const store = await import('../../store');
  const state = { ...(await import('../session/actions')), ...(await import('../session/store')) };
  const r = await import('./list');
  const rec = await import('./recovery');
  const clock = manual_clock();
  (await import('./clock')).use_radio_clock(clock);
  (await import('../../i18n')).change_language('en');
  store.app_store.setState({ settings: { rx_kiwi: 'cur.example.net:8073', rx_freq: '14074', rx_mode: 'FT8', ...settings }, settingsLoaded: true });
  state.prime_from_settings(store.app_store.getState().settings);
  const toasts: string[] = [];
  store.app_store.setState({ showToast: (s: string) => void toasts.push(s) } as any);
  await r.load_receivers(true);
  state.radio_store.setState({ rxInfo: { host: 'cur.example.net:8073', iso: '', name: 'cur', loc: '' }, rxBands: '0-30000000', autoRestart: true });
  const status = (s: Record<string, any> | null) => {
    const prev = store.app_store.getState().rxStatus;
    store.app_store.setState({ rxStatus: s });
    rec.on_status(s, prev);
  };
  return { ...rec, r, state, store, clock, toasts, status };
}

const named = (name: string) => core.calls.filter((c) => c.name === name);
const starts = () => named('rx_start').length;

let m: Awaited<ReturnType<typeof load>>;

describe('landing frequency', () => {
  beforeEach(async () => {
    m = await load();
  });

  const only = (...ranges: [number, number][]) => (f: number) => ranges.some(([lo, hi]) => lo <= f && f <= hi);

  it.each([
    ['HF stored default', only([0, 30000]), false, null, {}, [14074, 'FT8']],
    ['stored HF tuning', only([0, 30000]), false, null, { rx_last_hf: '7030|CW' }, [7030, 'CW']],
    ['unreadable stored mode', only([0, 30000]), false, null, { rx_last_hf: '7030|XYZ' }, [7030, 'USB']],
    ['unreadable stored frequency', only([0, 30000]), false, null, { rx_last_hf: 'abc|CW' }, [14074, 'CW']],
    ['40 m only', only([7000, 7300]), false, null, {}, [7074, 'FT8']],
    ['20 m phone only', only([14150, 14350]), false, null, {}, [14200, 'USB']],
    ['VHF default', only([144000, 146000]), true, null, {}, [145500, 'FM']],
    ['70 cm only', only([430000, 440000]), true, null, {}, [433500, 'FM']],
    ['QO-100 only', only([10489500, 10490000]), true, null, {}, [10489750, 'USB']],
    ['nothing known, first range', only([26000, 27000]), false, [26000, 27001] as [number, number], {}, [26501, 'USB']],
  ])('%s', async (_what, can, vhf, first, settings, want) => {
    m.store.app_store.setState({ settings: { ...m.store.app_store.getState().settings, ...settings } });
    const got = m.landing_frequency(can, vhf, first);
    expect([got.freq, got.mode]).toEqual(want);
  });
});

describe('landing after connect', () => {
  it('lands once per source on a frequency the receiver has', async () => {
    m = await load();
    m.state.radio_store.setState({ rxBands: '', freq: 145500, mode: 'FM' });
    m.status({ running: true, message: 'receiving', source: 'cur', ranges_khz: [[0, 30000]] });
    expect([m.state.radio_store.getState().freq, m.state.radio_store.getState().mode]).toEqual([14074, 'FT8']);
    expect(m.toasts).toEqual(['This receiver cannot tune the previous frequency, set to 14.074 MHz']);
    m.state.radio_store.setState({ freq: 145500, mode: 'FM' });
    m.status({ running: true, message: 'receiving', source: 'cur', ranges_khz: [[0, 30000]], smeter_db: -90 });
    expect(m.state.radio_store.getState().freq).toBe(145500);
  });

  it('on "no profile" tries another receiver for the station just played, twice, then asks for a pick', async () => {
    m = await load([rx('cur', { gps: [50, 10] }), rx('b', { gps: [50, 11] }), rx('c', { gps: [50, 12] })]);
    const { find_station } = await import('../../catalogue/catalogue');
    const uvb = find_station('UVB-76 «Жужжалка»')!;
    await m.r.play_station(uvb);
    for (const host of ['b', 'c']) {
      m.status({ running: true, message: 'no profile for 4625', source: m.r.current_host(), ranges_khz: [[5000, 30000]] });
      await m.clock.advance(0);
      expect(m.toasts.at(-1)).toMatch(/no 4\.625 MHz there, trying another receiver$/);
      await m.clock.advance(150);
      expect(m.r.current_host()).toBe(`${host}.example.net:8073`);
    }
    m.status({ running: true, message: 'no profile for 4625', source: m.r.current_host(), ranges_khz: [[5000, 30000]] });
    await m.clock.advance(0);
    expect(m.toasts.at(-1)).toBe('c: no 4.625 MHz there. Pick another receiver on the station card (“?”)');
  });
});

describe('no profile', () => {
  it('corrects at most three times in 30 s', async () => {
    m = await load();
    m.state.radio_store.setState({ rxBands: '', freq: 14074 });
    const ranges = [[7000, 7300]];
    for (let i = 0; i < 5; i++) {
      m.state.radio_store.setState({ freq: 14074 });
      m.status({ running: true, message: 'no profile for 14074', source: 'cur', ranges_khz: ranges });
      await m.clock.advance(1000);
    }
    const logs = named('ui_log').filter((c) => String(c.args.msg).startsWith('receiver has no profile for '));
    expect(logs).toHaveLength(3);
    expect(m.toasts.filter((t) => t === 'This receiver cannot tune the previous frequency, set to 7.074 MHz').length).toBeGreaterThan(0);
    await m.clock.advance(30000);
    m.state.radio_store.setState({ freq: 14074 });
    m.status({ running: true, message: 'does not cover 14074', source: 'cur', ranges_khz: ranges });
    expect(named('ui_log').filter((c) => String(c.args.msg).startsWith('receiver has no profile for '))).toHaveLength(4);
  });

  it('lands in the middle of the part of the band the receiver has', async () => {
    m = await load();
    m.state.radio_store.setState({ rxBands: '', freq: 7100, mode: 'LSB' });
    m.status({ running: true, message: 'receiving', source: 'cur', ranges_khz: [[0, 30000]] });
    m.status({ running: true, message: 'no profile', source: 'cur', ranges_khz: [[7150, 7250]] });
    const s = m.state.radio_store.getState();
    expect([s.freq, s.mode]).toEqual([7175, 'LSB']);
  });

  it('skips to the next receiver while stepping', async () => {
    m = await load([rx('cur', { snr: '35' }), rx('b')]);
    m.state.radio_store.setState({ rxBands: '' });
    await m.r.step_receiver(1);
    expect(m.r.current_host()).toBe('b.example.net:8073');
    m.status({ running: true, message: 'no profile', source: 'b', ranges_khz: [[0, 10000]] });
    expect(m.toasts.at(-1)).toBe('Skipped b: it does not have this frequency');
    expect(m.r.is_lacking('b.example.net:8073', 14074)).toBe(true);
  });
});

describe('recovery from errors', () => {
  beforeEach(async () => {
    m = await load();
  });

  it('retries a full receiver four times 15 s apart, then fails over to the nearest', async () => {
    for (let i = 1; i <= 4; i++) {
      await m.on_error('receiver is full');
      expect(m.toasts.at(-1)).toBe(`Receiver busy (all channels taken): trying again in 15 s, attempt ${i} of 4`);
      await m.clock.advance(14999);
      expect(starts()).toBe(i - 1);
      await m.clock.advance(1);
      expect(starts()).toBe(i);
    }
    await m.on_error('receiver is full');
    expect(m.toasts.at(-1)).toBe('Receiver cur is unavailable, switching to near');
    await m.clock.advance(600);
    expect(named('rx_start').at(-1)!.args.params.host).toBe('near.example.net');
  });

  it('restarts once after 2.5 s for "one connection per address" twice in 10 s', async () => {
    await m.on_error('KiwiSDR: only one connection per address allowed');
    await m.clock.advance(1000);
    await m.on_error('KiwiSDR: only one connection per address allowed');
    await m.clock.advance(1499);
    expect(starts()).toBe(0);
    await m.clock.advance(1);
    expect(starts()).toBe(1);
    await m.clock.advance(10000);
    expect(starts()).toBe(1);
  });

  it('restarts 3 s after a stream loss and fails over at the third in 10 minutes', async () => {
    await m.on_error('stream closed');
    await m.clock.advance(3000);
    expect(starts()).toBe(1);
    await m.on_error('connection lost');
    await m.clock.advance(3000);
    expect(starts()).toBe(2);
    await m.on_error('closed the connection');
    expect(m.toasts.at(-1)).toBe('Receiver cur is unavailable, switching to near');
  });

  it('gives up at the third stream loss when no receiver is free', async () => {
    m = await load([rx('cur'), rx('full', { users: 4 })]);
    for (const text of ['stream closed', 'stream closed']) {
      await m.on_error(text);
      await m.clock.advance(3000);
    }
    await m.on_error('stream closed');
    expect(m.toasts.at(-1)).toBe('The receiver does not answer, pick another one');
    expect(m.state.radio_store.getState().autoRestart).toBe(false);
  });

  it.each([
    ['KiwiSDR: band 40m not in this receiver', true],
    ['KiwiSDR: bandwidth=12000 unlimited', true],
    ['KiwiSDR: you are banned', false],
    ['KiwiSDR: IP bans active', false],
    ['KiwiSDR: time limit exceeded', false],
    ['kicked by admin', false],
  ])('"%s" leaves auto-restart %s', async (text, stays) => {
    await m.on_error(text);
    expect(m.state.radio_store.getState().autoRestart).toBe(stays);
  });

  it('fails over when a refusal says busy and another receiver is free', async () => {
    await m.on_error('server busy');
    expect(m.toasts.at(-1)).toBe('Receiver cur is unavailable, switching to near');
  });

  it('stops a receiver stuck connecting for 15 s and tries the next', async () => {
    m.status({ running: true, message: 'connecting', source: 'cur' });
    await m.clock.advance(14999);
    expect(named('rx_stop')).toHaveLength(0);
    m.status({ running: true, message: 'connecting', source: 'cur', users: 1 });
    await m.clock.advance(1);
    expect(named('rx_stop')).toHaveLength(1);
    expect(m.toasts.at(-1)).toBe('The receiver accepted the connection but sent no sound for 15 s: trying another');
    m.status({ running: false });
    await m.clock.advance(300);
    expect(m.toasts.at(-1)).toBe('Receiver cur is unavailable, switching to near');
    await m.clock.advance(600);
    expect(named('rx_start').at(-1)!.args.params.host).toBe('near.example.net');
  });

  it('keeps a receiver that starts sending', async () => {
    m.status({ running: true, message: 'connecting', source: 'cur' });
    await m.clock.advance(5000);
    m.status({ running: true, message: 'receiving', source: 'cur' });
    await m.clock.advance(20000);
    expect(named('rx_stop')).toHaveLength(0);
  });
});

describe('word stems', () => {
  it.each([
    ['banned', 'ban', true], ['band', 'ban', false], ['bandwidth', 'ban', false], ['ip ban.', 'ban', true],
    ['unlimited', 'limit', false], ['limits', 'limit', true], ['überbusy', 'busy', false],
  ])('"%s" has "%s": %s', async (text, stem, yes) => {
    m ??= await load();
    expect(m.has_stem(text, stem)).toBe(yes);
  });
});
