// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, beforeEach, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () => core.bridge());

import { change_language } from '../i18n';
import { app_store } from '../store';
import { test_page } from '../test/dom';
import { RemoteTab } from './RemoteTab';

const infos = () => core.calls.filter((c) => c.name === 'remote_info').length;

beforeEach(() => {
  change_language('en');
  vi.useFakeTimers();
  core.calls = [];
  core.answers = {
    remote_info: () => ({ lan: ['192.168.1.20'], port: 7889, phones: [{ name: '', via: 'lan', secs: 125 }, { name: 'Pixel', via: 'site', secs: 7300 }] }),
    save_settings: () => null,
  };
});

afterEach(() => {
  vi.useRealTimers();
});
const page = test_page();

it('makes the code once, lists the phones and polls only while shown', async () => {
  app_store.setState({ settingsLoaded: true, settings: { phone_code: '' } });
  await page.render(<RemoteTab active={false} />);
  expect(page.host.innerHTML).toBe('');
  const saves = core.calls.filter((c) => c.name === 'save_settings');
  expect(saves).toHaveLength(1);
  expect(saves[0].args.settings.phone_code).toMatch(/^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$/);
  expect(infos()).toBe(0);

  app_store.setState({ settings: { phone_code: 'ABCD-EF23', language: 'ru' } });
  await page.render(<RemoteTab active={true} />);
  expect(infos()).toBe(1);
  const text = page.host.textContent ?? '';
  expect(page.host.querySelector('.phone-code')?.textContent).toBe('ABCD-EF23');
  expect(page.host.querySelector('.phone-count.on')?.textContent).toBe('2');
  expect([...page.host.querySelectorAll('.phone-list .since')].map((e) => e.textContent)).toEqual(['2 min', '2 h']);
  expect(text).toContain('192.168.1.20:7889');
  expect(page.host.querySelector('.phone-steps a')?.textContent).toBe('kestrelon.brisvan.host/ru/android ↗');
  await act(async () => vi.advanceTimersByTimeAsync(10_000));
  expect(infos()).toBe(3);
  await page.render(<RemoteTab active={false} />);
  await act(async () => vi.advanceTimersByTimeAsync(10_000));
  expect(infos()).toBe(3);
  // The code stays once saved.
  expect(core.calls.filter((c) => c.name === 'save_settings')).toHaveLength(1);
});

it('copies the code and makes a new one on request', async () => {
  const writes: string[] = [];
  Object.defineProperty(navigator, 'clipboard', { value: { writeText: async (s: string) => void writes.push(s) }, configurable: true });
  app_store.setState({ settingsLoaded: true, settings: { phone_code: 'ABCD-EF23' } });
  await page.render(<RemoteTab active={true} />);
  const buttons = [...page.host.querySelectorAll('.phone-code-row button')] as HTMLButtonElement[];
  await act(async () => buttons[0].click());
  expect(writes).toEqual(['ABCD-EF23']);
  expect(buttons[0].textContent).toBe('Copied');
  await act(async () => vi.advanceTimersByTimeAsync(2000));
  expect(buttons[0].textContent).toBe('Copy');
  await act(async () => buttons[1].click());
  const saves = core.calls.filter((c) => c.name === 'save_settings');
  expect(saves).toHaveLength(1);
  expect(saves[0].args.settings.phone_code).not.toBe('ABCD-EF23');
});

it('opens pairing, shows where it listens, switches the home network and forgets phones', async () => {
  let state = { lan: ['192.168.1.20'], port: 7889, phones: [], listening: false, lan_on: true, listen_error: '', pairing: 0, paired: 0 };
  const answer = (change: Partial<typeof state>) => () => (state = { ...state, ...change });
  core.answers = {
    remote_info: () => state,
    remote_pairing: (a: any) => answer(a.open ? { pairing: 300, listening: true } : { pairing: 0, listening: false })(),
    remote_lan: (a: any) => answer({ lan_on: a.on, listening: false })(),
    remote_forget: answer({ paired: 0 }),
  };
  app_store.setState({ settingsLoaded: true, settings: { phone_code: 'ABCD-EF23' } });
  await page.render(<RemoteTab active={true} />);
  const listen = () => page.host.querySelector('.phone-listen')?.textContent;
  expect(listen()).toBe('Not listening: the port opens while pairing is allowed or once a phone is paired.');
  const open = page.host.querySelector('.phone-pair-open button') as HTMLButtonElement;
  expect(open.textContent).toBe('Allow pairing');
  await act(async () => open.click());
  expect(core.calls.at(-1)).toMatchObject({ name: 'remote_pairing', args: { open: true } });
  expect(page.host.querySelector('.phone-pair-left')?.textContent).toBe('Pairing is open for 5:00: the first phone that pairs closes it.');
  expect(listen()).toBe('Listening for phones on: 192.168.1.20:7889');
  expect(page.host.querySelector('.phone-listen.on')).not.toBeNull();

  state = { ...state, paired: 1 };
  await act(async () => vi.advanceTimersByTimeAsync(5000));
  const forget = page.host.querySelector('.phone-paired button') as HTMLButtonElement;
  expect(page.host.querySelector('.phone-paired span')?.textContent).toBe('Phones paired with this computer: 1');
  await act(async () => forget.click());
  expect(core.calls.at(-1)?.name).toBe('remote_forget');
  expect(forget.disabled).toBe(true);

  const box = page.host.querySelector('.phone-lan-switch input') as HTMLInputElement;
  await act(async () => box.click());
  expect(core.calls.at(-1)).toMatchObject({ name: 'remote_lan', args: { on: false } });
  expect(listen()).toBe('Off: phones reach this computer only over the internet.');

  state = { ...state, lan_on: true, listen_error: 'Address already in use' };
  await act(async () => {
    change_language('ru');
    await vi.advanceTimersByTimeAsync(5000);
  });
  expect(listen()).toBe('Не удалось открыть порт: Address already in use');
});

it('shows a stored code, which the settings hold back as the mask, from remote_info', async () => {
  const base = core.answers.remote_info as () => Record<string, unknown>;
  core.answers.remote_info = () => ({ ...base(), code: 'WXYZ-2345' });
  app_store.setState({ settingsLoaded: true, settings: { phone_code: '••••••••' } });
  await page.render(<RemoteTab active={true} />);
  await act(async () => {});
  expect(page.host.querySelector('.phone-code')?.textContent).toBe('WXYZ-2345');
  expect(core.calls.filter((c) => c.name === 'save_settings')).toHaveLength(0); // a code is stored: none is made
});
