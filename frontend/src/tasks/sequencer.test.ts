import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// The core as the sequencer sees it: rx_command, add_qso, ui_log.
const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () => core.bridge());
let failTx = false;
const sent_tx = () => core.named('rx_command').map((x) => x.args.cmd).filter((c) => c.cmd === 'tx');
const logged_qsos = () => core.named('add_qso').map((x) => x.args.qso);

import { change_language } from '../i18n';
import { app_store } from '../store';
import * as seq from './sequencer';

const T0 = Date.UTC(2026, 0, 1, 12, 0, 0); // a minute start: an even 15 s period
const DAY0 = Date.UTC(2026, 0, 1);
let nowMs = T0;
const at = (s: number) => (nowMs = T0 + s * 1000);
const rig = { running: true, source: 'rig', rig_connected: true, rig_receiver: false, ft8: true, freq_khz: 14074 };

beforeEach(() => {
  change_language('en');
  core.calls = [];
  failTx = false;
  core.answers = {
    rx_command: (a) => {
      if (failTx && a.cmd.cmd === 'tx') throw 'rig busy';
      return null;
    },
    list_qsos: () => [],
  };
  core.otherwise = () => null;
  seq.reset_sequencer();
  seq.seq_clock.now = () => nowMs;
  at(0);
  app_store.setState({
    settings: { my_call: 'DL2XYZ', my_grid: 'JO62qm', log_prompt: '0', rx_mode: 'FT8' },
    rxStatus: { ...rig },
    toast: null,
  } as any);
  seq.exchange_store.setState(seq.ft8_idle(), true);
});
afterEach(() => vi.useRealTimers());

const ft8 = () => seq.exchange_store.getState();
const toast = () => (app_store.getState() as any).toast?.text ?? (app_store.getState() as any).toast ?? '';

/** A decode sent in the period starting `slotS` seconds after T0. */
function decode(text: string, slotS: number, snr = -10, extra: Record<string, unknown> = {}) {
  const w = text.split(' ');
  const cq = w[0] === 'CQ';
  const d: Record<string, unknown> = {
    text, snr, time_ms: T0 - DAY0 + slotS * 1000, is_cq: cq,
    call: cq ? w[1] : w[1], to: cq ? '' : w[0],
  };
  const last = w[w.length - 1];
  if (/^[A-R]{2}\d{2}$/.test(last)) d.grid = last;
  if (/^R?[+-]\d\d$/.test(last)) d.report = last;
  return { ...d, ...extra };
}

type Step = [number, 'tick'] | [number, 'decode', ReturnType<typeof decode>] | [number, 'answer', ReturnType<typeof decode>] | [number, 'cq'];

async function run(steps: Step[]) {
  for (const s of steps) {
    at(s[0]);
    if (s[1] === 'tick') await seq.sequencer_tick();
    else if (s[1] === 'decode') seq.handle_exchange_decode(s[2]);
    else if (s[1] === 'answer') seq.answer_decode(s[2]);
    else seq.call_cq();
    await new Promise((r) => setTimeout(r, 0));
  }
}

