// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../../test/fake_core')).fake_core());
vi.mock('../../core_bridge', () => core.bridge());

import { click, set_value, test_page } from '../../test/dom';
import { receiver_answers } from '../../test/fake_core';

// jsdom has no canvas: the drawing code must live with a missing context.
HTMLCanvasElement.prototype.getContext = (() => null) as any;

const page = test_page();

const rx = (name: string, lat: number, over: Record<string, any> = {}) => ({
  kind: 'kiwi', url: `${name}.example.net:8073`, name, loc: `${name} town`, users: 1, users_max: 4, snr: '20',
  bands: '0-30000000', gps: [lat, 14], ...over,
});
// Own position 50° N 14° E; one degree of latitude is about 111 km: near, vhf in the first
// 300-km bucket, mid in the second, far beyond.
const directory = [
  rx('far', 60, { snr: '35' }), rx('near', 50.5), rx('vhf', 50.8, { bands: '144000000-146000000' }), rx('mid', 53, { snr: '31' }),
];

async function mount(settings: Record<string, string> = {}) {
  vi.resetModules();
  core.calls = [];
  core.listeners = new Map();
  core.answers = {
    ...receiver_answers(), remote_push: () => null, geo_ip: () => [50, 14],
    kiwi_list: () => directory, kiwi_list_limited: () => [],
  };
  (await import('../../i18n')).change_language('en');
  const { app_store } = await import('../../store');
  const { RadioTab } = await import('../RadioTab');
  const state = { ...(await import('../session/actions')), ...(await import('../session/store')) };
  const wf = await import('../sound/Waterfall');
  app_store.setState({ settings: { rx_favorites_init: '1', ...settings }, settingsLoaded: true, rxStatus: null, myPos: { lat: 50, lon: 14, exact: true } });
  await page.render(<RadioTab active compact={false} />);
  return { app_store, ...state, wf };
}

const q = <T extends Element = HTMLElement>(sel: string) => page.host.querySelector(sel) as T;
const named = (name: string) => core.calls.filter((c) => c.name === name);


const rows = () => [...page.host.querySelectorAll('.rx-table tbody tr:not(.group)')].map((r) => r.querySelector('td')!.textContent!.replace(/\s+/g, ' ').trim());
const button = (text: string) => [...page.host.querySelectorAll('button')].find((b) => b.textContent?.trim().startsWith(text)) as HTMLButtonElement;

