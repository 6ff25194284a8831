// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () => core.bridge());

import { test_page } from '../test/dom';

let narrow = false;
const mqListeners = new Set<() => void>();

async function render(settings: Record<string, string>) {
  vi.resetModules();
  core.calls = [];
  core.answers = {
    get_settings: () => ({ cloud_on: '1', language: 'en', ...settings }),
    save_settings: () => null,
    app_info: () => ({ version: '0.4.8 (2026-12-01 10:00)', app_version: '0.4.8' }),
    open_url: () => null,
  };
  const { default: App } = await import('./App');
  const store = await import('../store');
  await page.render(<App />);
  await act(async () => {});
  return store.app_store;
}

const q = (sel: string) => page.host.querySelector(sel) as HTMLElement | null;
const activeTab = () => q('.tabs button.active')?.dataset.tab;
const press = async (key: string, init: KeyboardEventInit = {}, target: EventTarget = window) => {
  await act(async () => {
    target.dispatchEvent(new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true, ...init }));
  });
};
const click = async (el: Element | null) => {
  await act(async () => {
    el!.dispatchEvent(new MouseEvent('click', { bubbles: true }));
  });
};

beforeEach(() => {
  narrow = false;
  vi.stubGlobal('matchMedia', (query: string) => ({
    get matches() {
      return narrow;
    },
    media: query,
    addEventListener: (_: string, f: () => void) => mqListeners.add(f),
    removeEventListener: (_: string, f: () => void) => mqListeners.delete(f),
  }));
});

afterEach(() => {
  mqListeners.clear();
  vi.unstubAllGlobals();
});
const page = test_page();

describe('header and tabs', () => {
  it('shows the brand, version, station and the seven tabs in the chosen language', async () => {
    await render({ my_call: 'R2ABC', my_grid: 'KO85us' });
    expect(q('#app-version')?.textContent).toBe('0.4.8');
    expect([...page.host.querySelectorAll('.tabs button')].map((b) => b.textContent)).toEqual([
      'Logbook', 'Radio', 'Log + Radio', 'Forecast', 'Satellites', 'DX', 'Remote',
    ]);
    expect(q('.station')?.textContent).toBe('R2ABCKO85us');
    expect(q('[data-tab="both"]')?.className).toContain('tab-both');
    expect(q('#app-error')).toBeNull();
  });

  it('switches panes by click and by key, keeping the Radio tab mounted', async () => {
    await render({ my_call: 'R2ABC' });
    await click(q('[data-tab="sdr"]'));
    expect(activeTab()).toBe('sdr');
    expect(q('.sdr')?.hidden).toBe(false);
    expect(q('.sidebar')?.hidden).toBe(true);
    expect(q('.station')).toBeNull();
    await press('4');
    expect(activeTab()).toBe('forecast');
    expect(q('.tab-pane.forecast')).not.toBeNull();
    expect(q('.sdr')?.hidden).toBe(true);
    await press('1');
    expect(q('.tab-pane.forecast')).toBeNull();
    expect(q('.sidebar')?.hidden).toBe(false);
  });

  it('modifier keys work in the call field, plain digits type into it', async () => {
    await render({ my_call: 'R2ABC' });
    const field = q('.sidebar input') as HTMLInputElement;
    field.focus();
    await press('3', {}, field);
    expect(activeTab()).toBe('log');
    await press('3', { ctrlKey: true }, field);
    expect(activeTab()).toBe('both');
    expect(q('.app')?.classList.contains('both')).toBe(true);
    expect(q('.app')?.style.getPropertyValue('--upper')).toBe('38.00%');
    expect(q('.splitter')).not.toBeNull();
  });

  it('F puts the cursor in the call field; M cycles the map view', async () => {
    await render({ my_call: 'R2ABC' });
    await press('f');
    expect(document.activeElement).toBe(q('.sidebar input'));
    (document.activeElement as HTMLElement).blur();
    await press('m');
    expect(q('.main')?.className).toBe('main map-only');
    await press('ь');
    expect(q('.main')?.className).toBe('main log-only');
    await press('M');
    expect(q('.main')?.className).toBe('main');
  });

  it('a narrow window leaves the combined tab for the logbook', async () => {
    const store = await render({ my_call: 'R2ABC' });
    await act(async () => store.getState().setTab('both'));
    expect(activeTab()).toBe('both');
    narrow = true;
    await act(async () => mqListeners.forEach((f) => f()));
    expect(activeTab()).toBe('log');
    await act(async () => store.getState().setTab('both'));
    expect(activeTab()).toBe('log');
    await press('3');
    expect(activeTab()).toBe('log');
  });

  it('the splitter saves its share with three decimals, the setting is clamped', async () => {
    const store = await render({ my_call: 'R2ABC', both_split: '0.9' });
    await act(async () => store.getState().setTab('both'));
    expect(q('.app')?.style.getPropertyValue('--upper')).toBe('80.00%');
    q('.app')!.getBoundingClientRect = () => ({ top: 0, height: 1044, left: 0, width: 1800 }) as DOMRect;
    await act(async () => {
      q('.splitter')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      window.dispatchEvent(new MouseEvent('mousemove', { clientY: 44 + 250 }));
      window.dispatchEvent(new MouseEvent('mouseup'));
    });
    expect(core.calls.at(-1)).toEqual({ name: 'save_settings', args: { settings: { both_split: '0.250' } } });
    expect(q('.app')?.style.getPropertyValue('--upper')).toBe('25.00%');
  });
});

