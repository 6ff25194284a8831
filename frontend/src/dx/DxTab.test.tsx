// @vitest-environment jsdom
import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../core_bridge', () => ({
  invoke_command: () => Promise.resolve(null),
  listen_event: () => Promise.resolve(async () => {}),
}));

import { test_page } from '../test/dom';

const { app_store } = await import('../store');
const { DxTab } = await import('./DxTab');
const { change_language } = await import('../i18n');

const now = Date.now();
const row = (id: number, over: Record<string, unknown> = {}) => ({
  id, ts: now / 1000 - 60 * id, utc: '12:00', khz: 14075.9, call: `K${id}AA`, grid: 'FN42', entity: 'United States', cont: 'NA',
  band: '20m', mode: 'FT8', snr: 3, spotter: 'OK1TST', spotters: ['OK1TST', 'DL1ABC'], spotter_cont: 'EU',
  receiver: 'kiwi.example:8073', rx_name: 'Twente', rx_loc: 'NL', rx_lat: 52.2, rx_lon: 6.9, n: 2, seen: 0, ...over,
});

beforeEach(() => change_language('en'));
const page = test_page();

describe('DX tab', () => {
  it.each([
    ['sharing switched off', 'off', { setup_done: '1', site_share: '0' }, 'sharing with the site is off: turn on “Share with the site”'],
    ['not registered yet', 'off', { setup_done: '1', site_share: '1' }, 'not registered there yet: connect to the internet'],
    ['the site unreachable', 'err', { setup_done: '1', site_token: 't' }, 'No connection to the site: check the internet connection'],
  ] as const)('without the feed (%s) it says in one line what is missing', async (_, state, settings, text) => {
    app_store.setState({ dxLive: [], dxState: state, settings: { ...settings } });
    await page.render(<DxTab active />);
    expect(page.host.querySelector('.rxstate')).toBeNull();
    expect(page.host.querySelectorAll('.dx-notice')).toHaveLength(1);
    expect(page.host.querySelector('.dx-notice')!.textContent).toContain(text);
    expect(page.host.querySelector('.empty')).toBeNull();
  });

  it('shows the rows; a new one is fresh, one of the first fetch is not; a click tunes and opens both', async () => {
    app_store.setState({ dxLive: [row(1, { seen: now - 1000 }), row(2)], dxState: 'ok', settings: { dx_hours: '24' }, tab: 'dx', tuneRequest: null });
    await page.render(<DxTab active />);
    const rows = page.host.querySelectorAll('tbody tr');
    expect(rows).toHaveLength(2);
    expect(rows[0].classList.contains('fresh')).toBe(true);
    expect(rows[1].classList.contains('fresh')).toBe(false);
    expect(rows[0].textContent).toContain('Twente, NL');
    expect(rows[0].textContent).toContain('OK1TST +DL1ABC');
    expect(rows[0].textContent).toContain('+3');
    act(() => (rows[0] as HTMLElement).click());
    const s = app_store.getState();
    expect(s.tuneRequest).toEqual({ dial_khz: 14074, df: 1900, call: 'K1AA', mode: 'FT8', rx: 'kiwi.example:8073', near: { lat: 52.2, lon: 6.9 } });
    expect(s.tab).toBe('both');
  });

  it('renders nothing while another tab is in front', async () => {
    app_store.setState({ dxLive: [row(1)], dxState: 'ok' });
    await page.render(<DxTab active={false} />);
    expect(page.host.querySelectorAll('tr')).toHaveLength(0);
  });
});
