// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () => core.bridge({
  PAGE_DIALOGS: 'dialogs are shown by the page',
  open_file_dialog: () => Promise.resolve(null),
  save_file_dialog: () => Promise.resolve(null),
}));

import { test_page } from '../test/dom';

const CTY = { entity: 'Fed. Rep. of Germany', primary_prefix: 'DL', cqz: 14, ituz: 28, cont: 'EU', lat: 51, lon: 10 };

async function mount(settings: Record<string, string> = {}) {
  vi.resetModules();
  core.calls = [];
  core.answers = {
    call_info: ({ call }) => ({ call, cty: call.startsWith('DL') ? CTY : null, previous: [], worked_bands: [], worked_modes: [] }),
    list_qsos: () => [],
    save_settings: () => null,
    add_qso: () => 1,
    update_qso: () => null,
    delete_qso: () => null,
    'plugin:dialog|message': () => {
      throw 'dialogs are shown by the page';
    },
  };
  const { QsoEntry, CallInfoPanel } = await import('./QsoEntry');
  const { delete_contact } = await import('./LogTab');
  const { app_store } = await import('../store');
  app_store.setState({ settings: { my_call: 'OK1TST', ...settings } });
  await page.render(<><QsoEntry /><CallInfoPanel /></>);
  return { app_store, delete_contact };
}

const input = (name: string) => page.host.querySelector(`input[name="${name}"]`) as HTMLInputElement;
const set_value = (el: HTMLInputElement, v: string) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(el, v);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
const type = async (name: string, v: string) => act(async () => set_value(input(name), v));
const wait = async (ms: number) => act(async () => {
  await vi.advanceTimersByTimeAsync(ms);
});
const named = (name: string) => core.calls.filter((c) => c.name === name);

beforeEach(() => vi.useFakeTimers());
afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});
const page = test_page();

describe('typing a call', () => {
  it('asks for country information once, 120 ms after the last key, and shows it', async () => {
    await mount();
    await type('call', 'd');
    await type('call', 'dl');
    await type('call', 'dl1abc');
    expect(input('call').value).toBe('DL1ABC');
    await wait(119);
    expect(named('call_info')).toHaveLength(0);
    await wait(1);
    expect(named('call_info').map((c) => c.args.call)).toEqual(['DL1ABC']);
    expect(page.host.querySelector('.callinfo-country')?.textContent).toContain('Германия');
  });

  it('a locator places the map target in its square and keeps the country, whatever answers last', async () => {
    const { app_store } = await mount();
    await type('call', 'DL1ABC');
    await type('grid', 'jo62');
    await wait(120);
    expect(app_store.getState().dx).toMatchObject({ call: 'DL1ABC', lat: 52.5, lon: 13, country: 'Fed. Rep. of Germany' });
  });

  it('a letter typed and deleted again unfreezes the clock and asks the directory nothing', async () => {
    await mount({ qrz_user: 'me' });
    vi.setSystemTime(Date.UTC(2026, 0, 5, 10, 0, 0));
    await type('call', 'D');
    vi.setSystemTime(Date.UTC(2026, 0, 5, 10, 5, 0));
    await wait(1000);
    expect(page.host.querySelector('.entry-when')?.textContent).toContain('10:00');
    await type('call', '');
    await wait(1000);
    expect(page.host.querySelector('.entry-when')?.textContent).toContain('10:05');
    expect(named('online_lookup')).toHaveLength(0);
  });

  it('a quiet hand-over does not overwrite a call being typed', async () => {
    const { app_store } = await mount();
    input('call').focus();
    await type('call', 'OK1');
    await act(async () => app_store.getState().setFillCall('DL1ABC', true));
    expect(input('call').value).toBe('OK1');
    input('call').blur();
    await act(async () => app_store.getState().setFillCall('DL1ABC', true));
    expect(input('call').value).toBe('DL1ABC');
  });

  it('while a receiver runs the form follows it; a typed report stays', async () => {
    const { app_store } = await mount({ rx_mode: 'USB' });
    await type('rst_sent', '57');
    await act(async () => app_store.setState({ rxStatus: { running: true, freq_khz: 14074.4 } }));
    expect([input('freq').value, input('rst_rcvd').value]).toEqual(['14.074', '59']);
    await act(async () => app_store.setState({ settings: { ...app_store.getState().settings, rx_mode: 'FT8' } }));
    expect([input('rst_sent').value, input('rst_rcvd').value]).toEqual(['57', '-10']);
  });

  it('without a directory login no lookup is made', async () => {
    await mount();
    await type('call', 'DL1ABC');
    await wait(1000);
    expect(named('online_lookup')).toHaveLength(0);
    expect(page.host.textContent).not.toContain('looking up');
  });

  it('a directory answer for a call no longer in the field is dropped', async () => {
    const { app_store } = await mount({ qrz_user: 'me' });
    let answer!: (v: unknown) => void;
    core.answers.online_lookup = () => new Promise((r) => (answer = r));
    await type('call', 'DL1ABC');
    await wait(700);
    expect(named('online_lookup').map((c) => c.args.call)).toEqual(['DL1ABC']);
    await type('call', 'OK1XYZ');
    await act(async () => answer({ source: 'QRZ', call: 'DL1ABC', name: 'Hans', gridsquare: 'JO62' }));
    expect(input('name').value).toBe('');
    expect(input('grid').value).toBe('');
    expect(app_store.getState().lookup).toBeNull();
  });

  it('a self-filled name vanishes with the next call, a typed one stays', async () => {
    await mount({ qrz_user: 'me' });
    core.answers.online_lookup = ({ call }) => ({ source: 'QRZ', call, name: 'Hans', qth: 'Berlin' });
    await type('call', 'DL1ABC');
    await wait(700);
    expect(input('name').value).toBe('Hans');
    await type('qth', 'Potsdam');
    await type('call', 'DL1AB');
    expect([input('name').value, input('qth').value]).toEqual(['', 'Potsdam']);
  });
});