describe('scripted exchanges', () => {
  // Each: steps, then the texts sent with their start_at (s after T0), the end state and the QSOs logged.
  const cases: {
    name: string;
    steps: Step[];
    sent: [string, number][];
    state: Partial<ReturnType<typeof ft8>>;
    logged: Record<string, unknown>[];
  }[] = [
    {
      name: 'our CQ answered by a grid, then a report and RR73: Tx2, Tx3, Tx5 logged once',
      steps: [
        [1, 'cq'], [15.1, 'tick'], [30.1, 'tick'],
        [44, 'decode', decode('DL2XYZ K1ABC FN42', 30, -7)], [45.1, 'tick'],
        [74, 'decode', decode('DL2XYZ K1ABC -12', 60)], [75.1, 'tick'],
        [104, 'decode', decode('DL2XYZ K1ABC RR73', 90)], [105.1, 'tick'], [135.1, 'tick'],
      ],
      // CQ at 1 s: the period after the one holding 2 s is the odd one at 15 s
      sent: [['CQ DL2XYZ JO62', 15.5], ['K1ABC DL2XYZ -07', 45.5], ['K1ABC DL2XYZ R-07', 75.5], ['K1ABC DL2XYZ 73', 105.5]],
      state: { stage: 'done', enabled: false, heard: 'rr73', rptRcvd: '-12', logged: true, dxGrid: 'FN42' },
      logged: [{ call: 'K1ABC', rst_sent: '-07', rst_rcvd: '-12', gridsquare: 'FN42', mode: 'FT8', band: '20m', freq: 14.0755 }],
    },
    {
      name: 'a caller answering our CQ with a report at once gets our report, then R-report',
      steps: [
        [1, 'cq'], [15.1, 'tick'],
        [44, 'decode', decode('DL2XYZ K1ABC -15', 30, -3)], [45.1, 'tick'],
        [74, 'decode', decode('DL2XYZ K1ABC -15', 60, -3)], [75.1, 'tick'],
      ],
      sent: [['CQ DL2XYZ JO62', 15.5], ['K1ABC DL2XYZ -03', 45.5], ['K1ABC DL2XYZ R-03', 75.5]],
      state: { stage: 'calling', heard: 'report', rptRcvd: '-15', tx: 3 },
      logged: [],
    },
    {
      name: 'double-clicked even CQ: odd periods, Tx1, R-report, Tx4 logged at send, later 73 no second log',
      steps: [
        [14, 'answer', decode('CQ K1ABC FN42', 0, -9)], [14.9, 'tick'], [16, 'tick'],
        [44, 'decode', decode('DL2XYZ K1ABC R-05', 30)], [45.1, 'tick'],
        [74, 'decode', decode('DL2XYZ K1ABC 73', 60)], [75.1, 'tick'],
      ],
      sent: [['K1ABC DL2XYZ JO62', 15.5], ['K1ABC DL2XYZ RR73', 45.5]],
      state: { stage: 'done', enabled: false, even: false, heard: '73', dxGrid: 'FN42', report: '-09', logged: true },
      logged: [{ call: 'K1ABC', rst_sent: '-09', rst_rcvd: '-05' }],
    },
    {
      name: 'a plain report after our R-report sends Tx3 again',
      steps: [
        [14, 'answer', decode('DL2XYZ K1ABC -11', 0)], [15.1, 'tick'],
        [44, 'decode', decode('DL2XYZ K1ABC -11', 30)], [45.1, 'tick'],
      ],
      sent: [['K1ABC DL2XYZ R-10', 15.5], ['K1ABC DL2XYZ R-10', 45.5]],
      state: { tx: 3, heard: 'report', enabled: true },
      logged: [],
    },
    {
      name: 'an R-report after our RR73 sends Tx4 again without a second log',
      steps: [
        [14, 'answer', decode('DL2XYZ K1ABC R-11', 0)], [15.1, 'tick'],
        [44, 'decode', decode('DL2XYZ K1ABC R-11', 30)], [45.1, 'tick'],
      ],
      sent: [['K1ABC DL2XYZ RR73', 15.5], ['K1ABC DL2XYZ RR73', 45.5]],
      state: { tx: 4, heard: 'rreport', logged: true },
      logged: [{ call: 'K1ABC' }],
    },
    {
      name: 'a report from another station is ignored',
      steps: [
        [14, 'answer', decode('CQ K1ABC FN42', 0)], [15.1, 'tick'],
        [44, 'decode', decode('DL2XYZ W9XX -01', 30)], [45.1, 'tick'],
      ],
      sent: [['K1ABC DL2XYZ JO62', 15.5], ['K1ABC DL2XYZ JO62', 45.5]],
      state: { dx: 'K1ABC', tx: 1, heard: 'none', rptRcvd: '' },
      logged: [],
    },
    {
      name: 'a double-clicked RR73 to me: Tx5, nothing received as report',
      steps: [[14, 'answer', decode('DL2XYZ K1ABC RR73', 0)], [15.1, 'tick']],
      sent: [['K1ABC DL2XYZ 73', 15.5]],
      state: { heard: 'rr73', rptRcvd: '', stage: 'done' },
      logged: [{ call: 'K1ABC', rst_rcvd: null }],
    },
  ];
  it.each(cases)('$name', async (c) => {
    await run(c.steps);
    expect(sent_tx().map((x) => [x.text, Math.round((x.start_at - T0 / 1000) * 10) / 10])).toEqual(c.sent);
    expect(sent_tx().every((x) => x.kind === 'ft8' && x.hz === 1500)).toBe(true);
    expect(ft8()).toMatchObject(c.state);
    expect(logged_qsos()).toHaveLength(c.logged.length);
    c.logged.forEach((q, i) => expect(logged_qsos()[i]).toMatchObject(q));
  });

  it('writes the exchange log newest first', async () => {
    await run([[1, 'cq'], [15.1, 'tick'], [44, 'decode', decode('DL2XYZ K1ABC FN42', 30)]]);
    expect(ft8().log).toEqual(['12:00:44 K1ABC answered our CQ', '12:00:15 TX CQ DL2XYZ JO62', '12:00:01 Calling CQ']);
  });
});

