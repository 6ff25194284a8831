// @vitest-environment jsdom
import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
const dialog = vi.hoisted(() => ({ answer: null as string | null }));
vi.mock('../core_bridge', () => core.bridge({
  save_file_dialog: () => Promise.resolve(dialog.answer),
  desktop_dir: () => Promise.resolve('/home/u/Desktop'),
}));

import { empty_worked } from '../alerts';
import { change_language } from '../i18n';
import { app_store } from '../store';
import { exchange_store, ft8_idle } from '../tasks/sequencer';
import { test_page } from '../test/dom';
import { DecodeList, PicturePanel, TextPanel } from './decode/DecodePanels';
import { TextTxPanel, TransmitControls } from './transmit/TxPanels';

HTMLCanvasElement.prototype.getContext = (() => null) as any;

const rig = { running: true, source: 'rig', rig_connected: true, rig_receiver: false, ft8: true, freq_khz: 14074, slot_sec: 14.6, decodes_total: 3 };

beforeEach(() => {
  change_language('en');
  core.calls = [];
  core.listeners = new Map();
  // Every command succeeds; the log is empty.
  core.answers = { list_qsos: () => [] };
  core.otherwise = () => null;
  app_store.setState({
    settings: { my_call: 'DL2XYZ', my_grid: 'JO62', log_prompt: '0' },
    rxStatus: { ...rig }, rxDecodes: [], spots: {}, worked: empty_worked(), watchCall: null, fillCall: null,
    tuneRequest: null, toast: null,
  } as any);
  exchange_store.setState(ft8_idle(), true);
});
const page = test_page();

const named = (n: string) => core.calls.filter((c) => c.name === n).map((c) => c.args);
const txs = () => named('rx_command').map((a) => a.cmd).filter((c) => c.cmd === 'tx');
const button = (text: string) => [...page.host.querySelectorAll('button')].find((b) => b.textContent === text) as HTMLButtonElement;

