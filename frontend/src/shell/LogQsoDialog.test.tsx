// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { test_page, set_value } from '../test/dom';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () => core.bridge());

const page = test_page();

const PROMPT = {
  qso_date: '20260105', time_on: '101500', call: 'DL1ABC', band: '20m', mode: 'FT8', freq: 14.074,
  rst_sent: '-10', rst_rcvd: '-07', gridsquare: 'JO62', name: null, qth: null, comment: null,
};

async function open() {
  vi.resetModules();
  core.reset();
  core.answers = { list_qsos: () => [], worked_sets: () => ({}), heard_count: () => 0, ui_log: () => null };
  const { change_language } = await import('../i18n');
  change_language('en');
  const { LogQsoDialog } = await import('./LogQsoDialog');
  const { app_store } = await import('../store');
  await page.render(<LogQsoDialog />);
  await act(async () => app_store.getState().setLogPrompt({ ...PROMPT }));
  return app_store;
}

const field = (name: string) => page.host.querySelector(`.logqso input[name="${name}"]`) as HTMLInputElement;
const submit = () => act(async () => {
  page.host.querySelector('form.logqso')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
});

describe('the Log QSO dialog', () => {
  it('a refused add_qso keeps the dialog and what was typed, and says why', async () => {
    const store = await open();
    core.answers.add_qso = () => {
      throw 'database is locked';
    };
    await set_value(field('comment'), 'tnx');
    await submit();
    expect(core.named('add_qso')).toHaveLength(1);
    expect(store.getState().logPrompt).not.toBeNull();
    expect(field('comment').value).toBe('tnx');
    expect(page.host.querySelector('.logqso [role="alert"]')?.textContent).toBe('Not logged: database is locked');
    expect((page.host.querySelector('.logqso button[type="submit"]') as HTMLButtonElement).disabled).toBe(false);

    // The next try that the core takes closes it.
    core.answers.add_qso = () => 5;
    await submit();
    expect(core.named('add_qso')[1].args.qso).toMatchObject({ call: 'DL1ABC', comment: 'tnx' });
    expect(store.getState().logPrompt).toBeNull();
    expect(page.host.querySelector('.logqso')).toBeNull();
  });

  it('refuses a locator that is none as the New QSO form does, and sends nothing until it reads', async () => {
    const store = await open();
    core.answers.add_qso = () => 5;
    await set_value(field('gridsquare'), 'ZZ99XX');
    await submit();
    expect(core.named('add_qso')).toHaveLength(0);
    expect(store.getState().logPrompt).not.toBeNull();
    expect(page.host.querySelector('.logqso [data-problem="badGrid"]')?.textContent).toMatch(/^Not a Maidenhead locator/);
    expect(field('gridsquare').getAttribute('aria-invalid')).toBe('true');
    await set_value(field('gridsquare'), 'in88');
    expect(page.host.querySelector('.logqso [data-problem="badGrid"]')).toBeNull();
    await submit();
    expect(core.named('add_qso')[0].args.qso.gridsquare).toBe('IN88');
    expect(store.getState().logPrompt).toBeNull();
  });

  it('stays open while the core has not answered', async () => {
    const store = await open();
    let answer!: (v: unknown) => void;
    core.answers.add_qso = () => new Promise((r) => (answer = r));
    await submit();
    expect(store.getState().logPrompt).not.toBeNull();
    expect((page.host.querySelector('.logqso button[type="submit"]') as HTMLButtonElement).disabled).toBe(true);
    await submit();
    expect(core.named('add_qso')).toHaveLength(1);  // no second contact from a second press
    await act(async () => answer(3));
    expect(store.getState().logPrompt).toBeNull();
  });
});