describe('a decode that comes after our period began', () => {
  // Double-clicked even CQ: we send Tx1 in the odd periods at 15 and 45 s;
  // the reply of the period at 30 s is decoded at `lateS`, and nothing
  // answers the message that follows (sent again at 75 s).
  const cases: { name: string; reply: string; lateS: number; sent: [string, number | 'now'][]; unanswered: number }[] = [
    {
      name: 'sends the answer in this period in place of the repeated call',
      reply: 'DL2XYZ K1ABC -05', lateS: 46,
      sent: [['K1ABC DL2XYZ JO62', 15.5], ['K1ABC DL2XYZ JO62', 45.5], ['K1ABC DL2XYZ R-09', 'now']],
      unanswered: 2,
    },
    {
      name: 'before the lead-in ends still starts on time',
      reply: 'DL2XYZ K1ABC -05', lateS: 45.2,
      sent: [['K1ABC DL2XYZ JO62', 15.5], ['K1ABC DL2XYZ JO62', 45.5], ['K1ABC DL2XYZ R-09', 45.5]],
      unanswered: 2,
    },
    {
      name: 'past 2.5 s waits for our next period',
      reply: 'DL2XYZ K1ABC -05', lateS: 47.8,
      sent: [['K1ABC DL2XYZ JO62', 15.5], ['K1ABC DL2XYZ JO62', 45.5], ['K1ABC DL2XYZ R-09', 75.5]],
      unanswered: 1,
    },
    {
      name: 'that leaves the message as it was sends nothing more',
      reply: 'CQ K1ABC FN42', lateS: 46,
      sent: [['K1ABC DL2XYZ JO62', 15.5], ['K1ABC DL2XYZ JO62', 45.5], ['K1ABC DL2XYZ JO62', 75.5]],
      unanswered: 3,
    },
  ];
  it.each(cases)('$name', async (c) => {
    await run([
      [14, 'answer', decode('CQ K1ABC FN42', 0, -9)], [14.9, 'tick'], [45.1, 'tick'],
      [c.lateS, 'decode', decode(c.reply, 30)], [c.lateS + 0.1, 'tick'], [c.lateS + 0.6, 'tick'], [75.1, 'tick'],
    ]);
    const sent = sent_tx().slice(0, 3).map((x) => [x.text, x.start_at ? Math.round((x.start_at - T0 / 1000) * 10) / 10 : 'now']);
    expect(sent).toEqual(c.sent);
    expect(ft8().unanswered).toBe(c.unanswered);
  });
});

describe('own decodes from the core', () => {
  it('are answered once: a decode the store held before is not answered again', async () => {
    seq.start_sequencer();
    seq.call_cq();
    const reply = { ...decode('DL2XYZ K1ABC FN42', 30), slot_utc: '120030' };
    app_store.setState({ rxDecodes: [reply] });
    core.emit('rx:decode', { ...reply });
    await new Promise((r) => setTimeout(r, 0));
    expect(ft8()).toMatchObject({ dx: '', stage: 'cq' });
    // The store keeps a new decode as it comes; the sequencer answers it all the same.
    const next = { ...reply, slot_utc: '120045' };
    app_store.setState({ rxDecodes: [next, reply] });
    core.emit('rx:decode', next);
    await new Promise((r) => setTimeout(r, 0));
    expect(ft8()).toMatchObject({ dx: 'K1ABC', stage: 'calling' });
  });
});

describe('unanswered transmissions', () => {
  it('six unanswered Tx2 stop transmitting; a decode between resets the count', async () => {
    await run([[14, 'answer', decode('DL2XYZ K1ABC FN42', 0)]]);
    const tick = (k: number) => [15.1 + 30 * k, 'tick'] as Step;
    await run([tick(0), tick(1), tick(2), [104, 'decode', decode('DL2XYZ K1ABC FN42', 90)]]);
    expect(ft8().unanswered).toBe(0);
    await run([tick(4), tick(5), tick(6), tick(7), tick(8)]);
    expect(ft8()).toMatchObject({ enabled: true, unanswered: 5 });
    await run([tick(9), tick(10)]);
    expect(sent_tx()).toHaveLength(9);
    expect(ft8()).toMatchObject({ enabled: false, stage: 'idle', unanswered: 6 });
    expect(toast()).toContain('K1ABC does not answer, transmitting stopped');
  });
});