describe('saving and editing', () => {
  const editedQso = {
    id: 9, qso_date: '20250101', time_on: '120000', call: 'DL1ABC', band: '20m', mode: 'SSB', freq: 14.2,
    gridsquare: 'JO62', country: 'Fed. Rep. of Germany', cqz: 14, ituz: 28, cont: 'EU', lat: 52, lon: 13,
  };

  it('an edited contact whose call changed is sent without its old place', async () => {
    const { app_store } = await mount();
    await act(async () => app_store.getState().setEditing(editedQso));
    expect(input('call').value).toBe('DL1ABC');
    await type('call', 'OK1ABC');
    await type('time', '1234');
    await act(async () => page.host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
    const sent = named('update_qso')[0].args.qso;
    expect(sent).toMatchObject({ id: 9, call: 'OK1ABC', time_on: '123400', country: null, cqz: null, ituz: null, cont: null, lat: null, lon: null });
    expect(named('add_qso')).toHaveLength(0);
    expect(input('call').value).toBe('');
    expect(app_store.getState().editing).toBeNull();
  });

  const submit = async () => act(async () => page.host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));

  it('after logging, the next contact starts on the operator\'s frequency', async () => {
    await mount();
    await act(async () => {
      const band = page.host.querySelector('select[name="band"]') as HTMLSelectElement;
      band.value = '40m';
      band.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await type('freq', '7.155');
    await type('call', 'DL1ABC');
    await submit();
    expect(named('add_qso')[0].args.qso).toMatchObject({ call: 'DL1ABC', band: '40m', freq: 7.155 });
    expect([input('call').value, input('freq').value]).toEqual(['', '7.155']);
  });

  it.each([
    ['grid', 'ZZ99zz', 'badGrid', 'локатор'],
    ['freq', 'abc', 'badFreq', 'МГц'],
  ])('%s %j is refused in the form with a message', async (field, value, problem, words) => {
    await mount();
    await type('call', 'DL1ABC');
    await type(field, value);
    expect(page.host.querySelector('.form-error')).toBeNull();  // nothing said before a save is tried
    await submit();
    expect(named('add_qso')).toHaveLength(0);
    const msg = page.host.querySelector(`.form-error[data-problem="${problem}"]`);
    expect(msg?.textContent).toContain(words);
    expect(input(field).getAttribute('aria-invalid')).toBe('true');
    expect(input('call').value).toBe('DL1ABC');
    await type(field, field === 'grid' ? 'JO62' : '7.155');
    expect(page.host.querySelector('.form-error')).toBeNull();
    await submit();
    expect(named('add_qso')).toHaveLength(1);
  });

  it('an edit leaves the new contact alone: its band, frequency and mode stay, none is remembered', async () => {
    const { app_store } = await mount();
    await act(async () => {
      const band = page.host.querySelector('select[name="band"]') as HTMLSelectElement;
      band.value = '40m';
      band.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await type('freq', '7.155');
    await act(async () => {
      const mode = page.host.querySelector('select[name="mode"]') as HTMLSelectElement;
      mode.value = 'CW';
      mode.dispatchEvent(new Event('change', { bubbles: true }));
    });
    const old = { ...editedQso, mode: 'MFSK', submode: 'FT4', comment: 'first\nsecond', tx_pwr: 100, station_callsign: 'DL1XYZ' };
    await act(async () => app_store.getState().setEditing(old));
    expect(page.host.querySelector('textarea[name="comment"]')).not.toBeNull();  // its lines stay lines
    await type('name', 'Hans');
    await submit();
    expect(named('update_qso')[0].args.qso).toEqual({ ...old, name: 'Hans' });
    expect(named('save_settings')).toHaveLength(0);
    const select = (n: string) => (page.host.querySelector(`select[name="${n}"]`) as HTMLSelectElement).value;
    expect([select('band'), input('freq').value, select('mode'), input('rst_sent').value]).toEqual(['40m', '7.155', 'CW', '599']);
  });

  it('a call worked before fills name and QTH from the log, not while an old contact is edited', async () => {
    const { app_store } = await mount();
    core.answers.call_info = ({ call }) => ({
      call, cty: CTY, previous: [{ qso_date: '20250101', time_on: '1200', band: '20m', mode: 'SSB', name: 'Hans', qth: 'Berlin' }],
      worked_bands: ['20m'], worked_modes: ['SSB'],
    });
    await type('call', 'DL1ABC');
    await wait(120);
    expect([input('name').value, input('qth').value]).toEqual(['Hans', 'Berlin']);
    await type('call', 'DL2XYZ');
    expect([input('name').value, input('qth').value]).toEqual(['', '']);
    await act(async () => app_store.getState().setEditing({ ...editedQso, name: null }));
    await wait(120);
    expect(input('name').value).toBe('');
  });

  it('worked bands show in band order', async () => {
    await mount();
    core.answers.call_info = ({ call }) => ({
      call, cty: CTY, previous: [{ qso_date: '20250101', time_on: '1200', band: '10m', mode: 'FT8' }],
      worked_bands: ['10m', '12m', '15m', '160m', '20m', '2m', '70cm'], worked_modes: ['FT8'],
    });
    await type('call', 'DL1ABC');
    await wait(120);
    const chips = [...page.host.querySelectorAll('.callinfo-previous .chip:not(.dim)')].map((c) => c.textContent);
    expect(chips).toEqual(['160m', '20m', '15m', '12m', '10m', '2m', '70cm']);
  });

  it('earlier contacts are named by their submode, as the log table names them', async () => {
    await mount();
    core.answers.call_info = ({ call }) => ({
      call, cty: CTY,
      previous: [
        { qso_date: '20250102', time_on: '1200', band: '20m', mode: 'MFSK', submode: 'FT4' },
        { qso_date: '20250101', time_on: '1200', band: '30m', mode: 'PSK', submode: 'PSK31' },
        { qso_date: '20241231', time_on: '1200', band: '20m', mode: 'SSB', submode: null },
      ],
      worked_bands: ['20m', '30m'], worked_modes: ['MFSK', 'PSK', 'SSB'],
    });
    await type('call', 'DL1ABC');
    await wait(120);
    const modes = [...page.host.querySelectorAll('.callinfo-previous .chip.dim')].map((c) => c.textContent);
    expect(modes).toEqual(['FT4', 'PSK31', 'SSB']);
    const rows = [...page.host.querySelectorAll('table.previous tr')].map((r) => r.children[3].textContent);
    expect(rows).toEqual(['FT4', 'PSK31', 'SSB']);
  });

  it('a refused save keeps the form and shows the core text', async () => {
    const { app_store } = await mount();
    core.answers.add_qso = () => {
      throw 'database is locked';
    };
    await type('call', 'DL1ABC');
    await act(async () => page.host.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })));
    expect(app_store.getState().toast).toBe('database is locked');
    expect(input('call').value).toBe('DL1ABC');
    expect(named('save_settings')).toHaveLength(0);
  });

  it.each([
    [true, 1, ''],
    [false, 0, 'DL1ABC'],
  ])('deleting the edited contact (confirmed: %s) ends the edit and clears the form', async (yes, deletes, left) => {
    const { app_store, delete_contact } = await mount();
    vi.stubGlobal('confirm', () => yes);
    await act(async () => app_store.getState().setEditing(editedQso));
    await act(async () => delete_contact(editedQso));
    expect(named('delete_qso')).toHaveLength(deletes);
    expect(input('call').value).toBe(left);
    expect(app_store.getState().editing === null).toBe(yes);
    expect(page.host.querySelector('input[name="time"]') === null).toBe(yes);
  });

  it('Escape clears the form', async () => {
    const { app_store } = await mount();
    await type('call', 'DL1ABC');
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }));
    });
    expect(input('call').value).toBe('');
    expect(app_store.getState().callInfo).toBeNull();
  });

  it('a hand-over with a decode sets the signed report and the locator', async () => {
    const { app_store } = await mount();
    await act(async () => app_store.getState().setFillCall('DL1ABC', false, { snr: -7, grid: 'jo62', mode: 'FT8', freqMhz: 14.0741 }));
    expect([input('call').value, input('rst_rcvd').value, input('rst_sent').value, input('grid').value, input('freq').value])
      .toEqual(['DL1ABC', '-07', '-10', 'JO62', '14.074']);
  });
});