describe('DecodeList', () => {
  const cq = { slot_utc: '120030', time_ms: 43230000, snr: -9, dt: 0.24, freq: 1512.4, text: 'CQ DX K1ABC FN42', dial_khz: 14074, call: 'K1ABC', to: '', grid: 'FN42' };
  const toMe = { slot_utc: '120045', time_ms: 43245000, snr: 3, dt: -0.1, freq: 800, text: 'DL2XYZ <PJ4/W9XX> -05', dial_khz: 14074, call: 'PJ4/W9XX', to: 'DL2XYZ' };

  it('shows rows with marks, country and distance; a click tunes and follows, a double-click answers', async () => {
    app_store.setState({ rxDecodes: [toMe, cq], spots: { K1ABC: { entity: 'United States', grid: 'FN42' } } });
    await page.render(<DecodeList canTxDigital />);
    const rows = page.host.querySelectorAll('tr');
    expect(rows).toHaveLength(2);
    expect(rows[0].className).toBe('m-me');
    expect(rows[1].className).toBe('m-cq m-newc');
    expect(rows[1].textContent).toMatch(/^12:00:30-90\.21512CQ DX K1ABC FN42 United States · FN42 · \d+° · \d+ km$/);
    expect(rows[0].textContent).toContain('+3');
    expect(page.host.querySelector('.dl-slot')?.textContent).toBe('slot 15s · 3');

    await act(async () => (rows[1] as HTMLElement).click());
    expect(app_store.getState()).toMatchObject({ fillCall: 'K1ABC', watchCall: null, tuneRequest: { dial_khz: 14074, df: 1512.4, call: 'K1ABC' } });
    // the filter waits out a double-click, so the rows do not move under it
    await act(async () => new Promise((r) => setTimeout(r, 450)));
    expect(app_store.getState().watchCall).toBe('K1ABC');
    expect(page.host.querySelectorAll('tr')).toHaveLength(1);
    await act(async () => page.host.querySelector('tr')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    expect(exchange_store.getState()).toMatchObject({ dx: 'K1ABC', dxGrid: 'FN42', tx: 1, even: false, enabled: true });

    await act(async () => button('K1ABC: All decodes ×').click());
    expect(app_store.getState().watchCall).toBeNull();
  });

  it('does not answer on a double-click while the rig cannot transmit, and says so in the empty list', async () => {
    await page.render(<DecodeList canTxDigital={false} />);
    expect(page.host.textContent).toContain('Decodes appear here: FT8 every 15 s, FT4 every 7.5 s.');
    expect(page.host.textContent).not.toContain('double-click');
    app_store.setState({ rxDecodes: [cq] });
    await page.render(<DecodeList canTxDigital={false} />);
    await act(async () => page.host.querySelector('tr')!.dispatchEvent(new MouseEvent('dblclick', { bubbles: true })));
    expect(exchange_store.getState().dx).toBe('');
  });
});

describe('TextPanel', () => {
  it('appends received text with clickable calls and forgets it on another mode', async () => {
    await page.render(<TextPanel mode="RTTY" />);
    await act(async () => core.emit('rx:text', { mode: 'RTTY', text: 'CQ CQ DE K1ABC ', freq: 2125.4 }));
    await act(async () => core.emit('rx:text', { mode: 'RTTY', text: 'K1ABC PSE K', freq: 2125.4 }));
    expect(page.host.querySelector('.tp-text')?.textContent).toBe('CQ CQ DE K1ABC K1ABC PSE K');
    expect(page.host.textContent).toContain('tone 2125 Hz');
    const calls = page.host.querySelectorAll('.tp-call');
    expect(calls).toHaveLength(2);
    await act(async () => (calls[0] as HTMLElement).click());
    expect(app_store.getState().fillCall).toBe('K1ABC');
    await page.render(<TextPanel mode="PSK31" />);
    expect(page.host.textContent).toContain('Decoded text appears here. Callsigns are clickable.');
  });
});

describe('TextTxPanel', () => {
  it('refuses a {CALL} macro while the call is empty, sends CQ, logs a 73 once', async () => {
    await page.render(<TextTxPanel mode="RTTY" />);
    await act(async () => button('Report').click());
    expect(txs()).toHaveLength(0);
    expect(app_store.getState().toast).toBe("Enter the other station's callsign first");
    await act(async () => button('CQ').click());
    expect(txs()).toEqual([{ cmd: 'tx', kind: 'rtty', text: 'CQ CQ CQ DE DL2XYZ DL2XYZ DL2XYZ PSE K', hz: 2125 }]);

    // the station answering is taken from the received text
    await act(async () => core.emit('rx:text', { text: 'DL2XYZ DL2XYZ DE K1ABC K1ABC K ', freq: 2130 }));
    expect((page.host.querySelector('input[name=call]') as HTMLInputElement).value).toBe('K1ABC');
    await act(async () => button('73').click());
    await act(async () => button('73').click());
    expect(txs()[2]).toMatchObject({ text: 'K1ABC DE DL2XYZ = TNX FER QSO ES 73 73 GL = K1ABC DE DL2XYZ SK', hz: 2130 });
    const qsos = named('add_qso').map((a) => a.qso);
    expect(qsos).toHaveLength(1);
    expect(qsos[0]).toMatchObject({ call: 'K1ABC', mode: 'RTTY', band: '20m', rst_sent: '599', freq: 14.07613 });
  });
});

describe('TransmitControls', () => {
  it('the lamp stops a transmission, Tune sends a carrier, TALK is stopped when the page goes away', async () => {
    const { radio_store } = await import('./session/store');
    radio_store.setState({ mode: 'USB' });
    app_store.setState({ rxStatus: { ...rig, ptt: false } });
    await page.render(<TransmitControls canTx mode="USB" />);
    await act(async () => button('Tune').click());
    expect(txs()).toEqual([{ cmd: 'tx', kind: 'tone', hz: 1500, secs: 10 }]);
    const talk = button('TALK');
    await act(async () => {
      talk.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }));
      talk.dispatchEvent(new PointerEvent('pointerup', { bubbles: true }));
    });
    expect(named('voice_start')).toEqual([{ device: '' }]);
    expect(named('voice_stop')).toHaveLength(0);
    app_store.setState({ rxStatus: { ...rig, ptt: true } });
    await act(async () => window.dispatchEvent(new Event('pagehide')));
    expect(named('voice_stop')).toHaveLength(1);
    expect(named('rx_command').map((a) => a.cmd.cmd)).toContain('tx_stop');
  });
});

describe('PicturePanel', () => {
  it('saves the picture as the core reads it: Base64 of the PNG in dataB64', async () => {
    HTMLCanvasElement.prototype.toDataURL = (() => 'data:image/png;base64,iVBORw0K') as any;
    dialog.answer = '/home/u/Desktop/sstv.png';
    await page.render(<PicturePanel fax={false} />);
    await act(async () => {
      core.emit('rx:sstv', { kind: 'start', mode: 'Martin 1', width: 320, height: 256 });
      for (let y = 0; y < 3; y++) core.emit('rx:sstv', { kind: 'line', y, width: 320, height: 256, mode: 'Martin 1' });
    });
    await act(async () => button('Save PNG').click());
    expect(named('save_bytes')).toEqual([{ path: '/home/u/Desktop/sstv.png', dataB64: 'iVBORw0K' }]);
    dialog.answer = null;
  });
});