describe('timing', () => {
  const start = async (even: boolean, mode = 'FT8') => {
    app_store.setState({ settings: { ...app_store.getState().settings, rx_mode: mode } });
    seq.setFt8({ enabled: true, stage: 'cq', tx: 6, even });
  };
  it.each([
    [30.1, true, 30.5],
    [31.0, true, 0],
    [33.0, true, null],
    [44.85, false, 45.5],
  ])('a tick at %s s (even %s) sends with start_at %s', async (s, even, want) => {
    await start(even);
    await run([[s, 'tick']]);
    const sent = sent_tx();
    if (want === null) expect(sent).toHaveLength(0);
    else expect(sent.map((x) => (x.start_at ? Math.round((x.start_at - T0 / 1000) * 100) / 100 : 0))).toEqual([want]);
  });

  it('sends once a period however often the 100 ms timer runs (fake timers)', async () => {
    vi.useFakeTimers();
    vi.setSystemTime(T0 + 30_000);
    seq.seq_clock.now = () => Date.now();
    await start(true);
    seq.start_sequencer();
    await vi.advanceTimersByTimeAsync(150 * 100);
    expect(sent_tx()).toHaveLength(1);
    expect(sent_tx()[0].start_at).toBeCloseTo(T0 / 1000 + 30.5, 6);
  });

  it('the 100 ms timer runs only while the exchange is on', async () => {
    vi.useFakeTimers();
    seq.start_sequencer();
    expect(vi.getTimerCount()).toBe(0);
    seq.setFt8({ enabled: true, stage: 'cq', tx: 6, even: true });
    expect(vi.getTimerCount()).toBe(1);
    seq.setFt8({ enabled: false, stage: 'idle' });
    expect(vi.getTimerCount()).toBe(0);
  });

  it('FT4: 7.5 s periods, kind ft4, submode FT4', async () => {
    await start(false, 'FT4');
    await run([[7.6, 'tick'], [15.1, 'tick'], [22.6, 'tick']]);
    expect(sent_tx().map((x) => [x.kind, x.start_at - T0 / 1000])).toEqual([['ft4', 8], ['ft4', 23]]);
    expect(seq.exchange_qso_record({ ...ft8(), dx: 'K1ABC' })).toMatchObject({ mode: 'FT4', submode: 'FT4' });
  });

  it('a failed tx is a toast and the period stays used', async () => {
    failTx = true;
    await start(true);
    await run([[30.1, 'tick'], [30.2, 'tick']]);
    expect(sent_tx()).toHaveLength(1);
    expect(toast()).toContain('rig busy');
    expect(ft8().lastSent).toBe('');
  });
});

describe('losing the transmitter', () => {
  it('stops at once when the link is gone', async () => {
    seq.setFt8({ enabled: true, stage: 'cq' });
    app_store.setState({ rxStatus: { ...rig, running: false } });
    await run([[30.1, 'tick']]);
    expect(ft8()).toMatchObject({ enabled: false, stage: 'idle' });
    expect(toast()).toBe('Transmitting stopped: no link to the band');
  });
  it('stops after 3 s when not in a digital mode, with a diagnostics line', async () => {
    seq.setFt8({ enabled: true, stage: 'cq' });
    app_store.setState({ rxStatus: { ...rig, ft8: false } });
    await run([[30, 'tick'], [32.9, 'tick']]);
    expect(ft8().enabled).toBe(true);
    await run([[33.1, 'tick']]);
    expect(ft8()).toMatchObject({ enabled: false, stage: 'idle' });
    expect(toast()).toBe('Transmitting stopped: the receiver is not in a digital mode');
    const log = core.calls.find((x) => x.name === 'ui_log')?.args.msg;
    expect(log).toMatch(/^ft8 sequencer stopped: \{"running":true,"source":"rig",.*"ft8":false/);
  });
});

describe('checked input', () => {
  it('choose_tx_message takes whole numbers 1 to 6 only', () => {
    for (const bad of [2.5, 0, 7, NaN, '2.5', null, 'x']) expect(seq.choose_tx_message(bad)).toBe(false);
    expect(ft8().tx).toBe(6);
    expect(seq.choose_tx_message(3)).toBe(true);
    expect(ft8().tx).toBe(3);
  });
  it.each([
    [-35, '-30'], [42, '+30'], [-0.4, '+00'], [7, '+07'], [-12.4, '-12'], ['abc', '+00'], [Infinity, '+00'],
  ])('format_report(%s) is %s', (v, want) => expect(seq.format_report(v)).toBe(want));
  it('a phone call with a text snr sends a valid report', async () => {
    await run([[14, 'answer', decode('DL2XYZ K1ABC FN42', 0, 'strong' as any)], [15.1, 'tick']]);
    expect(sent_tx()[0].text).toBe('K1ABC DL2XYZ +00');
  });
});
