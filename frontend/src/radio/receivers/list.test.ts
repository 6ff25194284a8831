import { beforeEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../../test/fake_core')).fake_core());
vi.mock('../../core_bridge', () => core.bridge());

import { receiver_answers } from '../../test/fake_core';

const KM_PER_DEG = 6371.0088 * Math.PI / 180;
/** A receiver `km` east of (0, 0). */
const rx = (name: string, over: Record<string, any> = {}) => ({
  kind: 'kiwi', url: `http://${name}.example.net:8073/`, name, users: 0, users_max: 4, snr: '20', bands: '0-30000000', ...over,
});
const east = (km: number) => [0, km / KM_PER_DEG];

// The first-run receivers are filled in by default; their own tests start without.
async function load(settings: Record<string, string> = {}, list: any[] = [], limited: any[] = []) {
  return load_fresh({ rx_favorites_init: '1', ...settings }, list, limited);
}

async function load_fresh(settings: Record<string, string> = {}, list: any[] = [], limited: any[] = []) {
  vi.resetModules();
  core.calls = [];
  core.answers = {
    ...receiver_answers(),
    save_settings: (a) => a,
    kiwi_list: () => list,
    kiwi_list_limited: () => limited,
  };
  const store = await import('../../store');
  const state = { ...(await import('../session/actions')), ...(await import('../session/store')) };
  const r = await import('./list');
  (await import('../../i18n')).change_language('en');
  store.app_store.setState({ settings: { ...settings }, settingsLoaded: true, myPos: { lat: 0, lon: 0, exact: true } });
  state.prime_from_settings(store.app_store.getState().settings);
  const toasts: string[] = [];
  store.app_store.setState({ showToast: (s: string) => void toasts.push(s) } as any);
  return { ...r, ...(await import('./entries')), state, app_store: store.app_store, toasts };
}

const named = (name: string) => core.calls.filter((c) => c.name === name);
const saved = (key: string) => named('save_settings').map((c) => c.args.settings).filter((m) => key in m).map((m) => m[key]);

let m: Awaited<ReturnType<typeof load>>;

describe('ranking', () => {
  beforeEach(async () => {
    m = await load();
  });

  it.each([
    ['16,15', 4, 2], ['25,26', 4, 4], ['', 4, 2.5], ['31', 4, 5], ['x,14', 4, 2], ['5', 4, 1],
    ['31', 0, 5], ['31', -1, 5],
  ])('snr "%s" with %i channels rates %s', (snr, max, rating) => {
    expect(m.receiver_rating(rx('a', { snr, users_max: max }) as any)).toBe(rating);
  });

  it('rates a full receiver at most 1', () => {
    expect(m.receiver_rating(rx('a', { snr: '31', users: 4, users_max: 4 }) as any)).toBe(1);
    expect(m.receiver_rating(rx('a', { snr: '', users: 8, users_max: 4 }) as any)).toBe(1);
    expect(m.rating_stars(rx('a', { snr: '25' }) as any)).toBe('★★★★☆');
  });

  it('orders by 300-km bucket, then rating, then SNR, unknown places last', () => {
    const far = rx('far', { gps: east(310), snr: '31' });
    const weak = rx('weak', { gps: east(250), snr: '15' });
    const good = rx('good', { gps: east(290), snr: '26' });
    const nowhere = rx('nowhere', { snr: '35' });
    const sorted = [nowhere, far, weak, good].sort(m.receiver_order([0, 0]));
    expect(sorted.map((e) => e.name)).toEqual(['good', 'weak', 'far', 'nowhere']);
    expect(m.distance_text(1234567.4)).toBe('1 234 567 km');
  });

  it.each([
    ['owrx without exact bands, empty live bands', { kind: 'owrx', bands: '0-30000000', bands_live: '' }, 14074, false],
    ['owrx without exact bands, live band holds it', { kind: 'owrx', bands: '0-30000000', bands_live: '14000000-14350000' }, 14074, true],
    ['owrx with exact bands', { kind: 'owrx', bands: '0-30000000', bands_exact: true }, 14074, true],
    ['kiwi, edge of its band', { bands: '7000000-7200000' }, 7200, true],
    ['kiwi, outside', { bands: '7000000-7200000' }, 7201, false],
  ])('receiver_covers: %s', (_what, over, khz, yes) => {
    expect(m.receiver_covers(rx('a', over) as any, khz)).toBe(yes);
  });

  it.each([
    ['0-30000000', 'HF'],
    ['7000000-7200000,14000000-14350000', '40m · 20m'],
    ['1800000-30000000,144000000-146000000,430000000-440000000', 'HF · 2m · 70cm'],
    ['7000000-7200000,118000000-137000000,1089000000-1091000000', '40m · Air · ADS-B'],
    ['10489500000-10490000000', 'QO-100'],
    ['', ''],
  ])('coverage of "%s" is "%s"', (bands, text) => {
    expect(m.coverage_summary(bands, 'en')).toBe(text);
  });

  it('finds a country centre as the mean of its longest outer ring', () => {
    const square = (x: number, y: number, s: number) => [[x, y], [x + s, y], [x + s, y + s], [x, y + s]];
    const c = { type: 'FeatureCollection', features: [{ type: 'Feature', id: 1, properties: { name: 'X', iso: 'XX' },
      geometry: { type: 'MultiPolygon', coordinates: [[square(0, 0, 1)], [[...square(10, 20, 4), [10, 20]]]] } }] } as any;
    const [lat, lon] = m.country_centre('xx', c)!;
    expect(lat).toBeCloseTo(21.6, 6);
    expect(lon).toBeCloseTo(11.6, 6);
    expect(m.country_centre('yy', c)).toBeNull();
  });
});

describe('loading', () => {
  it('takes a reload asked during a load once more after it', async () => {
    m = await load({}, [rx('a')]);
    let n = 0;
    core.answers.kiwi_list = () => (n++ === 0 ? [rx('a')] : [rx('a'), rx('b')]);
    const first = m.load_receivers(true);
    void m.load_receivers(true);
    void m.load_receivers(true);
    await first;
    await vi.waitFor(() => expect(m.receivers.loaded()?.length).toBe(2));
    expect(named('kiwi_list')).toHaveLength(2);
  });

  it('does not load again and again while the directory cannot be built', async () => {
    m = await load();
    // The core tells of the failed build before it answers.
    core.answers.kiwi_list = () => {
      queueMicrotask(() => m.take_progress({ finished: true }));
      return new Promise((_, no) => setTimeout(() => no('directory down'), 1));
    };
    await m.load_receivers(true);
    await new Promise((r) => setTimeout(r, 50));
    expect(named('kiwi_list')).toHaveLength(1);
    // A reload the user asked for still runs once after it.
    const first = m.load_receivers(true);
    void m.load_receivers(false);
    await first;
    await vi.waitFor(() => expect(m.toasts).toEqual(['directory down']));
    await new Promise((r) => setTimeout(r, 50));
    expect(named('kiwi_list')).toHaveLength(3);
  });

  it('ranks, clears a place equal to the name and keeps only new limited hosts', async () => {
    m = await load({}, [rx('low', { snr: '15' }), rx('top', { snr: '30', loc: 'top' })],
      [rx('top', { restricted: true }), rx('lim', { restricted: true })]);
    const got = await m.load_receivers(false);
    expect(got!.map((e) => e.name)).toEqual(['top', 'low']);
    expect(got![0].loc).toBe('');
    expect(m.limited_receivers().map((e) => e.name)).toEqual(['lim']);
  });

  it('takes the bands of the current receiver from the list', async () => {
    m = await load({ rx_kiwi: 'a.example.net:8073', rx_bands: '0-30000000' }, [rx('a', { bands: '0-32000000' })]);
    await m.load_receivers(true);
    expect(m.state.radio_store.getState().rxBands).toBe('0-32000000');
    expect(saved('rx_bands')).toContain('0-32000000');
  });

  it('toasts a failed load unless it is silent', async () => {
    m = await load();
    core.answers.kiwi_list = () => {
      throw 'directory down';
    };
    expect(await m.load_receivers(true)).toBeNull();
    expect(m.toasts).toEqual([]);
    m.state.radio_store.setState({ listOpen: true });
    await m.load_receivers(false);
    expect(m.toasts).toEqual(['directory down']);
    expect(m.state.radio_store.getState().listOpen).toBe(false);
  });
});

describe('stepping', () => {
  const list = [rx('a', { gps: east(10) }), rx('b', { gps: east(20) }), rx('c', { gps: east(30) }), rx('full', { users: 4 }),
    rx('vhf', { bands: '144000000-146000000' })];

  it('wraps from the last candidate to the first and skips lacking receivers', async () => {
    m = await load({ rx_kiwi: 'c.example.net:8073', rx_freq: '14074' }, list);
    await m.load_receivers(true);
    m.state.radio_store.setState({ rxInfo: { host: 'c.example.net:8073', iso: '', name: 'c', loc: '' } });
    expect(m.step_candidates(14074).map((e) => e.name)).toEqual(['a', 'b', 'c']);
    await m.step_receiver(1);
    expect(m.current_host()).toBe('a.example.net:8073');
    expect(m.toasts.at(-1)).toBe('1/3 · a');
    m.mark_lacking('b.example.net:8073', 14074.2);
    await m.step_receiver(1);
    expect(m.current_host()).toBe('c.example.net:8073');
    await m.step_receiver(-1);
    expect(m.current_host()).toBe('a.example.net:8073');
  });

  it('says so when no other receiver has the frequency', async () => {
    m = await load({ rx_freq: '14074' }, [rx('a')]);
    await m.load_receivers(true);
    m.state.radio_store.setState({ rxInfo: { host: 'a.example.net:8073', iso: '', name: 'a', loc: '' } });
    await m.step_receiver(1);
    expect(m.toasts).toEqual(['No other receiver has this frequency']);
  });

  it('lands a VHF-only receiver picked on an HF frequency', async () => {
    m = await load({ rx_freq: '7074', rx_mode: 'FT8' }, list);
    await m.load_receivers(true);
    await m.pick_receiver(list[4] as any);
    const s = m.state.radio_store.getState();
    expect([s.freq, s.mode]).toEqual([145500, 'FM']);
    expect(named('ui_log').some((c) => String(c.args.msg).startsWith('pick '))).toBe(true);
  });
});

describe('favourites', () => {
  it('replaces a favourite of the same name and puts it last', async () => {
    m = await load({ rx_kiwi: 'a.example.net:8073', rx_freq: '7074', rx_mode: 'FT8' }, [rx('a')]);
    const one = { name: 'x', khz: 1, mode: 'AM', lo: 0, hi: 1 };
    const two = { name: 'y', khz: 2, mode: 'AM', lo: 0, hi: 1 };
    expect(m.with_favourite([one, two], { ...one, khz: 3 }).map((f) => [f.name, f.khz])).toEqual([['y', 2], ['x', 3]]);
    await m.load_receivers(true);
    await m.save_favourite('  my 40 m ', '  ');
    const stored = JSON.parse(saved('rx_favorites').at(-1));
    expect(stored).toEqual([{ name: 'my 40 m', khz: 7074, mode: 'FT8', lo: expect.any(Number), hi: expect.any(Number), src: expect.objectContaining({ name: 'a' }) }]);
  });

  it('plays a favourite whose receiver is full on one chosen for its station, which becomes its receiver', async () => {
    const fav = { name: 'UVB-76 «Жужжалка»', khz: 4625, mode: 'USB', lo: 300, hi: 3400, station: 'UVB-76 «Жужжалка»', src: rx('busy') };
    m = await load({ rx_favorites: JSON.stringify([fav]) }, [rx('busy', { users: 4 }), rx('free', { gps: east(5) })]);
    await m.load_receivers(true);
    await m.play_favourite(m.favourites()[0]);
    expect(m.current_host()).toBe('free.example.net:8073');
    expect(JSON.parse(saved('rx_favorites').at(-1))[0].src.name).toBe('free');
    expect(named('rx_start').at(-1)!.args.params).toMatchObject({ freq_khz: 4625, lo_cut: 300, hi_cut: 3400 });
    expect(m.state.radio_store.getState().override).toEqual({ lo: 300, hi: 3400 });
  });

  it('reads unreadable favourite settings as empty', async () => {
    m = await load({ rx_favorites: '{', rx_fav_receivers: '"x"', rx_station_rx: '[1]' });
    expect([m.favourites(), m.fav_receivers(), m.station_receivers()]).toEqual([[], [], {}]);
  });
});

describe('choosing a receiver for a station', () => {
  const station = (over: Record<string, any>) => ({ name: 'S', nameEn: 'S', khz: 9000, mode: 'AM', cat: 'broadcast', ru: '', en: '', ...over });

  async function choose(list: any[], st: Record<string, any>, limited: any[] = [], settings: Record<string, string> = {}) {
    m = await load(settings, list, limited);
    await m.load_receivers(true);
    return m.choose_station_receiver(station(st) as any);
  }

  it('takes the receiver nearest the transmitter and remembers it', async () => {
    const r = await choose([rx('near', { gps: [50, 10], snr: '10' }), rx('far', { gps: [10, 10], snr: '35' })], { loc: [49, 10] });
    expect(r.receiver?.name).toBe('near');
    expect(JSON.parse(saved('rx_station_rx').at(-1))).toEqual({ S: 'near.example.net:8073' });
  });

  it('takes the best receiver in the country by rating, then SNR', async () => {
    const r = await choose([rx('de1', { iso: 'de', snr: '24' }), rx('de2', { iso: 'de', snr: '22' }), rx('fr', { iso: 'fr', snr: '40' })],
      { iso: 'de' });
    expect(r.receiver?.name).toBe('de1');
  });

  it('keeps a remembered receiver among the candidates', async () => {
    const r = await choose([rx('a', { snr: '35' }), rx('b', { snr: '10' })], {}, [], { rx_station_rx: JSON.stringify({ S: { night: 'b.example.net:8073' } }) });
    expect(r.receiver?.name).toBe('b');
  });

  it('falls back to limited receivers with a note of the limits', async () => {
    const r = await choose([rx('hf', { bands: '0-8000000' })], {},
      [rx('lim', { restricted: true, restriction: 'time limit; password for 2 channels; 40m masked' })]);
    expect(r.receiver?.name).toBe('lim');
    expect(r.note).toBe('lim: the owner set limits (time limit, password, some bands masked), but no other receiver has 9.000 MHz');
  });

  it('names the satellite in its notes and keeps the current receiver when it is far', async () => {
    const sat = { name: 'SO-50', norad: 27607, lat: -40.4, lon: 120.6, footprint_km: 4000, next_pass: { start: Date.UTC(2026, 0, 1, 12, 5) } };
    m = await load({ rx_kiwi: 'cur.example.net:8073' }, [rx('cur', { bands: '430000000-440000000', snr: '5' }),
      rx('other', { bands: '430000000-440000000', snr: '35', gps: [50, 10] })]);
    core.answers.sat_now = () => [sat];
    await m.load_receivers(true);
    m.state.radio_store.setState({ rxInfo: { host: 'cur.example.net:8073', iso: '', name: 'cur', loc: '' } });
    const so50 = { ...station({ khz: 436795, mode: 'FM', cat: 'decoders' }), sat: 27607 } as any;
    const far = await m.choose_station_receiver(so50);
    expect(far.receiver).toBeNull();
    const when = new Date(sat.next_pass.start);
    const hhmm = `${String(when.getHours()).padStart(2, '0')}:${String(when.getMinutes()).padStart(2, '0')}`;
    expect(far.note).toBe(`SO-50 is far away (-40°, 121°), over no receiver, nothing will be heard; its next pass over you is at ${hhmm}`);
    core.answers.sat_now = () => [{ ...sat, lat: 49, lon: 11 }];
    const near = await m.choose_station_receiver(so50);
    expect(near.receiver?.name).toBe('other');
    expect(near.note).toBe('SO-50 is over the receiver other right now');
    core.answers.sat_now = () => {
      throw 'no orbits';
    };
    expect((await m.choose_station_receiver(so50)).note).toBeNull();
  });

  it('plays a station on the chosen receiver with its passband and RTTY settings', async () => {
    m = await load({}, [rx('de', { iso: 'de', gps: [53.6, 9.9] }), rx('jp', { iso: 'jp', gps: [35, 139] })]);
    await m.load_receivers(true);
    const { find_station } = await import('../../catalogue/catalogue');
    await m.play_station(find_station('RTTY DWD 10100,8 кГц')!);
    expect(m.current_host()).toBe('de.example.net:8073');
    expect(named('rx_start').at(-1)!.args.params).toMatchObject({ freq_khz: 10100.8 });
    expect(m.state.radio_store.getState().station?.name).toBe('RTTY DWD 10100,8 кГц');
  });

  it('says so when no receiver has the station', async () => {
    m = await load({ rx_kiwi: 'a.example.net:8073', rx_bands: '0-30000000' }, [rx('a')]);
    await m.load_receivers(true);
    m.state.radio_store.setState({ rxInfo: { host: 'a.example.net:8073', iso: '', name: 'a', loc: '' } });
    await m.play_station(station({ khz: 262175, mode: 'FM' }) as any);
    expect(m.toasts.at(-1)).toBe('No free verified receiver has 262.175 MHz');
    expect(named('rx_start')).toHaveLength(0);
  });
});

describe('first-run defaults', () => {
  // Distances from (0, 0): the nearest of a kind wins within a 300 km bucket by rating.
  const directory = [
    rx('hf-far', { gps: east(5000), snr: '35' }),
    rx('hf-near', { gps: east(100), snr: '20' }),
    rx('hf-next', { gps: east(200), snr: '15' }),
    rx('hf-full', { gps: east(10), snr: '30', users: 4 }),
    rx('lf-only', { gps: east(10), bands: '0-2000000' }),
    rx('owrx-hf', { kind: 'owrx', url: 'http://owrx-hf.example.net:8073/', gps: east(50), bands: '1800000-30000000', bands_exact: true }),
    rx('owrx-vu', {
      kind: 'owrx', url: 'http://owrx-vu.example.net:8073/', gps: east(400), bands_exact: true,
      bands: '3500000-3800000,7000000-7200000,144000000-146000000,430000000-440000000',
    }),
  ];
  const qo100 = rx('qo100', { gps: east(300), bands: '10489500000-10490000000', restricted: true, restriction: 'time limit' });
  const stored = () => Object.assign({}, ...named('save_settings').map((c) => c.args.settings));

  it('wait for the directory, then fill the defaults from it by coverage, distance and free channels', async () => {
    m = await load_fresh({}, directory, [qo100]);
    await m.first_run_defaults();
    expect(named('save_settings')).toHaveLength(0);
    expect(m.first_run_pending()).toBe(true);

    await m.load_receivers(true);
    const map = stored();
    expect(map.rx_favorites_init).toBe('1');
    expect(JSON.parse(map.rx_fav_receivers).map((e: any) => e.name)).toEqual(['owrx-vu', 'hf-near', 'hf-next', 'qo100']);
    expect(map.rx_kiwi).toBe('hf-near.example.net:8073/');
    expect(JSON.parse(map.rx_src)).toMatchObject({ host: 'hf-near.example.net:8073', name: 'hf-near' });
    expect(JSON.parse(map.rx_station_rx)).toEqual({ 'UVB-76 «Жужжалка»': 'hf-near.example.net:8073' });
    const favs = JSON.parse(map.rx_favorites);
    expect(favs).toEqual([expect.objectContaining({ khz: 4625, mode: 'USB', lo: 300, hi: 3400, station: 'UVB-76 «Жужжалка»' })]);
    expect(favs[0].src.url).toBe('http://hf-near.example.net:8073/');
    const s = m.state.radio_store.getState();
    expect([s.source, s.freq, s.mode, s.rxBands]).toEqual(['hf-near.example.net:8073/', 4625, 'USB', '0-30000000']);
    expect(m.first_run_pending()).toBe(false);
  });

  it('fill only empty settings and keep a source typed meanwhile', async () => {
    m = await load_fresh({ rx_favorites: '[]' }, directory);
    m.state.radio_store.setState({ source: 'mine.example.net:8073' });
    await m.load_receivers(true);
    const map = stored();
    expect(map).not.toHaveProperty('rx_favorites');
    expect(map).not.toHaveProperty('rx_kiwi');
    expect(m.state.radio_store.getState().source).toBe('mine.example.net:8073');
    // Without a QO-100 receiver the list holds the other three.
    expect(JSON.parse(map.rx_fav_receivers)).toHaveLength(3);
  });

  it('stay to come while the directory cannot be loaded, and do nothing once done', async () => {
    m = await load_fresh({}, directory);
    core.answers.kiwi_list = () => Promise.reject('Could not resolve host: rx.example');
    await m.load_receivers(true);
    expect(m.receiver_list_state()).toEqual({ loading: false, error: 'Could not resolve host: rx.example' });
    expect(named('save_settings')).toHaveLength(0);

    m = await load({}, directory);
    await m.load_receivers(true);
    expect(named('save_settings')).toHaveLength(0);
  });
});

describe('first-run picks', () => {
  it.each([
    ['full receivers and those of part of HF are no default', [rx('a', { users: 4 }), rx('b', { bands: '0-10000000' }), rx('c', { snr: '5' })], 'c'],
    ['a receiver with the station\'s frequency when no KiwiSDR has all of HF', [rx('b', { bands: '3000000-6000000' })], 'b'],
    ['none without the station\'s frequency', [rx('b', { bands: '7000000-8000000' })], null],
  ])('%s', async (_what, list, want) => {
    const { pick_first_run } = await import('./defaults');
    const { receiver_order } = await import('./entries');
    expect(pick_first_run(list as any, [], receiver_order(null)).source?.name ?? null).toBe(want);
  });

  it('take an OpenWebRX receiver with 2 m only by what its probe found live when its bands are not exact', async () => {
    const { pick_first_run } = await import('./defaults');
    const { receiver_order } = await import('./entries');
    const guessed = rx('guess', { kind: 'owrx', bands: '144000000-146000000,430000000-440000000', bands_live: '' });
    const live = rx('live', { kind: 'owrx', bands: '0-1', bands_live: '144000000-146000000', snr: '1' });
    const pick = pick_first_run([guessed, live, rx('hf')], [], receiver_order(null));
    expect(pick.favourites.map((e) => e.name)).toEqual(['live', 'hf']);
  });
});

describe('own position', () => {
  it('falls back to the address-based guess until the user sets one, and asks for it once', async () => {
    m = await load();
    m.app_store.setState({ myPos: null } as any);
    core.answers.geo_ip = () => [48.5, 9.25];
    const geo = await import('./geo_position');
    expect(m.own_position()).toBeNull();
    geo.look_up_geo_position();
    geo.look_up_geo_position();
    await new Promise((r) => setTimeout(r, 0));
    expect(m.own_position()).toEqual([48.5, 9.25]);
    expect(named('geo_ip')).toHaveLength(1);
    m.app_store.setState({ myPos: { lat: 1, lon: 2, exact: true } } as any);
    expect(m.own_position()).toEqual([1, 2]);
  });
});
