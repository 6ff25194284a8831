// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () => core.bridge());
// The map and the sky plot draw; what is tested here is what the tab asks for.
vi.mock('./SatMap', () => ({ SatMap: () => null }));
vi.mock('./SkyView', () => ({ SkyView: () => null }));

import { test_page } from '../test/dom';

afterEach(() => {
  vi.useRealTimers();
});
const page = test_page();

const iss = { norad: 25544, name: 'ISS (ZARYA)', group: 'stations', groups: ['stations'], lat: 10, lon: 20, alt_km: 420,
  speed_kms: 7.66, footprint_km: 2200, az: 100, el: -20, range_km: 5000, range_rate: 3, next_pass: null };
const pass = (aos: number) => ({ norad: 25544, aos, los: aos + 600, max_time: aos + 300, max_el: 40, aos_az: 200, max_az: 250, los_az: 300 });

describe('the Satellites tab', () => {
  it('asks for the passes again once the shown pass is over', async () => {
    vi.useFakeTimers();
    vi.resetModules();
    const t0 = 1_704_110_400;
    let now = t0;
    let list = [pass(t0 - 300)];
    core.reset();
    core.answers = {
      sat_now: () => ({ time: now, observer: [52.5, 13.4], tle_age_h: 1, sats: [iss] }),
      sat_passes: () => list,
      sat_track: () => null,
      sat_sky: () => [],
      kiwi_list: () => [],
    };
    (await import('../i18n')).change_language('en');
    const { app_store } = await import('../store');
    app_store.setState({ settings: { sats_sel: '25544' }, settingsLoaded: true });
    const { SatellitesTab } = await import('./SatellitesTab');
    await page.render(<SatellitesTab active />);
    const tick = () => act(async () => void (await vi.advanceTimersByTimeAsync(1000)));
    const asked = () => core.calls.filter((c) => c.name === 'sat_passes').length;
    const rows = () => [...page.host.querySelectorAll('tr.pass')].map((r) => r.className);
    await tick();
    expect(asked()).toBe(1);
    expect(rows()).toEqual(['pass now sel']);

    // The one pass of the list ends; the next list holds the next pass.
    list = [pass(t0 + 5400)];
    now = t0 + 400;
    await tick();
    await tick();
    expect(asked()).toBe(2);
    expect(rows()).toEqual(['pass sel']);
    // Nothing more is asked while that pass is still to come.
    await tick();
    expect(asked()).toBe(2);
  });
});