describe('folding for WSJT-X and decodes', () => {
  it('folds while WSJT-X logs, and a typed letter opens it without typing', async () => {
    const { app_store } = await mount();
    await act(async () => app_store.setState({ wsjtx: { lastSeen: Date.now() } }));
    await wait(1000);
    expect(page.host.querySelector('.entry.collapsed')).not.toBeNull();
    await act(async () => {
      window.dispatchEvent(new KeyboardEvent('keydown', { key: 'd', bubbles: true, cancelable: true }));
    });
    await wait(10);
    expect(page.host.querySelector('.entry.collapsed')).toBeNull();
    expect(input('call').value).toBe('');
  });

  it('a decode naming the call is listed; its caller button hands over grid and report', async () => {
    const { app_store } = await mount();
    await type('call', 'DL1ABC');
    await wait(120);
    await act(async () => app_store.setState({
      rxDecodes: [
        { slot_utc: '2026-01-05T10:15:30Z', text: 'CQ <DL1ABC> JO62', call: 'DL1ABC', is_cq: true, grid: 'JO62', snr: 4, band: '20m', dial_khz: 14074 },
        { slot_utc: '2026-01-05T10:15:15Z', text: 'CQ DL1ABCD JO50', call: 'DL1ABCD', is_cq: true },
      ],
    }));
    const lines = page.host.querySelectorAll('.onair-line');
    expect(lines).toHaveLength(1);
    expect(lines[0].className).toContain('mine');
    expect(lines[0].textContent).toContain('10:15:30');
    await act(async () => (lines[0].querySelector('.calllink') as HTMLElement).click());
    expect([input('grid').value, input('rst_rcvd').value, input('freq').value]).toEqual(['JO62', '+04', '14.074']);
  });
});