describe('the receiver picker', () => {
  it('lists receivers by distance bucket and rating, filters by kHz and picks on a click', async () => {
    const m = await mount({ rx_kiwi: 'near.example.net:8073', rx_freq: '14074', rx_mode: 'FT8' });
    await act(async () => m.radio_store.setState({ listOpen: true }));
    await vi.waitFor(() => expect(rows().length).toBe(4));
    expect(rows().map((r) => /^[a-z]+/.exec(r)![0])).toEqual(['near', 'vhf', 'mid', 'far']);
    expect(rows()[0]).toContain('✓');
    await set_value(q<HTMLInputElement>('input[aria-label="kHz"]'), '14,074');
    expect(rows().map((r) => /^[a-z]+/.exec(r)![0])).toEqual(['near', 'mid', 'far']);
    expect(q('.rx-figures').textContent).toContain('shown 3');
    // The star keeps the picker open and marks the receiver as a favourite.
    const star = page.host.querySelectorAll('.rx-table tbody tr')[2].querySelector('button')!;
    await click(star);
    expect(JSON.parse(m.app_store.getState().settings.rx_fav_receivers ?? '[]').map((e: any) => e.name)).toEqual(['far']);
    expect(q('.rx-picker')).not.toBeNull();
    // Favourites come first under their own heading.
    expect(q('.rx-table tbody tr.group').textContent).toBe('★ Favourite receivers');
    expect(rows().map((r) => /^[a-z]+/.exec(r)![0])).toEqual(['far', 'near', 'mid']);
    await click([...page.host.querySelectorAll('.rx-table tbody tr')].find((r) => r.textContent!.trim().startsWith('mid'))!);
    expect(m.radio_store.getState().rxInfo?.host).toBe('mid.example.net:8073');
    expect(q('.rx-picker')).toBeNull();
  });

  it('orders rows by bucket, live on the chosen bands, rating, SNR and distance', async () => {
    await mount();
    const { picker_rows } = await import('./ReceiverList');
    const ft8: any = ['HF', '20m', 14000, 14350];
    const list = [
      rx('none', 0, { gps: undefined, snr: '35' }),
      rx('b2', 53),
      rx('tie_far', 51, { snr: '20' }),
      rx('full', 50.1, { snr: '35', users: 4 }),
      rx('tie_near', 50.2, { snr: '20' }),
      rx('snr', 50.9, { snr: '19,21' }),
      rx('live', 51.2, { snr: '10', bands_live: '14000000-14100000' }),
      rx('best', 51.1, { snr: '30' }),
    ];
    const names = (chosen: any[]) => picker_rows(list as any, chosen).map((e) => e.name);
    expect(names([])).toEqual(['best', 'snr', 'tie_near', 'tie_far', 'full', 'live', 'b2', 'none']);
    expect(names([ft8])).toEqual(['live', 'best', 'snr', 'tie_near', 'tie_far', 'full', 'b2', 'none']);
  });

  it('works out each entry\'s sort keys once, however long the list', async () => {
    await mount();
    const { picker_rows } = await import('./ReceiverList');
    const ft8: any = ['HF', '20m', 14000, 14350];
    // Every property read of an entry counted: sorted alone, an entry is
    // never compared, so what it is read there is what working out its keys takes.
    const reads = new Map<string, number>();
    const counted = (e: ReturnType<typeof rx>) => new Proxy(e, {
      get: (t, k, r) => (reads.set(t.name, (reads.get(t.name) ?? 0) + 1), Reflect.get(t, k, r)),
    });
    const many = Array.from({ length: 300 }, (_, i) => rx(`r${i}`, 50 + (i % 9) * 0.4, { snr: String(i % 31) }));
    picker_rows([counted(many[0])] as any, [ft8]);
    const alone = reads.get('r0') ?? 0;
    reads.clear();
    picker_rows(many.map(counted) as any, [ft8]);
    expect(Math.max(...reads.values())).toBe(alone);
    expect(alone).toBeGreaterThan(0);
  });

  it('steps with ▶ through receivers that have the frequency', async () => {
    const m = await mount({ rx_kiwi: 'near.example.net:8073', rx_freq: '14074', rx_mode: 'FT8' });
    await vi.waitFor(() => expect(button('▶').disabled).toBe(false));
    expect(button('▶').title).toBe('Receivers with this frequency: 3');
    await click(button('▶'));
    expect(m.radio_store.getState().rxInfo?.host).toBe('mid.example.net:8073');
  });
});

describe('the station strip', () => {
  it('finds catalogue stations and plays one on a receiver that has it', async () => {
    const m = await mount({ rx_kiwi: 'vhf.example.net:8073', rx_freq: '145500', rx_mode: 'FM' });
    await vi.waitFor(() => expect(m.radio_store.getState().rxInfo).toBeNull());
    await click(button('All stations'));
    await set_value(q<HTMLInputElement>('.station-panel input'), 'ncdxf');
    const names = [...page.host.querySelectorAll('.station-panel h4')].map((h) => h.textContent);
    expect(names).toEqual(['Fax and digital signals', 'Beacons']);
    await vi.waitFor(() => expect(m.app_store.getState().settingsLoaded).toBe(true));
    await click(page.host.querySelector('.station-panel .station-row')!);
    await vi.waitFor(() => expect(named('rx_start').length).toBe(1));
    expect(named('rx_start')[0].args.params).toMatchObject({ host: 'near.example.net', freq_khz: 14100 });
  });

  it('saves the current tuning as a favourite and plays it back from the strip', async () => {
    const m = await mount({ rx_kiwi: 'near.example.net:8073', rx_freq: '7030', rx_mode: 'CW' });
    await vi.waitFor(() => expect(button('▶').disabled).toBe(false));
    await click(button('★ Add to favourites'));
    await set_value(q<HTMLInputElement>('.fav-form input'), ' evening CW ');
    await act(async () => q<HTMLFormElement>('.fav-form').requestSubmit());
    const favs = JSON.parse(m.app_store.getState().settings.rx_favorites);
    expect(favs).toMatchObject([{ name: 'evening CW', khz: 7030, mode: 'CW', src: { name: 'near' } }]);
    await act(async () => m.radio_store.setState({ freq: 14074, mode: 'FT8' }));
    await click(button('★ evening CW'));
    expect(m.radio_store.getState().freq).toBe(7030);
  });
});