describe('dialogs and toast', () => {
  it('the hotkey sheet opens with ?, shows the About block and closes with Escape', async () => {
    await render({ my_call: 'R2ABC' });
    await press('?', { shiftKey: true });
    await act(async () => {});
    expect(page.host.querySelectorAll('.keys-table tr')).toHaveLength(10);
    expect(q('.about-name')?.textContent).toBe('Kestrelon 0.4.8');
    expect(q('.about2')?.textContent).toContain('Natural Earth');
    expect(q('.about2')?.textContent).toContain('GeoNames');
    await click(page.host.querySelectorAll('.about-links a')[1]);
    expect(core.calls.at(-1)).toEqual({ name: 'open_url', args: { url: 'https://kestrelon.brisvan.host/terms' } });
    await press('Escape');
    expect(q('.keys-table')).toBeNull();
  });

  it('shows outside text as text', async () => {
    const store = await render({ my_call: 'R2ABC' });
    await act(async () => store.getState().showToast('<img src=x onerror=alert(1)> & done'));
    expect(q('.toast')?.textContent).toBe('<img src=x onerror=alert(1)> & done');
    expect(q('.toast img')).toBeNull();
  });

  it('the server message waits until the setup is closed', async () => {
    const store = await render({});
    expect(q('.modal.wiz')).not.toBeNull();
    await act(async () => store.getState().setServerMsg({ id: '1', title: 'Hi', text: 'News', url: '', repeat: false }));
    expect(q('.server-msg')).toBeNull();
    await act(async () => store.getState().openSetup(false));
    expect(q('.server-msg')?.textContent).toContain('News');
  });
});

describe('Log QSO dialog', () => {
  const prompt = {
    call: ' dl1abc ', qso_date: '20260105', time_on: '101530', band: '20m', mode: 'FT8', freq: 14.074,
    rst_sent: '-05', rst_rcvd: '-12', gridsquare: ' jo62 ', name: '  ', qth: 'Berlin ', comment: '', _source: 'QRZ',
  };

  async function open(answer: (args: any) => unknown) {
    const store = await render({ my_call: 'R2ABC' });
    core.answers.add_qso = answer;
    await act(async () => store.getState().setLogPrompt({ ...prompt }));
    return store;
  }

  it('shows the prepared contact with the OK button focused', async () => {
    await open(() => 1);
    expect(q('.logqso-when')?.textContent).toBe('Start 2026-01-05 10:15 UTC20m · FT8 · 14.0740 MHz');
    expect(document.activeElement?.textContent).toBe('Log it');
    expect(q('.logqso')?.textContent).toContain('Name QRZ ✓');
  });

  it('OK with the call cleared does nothing and keeps the dialog', async () => {
    await open(() => 1);
    const input = q('.logqso input[name="call"]') as HTMLInputElement;
    await act(async () => {
      const set = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!;
      set.call(input, '   ');
      input.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await click(q('.logqso button.primary'));
    expect(q('.logqso')).not.toBeNull();
    expect(core.calls.map((c) => c.name)).not.toContain('add_qso');
  });

  it('OK logs the cleaned contact and reports it', async () => {
    await open(() => 12);
    await click(q('.logqso button.primary'));
    await act(async () => {});
    const add = core.calls.find((c) => c.name === 'add_qso')!;
    const { _source, ...rest } = prompt;
    void _source;
    expect(add.args).toEqual({ qso: { ...rest, call: 'DL1ABC', gridsquare: 'JO62', name: null, qth: 'Berlin', comment: null } });
    expect(q('.logqso')).toBeNull();
    expect(q('.toast')?.textContent).toBe('The contact with DL1ABC is in the log');
  });

  it('a refused contact shows the core text in the toast', async () => {
    await open(() => {
      throw 'database is locked';
    });
    await click(q('.logqso button.primary'));
    await act(async () => {});
    expect(q('.toast')?.textContent).toBe('database is locked');
  });
});
