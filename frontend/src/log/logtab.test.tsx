// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { test_page } from '../test/dom';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () => core.bridge({ PAGE_DIALOGS: 'dialogs are shown by the page' }));

const page = test_page();

describe('the contact list', () => {
  it('says it is loading until the first list arrives, and only then that the log is empty', async () => {
    vi.resetModules();
    core.reset();
    let answer!: (v: unknown) => void;
    core.answers = { list_qsos: () => new Promise((r) => (answer = r)), worked_sets: () => ({}), heard_count: () => 0 };
    const { change_language } = await import('../i18n');
    change_language('en');
    const { LogTab } = await import('./LogTab');
    const { app_store } = await import('../store');
    await page.render(<LogTab />);
    const reload = app_store.getState().reload();
    await act(async () => {});
    expect(page.host.querySelector('.log-scroll')?.textContent).toBe('Loading the log…');
    await act(async () => {
      answer([]);
      await reload;
    });
    expect(page.host.querySelector('.log-scroll')?.textContent).toBe('The log is empty');
  });

  it('says nothing matches a search or filter that finds nothing in a log that has contacts', async () => {
    vi.resetModules();
    core.reset();
    const row = { id: 1, qso_date: '20230101', time_on: '1422', call: 'K1ABC', band: '20m', mode: 'SSB' };
    core.answers = {
      list_qsos: ({ filter }: any) => (filter.search || filter.band || filter.mode ? [] : [row]),
      worked_sets: () => ({}), heard_count: () => 0,
    };
    const { change_language } = await import('../i18n');
    change_language('en');
    const { LogTab } = await import('./LogTab');
    const { app_store } = await import('../store');
    await page.render(<LogTab />);
    await act(async () => app_store.getState().reload());
    const text = () => page.host.querySelector('.log-scroll')?.textContent;
    for (const f of [{ search: 'zzzz' }, { search: '', band: '6m' }, { band: '', mode: 'FT4' }]) {
      await act(async () => app_store.getState().setFilter(f));
      expect(text(), JSON.stringify(f)).toBe('No QSO matches the search or the filters');
    }
    await act(async () => app_store.getState().setFilter({ mode: '' }));
    expect(text()).toContain('K1ABC');
  });

  it('names a contact by its submode and keeps the mode in the title', async () => {
    vi.resetModules();
    core.reset();
    core.answers = {
      list_qsos: () => [{ id: 1, qso_date: '20230101', time_on: '1422', call: 'K1ABC', band: '20m', mode: 'MFSK', submode: 'FT4' }],
      worked_sets: () => ({}), heard_count: () => 0,
    };
    const { LogTab } = await import('./LogTab');
    const { app_store } = await import('../store');
    await page.render(<LogTab />);
    await act(async () => app_store.getState().reload());
    const cell = [...page.host.querySelectorAll('table.qsos tbody td')].find((td) => td.textContent === 'FT4');
    expect(cell?.getAttribute('title')).toBe('MFSK · FT4');
  });
});
