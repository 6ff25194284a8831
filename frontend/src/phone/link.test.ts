import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { generate } from 'lean-qr';
import { toPngBuffer } from 'lean-qr/extras/node_export';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () => core.bridge());

import { app_store } from '../store';
import * as phone from './link';
import { pairing_link, qr_options } from './qr';

const pushes = (ev?: string) =>
  core.calls.filter((c) => c.name === 'remote_push' && (!ev || c.args.ev === ev)).map((c) => c.args);
const settle = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve();
};

// A sequencer that does nothing, with an exchange state the test changes.
function fake_sequencer(over: Partial<phone.PhoneSequencer> = {}) {
  const listeners = new Set<() => void>();
  const seq = {
    ft8: {} as Record<string, unknown>,
    change(ft8: Record<string, unknown>) {
      seq.ft8 = ft8;
      for (const l of listeners) l();
    },
  };
  phone.set_phone_sequencer({
    state: () => seq.ft8,
    subscribe: (l) => (listeners.add(l), () => void listeners.delete(l)),
    answer_decode: () => {}, call_cq: () => {}, halt_exchange: () => {}, choose_tx_message: () => {},
    can_transmit: () => false, exchange_messages: () => [], period_info: () => ({ len: 15 }),
    ...over,
  });
  return seq;
}

beforeEach(() => {
  vi.useFakeTimers();
  core.calls = [];
  core.listeners = new Map();
  core.answers = { remote_push: () => null, remote_info: () => ({ lan: [], port: 7889, phones: [] }), rx_command: () => null, rx_stop: () => null };
  phone.reset_phone_link_for_test();
  app_store.setState({ phoneOn: '', remoteApi: null, spots: {}, settings: { my_call: 'DL1AA' }, tuneRequest: null });
  phone.start_phone_link();
});

afterEach(() => {
  vi.useRealTimers();
});

describe('pushes to the phone', () => {
  it('pushes nothing while no phone is paired', async () => {
    app_store.setState({ spots: { K1ABC: { call: 'K1ABC', grid: 'FN42' } } });
    app_store.setState({ settings: { rx_kiwi: 'air:' } });
    await vi.advanceTimersByTimeAsync(1000);
    expect(pushes()).toEqual([]);
  });

  it('gives a new phone the whole heard list and folds a burst into one push', async () => {
    app_store.setState({ spots: { K1ABC: { call: 'K1ABC', grid: 'fn42', is_cq: true } } });
    app_store.setState({ worked: { ...app_store.getState().worked, grids: new Set(['FN42']) } });
    await vi.advanceTimersByTimeAsync(1000);
    core.emit('remote:phone', { connected: true, via: 'lan' });
    await settle();
    expect(app_store.getState().phoneOn).toBe('lan');
    expect(pushes('heard:st')).toEqual([
      { ev: 'heard:st', data: { ttl_min: 2, rows: { K1ABC: { st: 'cq', qso: true, qsl: false } } } },
    ]);
    expect(pushes('qso:state')).toHaveLength(1);
    expect(pushes('src')).toHaveLength(1);
    core.calls = [];
    app_store.setState({ spots: { ...app_store.getState().spots, G4XYZ: { call: 'G4XYZ' } } });
    await vi.advanceTimersByTimeAsync(100);
    app_store.setState({ spots: { ...app_store.getState().spots, F5AAA: { call: 'F5AAA' } } });
    await vi.advanceTimersByTimeAsync(299);
    expect(pushes('heard:st')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(pushes('heard:st')).toHaveLength(1);
    expect(Object.keys(pushes('heard:st')[0].data.rows)).toEqual(['K1ABC', 'G4XYZ', 'F5AAA']);
    // Unchanged content is not pushed again.
    app_store.setState({ spots: { ...app_store.getState().spots } });
    await vi.advanceTimersByTimeAsync(500);
    expect(pushes('heard:st')).toHaveLength(1);
  });

  it('keeps the road of a phone still paired when another leaves', async () => {
    core.emit('remote:phone', { connected: true, via: 'lan' });
    core.emit('remote:phone', { connected: true, via: 'site' });
    await settle();
    core.answers.remote_info = () => ({ lan: [], port: 7889, phones: [{ name: 'home', via: 'lan', secs: 5 }] });
    core.emit('remote:phone', { connected: false, via: 'site' });
    await settle();
    expect(app_store.getState().phoneOn).toBe('lan');
    core.answers.remote_info = () => ({ lan: [], port: 7889, phones: [] });
    core.emit('remote:phone', { connected: false, via: 'lan' });
    await settle();
    expect(app_store.getState().phoneOn).toBe('');
  });

  it('tells a paired phone of each change of the exchange, and of nothing else', async () => {
    const seq = fake_sequencer();
    core.emit('remote:phone', { connected: true, via: 'lan' });
    await settle();
    core.calls = [];
    seq.change({ dx: 'K1ABC', tx: 2 });
    expect(pushes('qso:state').map((p) => [p.data.dx, p.data.tx])).toEqual([['K1ABC', 2]]);
    app_store.setState({ spots: {} });
    expect(pushes('qso:state')).toHaveLength(1);
    // A sequencer put aside is no longer heard.
    phone.set_phone_sequencer(null);
    seq.change({ dx: 'G4XYZ' });
    expect(pushes('qso:state')).toHaveLength(1);
  });

  it('names the source from the settings without the Radio tab', async () => {
    app_store.setState({ phoneOn: 'lan' });
    const cases: [Record<string, string>, object][] = [
      [{ rx_kiwi: 'air:' }, { kind: 'air', name: '', host: '' }],
      [{ rx_kiwi: 'rig:1', rig_name: 'IC-7300' }, { kind: 'mine', name: 'IC-7300', host: '' }],
      [{ rx_kiwi: 'http://kiwi.example:8073', rx_src: '{"name":"Twente","loc":"NL"}' }, { kind: 'online', name: 'Twente, NL', host: 'http://kiwi.example:8073' }],
      [{ rx_kiwi: 'https://kiwi.example' }, { kind: 'online', name: 'kiwi.example', host: 'https://kiwi.example' }],
      [{ rx_kiwi: 'k.example', rx_src: '{bad' }, { kind: 'online', name: 'k.example', host: 'k.example' }],
    ];
    for (const [settings, want] of cases) {
      app_store.setState({ settings });
      expect(phone.source_record()).toEqual(want);
    }
  });
});

describe('phone commands', () => {
  const rx = () => core.calls.filter((c) => c.name === 'rx_command').map((c) => c.args.cmd);

  it('carries out commands with fields in range and nothing else', async () => {
    const chosen: number[] = [];
    fake_sequencer({ choose_tx_message: (n) => void chosen.push(n) });
    const run = phone.run_phone_command;
    await run({ cmd: 'tune', khz: 0 });
    await run({ cmd: 'tune', khz: '7074' });
    expect(app_store.getState().tuneRequest).toBeNull();
    await run({ cmd: 'tune', khz: 7074, mode: 'usb' });
    expect(app_store.getState().tuneRequest).toEqual({ dial_khz: 7074, df: null, call: '', mode: 'USB', rx: undefined });
    await run({ cmd: 'ptt', on: true });
    await run({ cmd: 'ptt' });
    await run({ cmd: 'tx', kind: 'tone' });
    await run({ cmd: 'tx' });
    expect(rx()).toEqual([
      { cmd: 'raw', line: 'PTT 1' },
      { cmd: 'raw', line: 'PTT 0' },
      { cmd: 'tx', kind: 'tone', text: '', hz: 1500, secs: 0, start_at: 0, mode: '', data: '' },
    ]);
    for (const slot of [7, 0, 2.5, '3', 3]) await run({ cmd: 'txslot', slot });
    expect(chosen).toEqual([3]);
    await run({ cmd: 'receivers' });
    expect(pushes('receivers')).toEqual([{ ev: 'receivers', data: [] }]);
    await run({ cmd: 'stop' });
    expect(core.calls.some((c) => c.name === 'rx_stop')).toBe(true);
  });

  it('arrives by the remote:cmd event and a failure only warns', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    core.answers.rx_command = () => {
      throw 'receiver is not running';
    };
    core.emit('remote:cmd', { cmd: 'txstop' });
    await settle();
    expect(warn).toHaveBeenCalledWith('remote cmd', 'txstop', 'receiver is not running');
    warn.mockRestore();
  });
});

describe('pairing code and link', () => {
  it('makes codes of the alphabet with a hyphen in the fifth place', () => {
    for (let i = 0; i < 200; i++) expect(phone.make_phone_code()).toMatch(/^[A-HJ-NP-Z2-9]{4}-[A-HJ-NP-Z2-9]{4}$/);
  });

  it('carries the home addresses when known', () => {
    expect(pairing_link('ABCD-EF23', { lan: [], port: 7889 })).toBe('https://kestrelon.brisvan.host/m/ABCD-EF23');
    expect(pairing_link('ABCD-EF23', null)).toBe('https://kestrelon.brisvan.host/m/ABCD-EF23');
    expect(pairing_link('ABCD-EF23', { lan: ['192.168.1.20', '10.0.0.2'], port: 7889 })).toBe(
      'https://kestrelon.brisvan.host/m/ABCD-EF23?lan=192.168.1.20,10.0.0.2&p=7889',
    );
  });

  it.skipIf(!existsSync('/usr/bin/zbarimg'))('draws a QR code a reader reads back', () => {
    vi.useRealTimers();
    const link = pairing_link('ABCD-EF23', { lan: ['192.168.1.20'], port: 7889 });
    const code = generate(link);
    const opts = qr_options(code.size);
    expect((code.size + 2) * opts.scale).toBeLessThanOrEqual(260);
    const dir = mkdtempSync(join(tmpdir(), 'qr-'));
    try {
      writeFileSync(join(dir, 'qr.png'), toPngBuffer(code, opts as any));
      expect(execFileSync('/usr/bin/zbarimg', ['-q', '--raw', join(dir, 'qr.png')], { stdio: ['ignore', 'pipe', 'ignore'] }).toString().trim()).toBe(link);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });
});
