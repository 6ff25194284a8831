// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  NOT_RUNNING,
  OPEN_ELSEWHERE,
  REPLACED_CLOSE_CODE,
  bridge_url,
  bytes_to_base64,
  createBridge,
  desktop_dir,
  desktop_path,
  install_globals,
  join_path,
  open_file_dialog,
  save_file_dialog,
  start_bridge,
  take_secret,
  temp_dir,
  type Bridge,
  type SocketLike,
} from './core_bridge';

// A socket the test drives by hand: it opens, delivers frames and closes
// only when told to.
class FakeSocket implements SocketLike {
  static all: FakeSocket[] = [];
  readyState = 0;
  onopen: ((ev: any) => void) | null = null;
  onmessage: ((ev: { data: any }) => void) | null = null;
  onclose: ((ev: any) => void) | null = null;
  onerror: ((ev: any) => void) | null = null;
  sent: any[] = [];

  constructor(readonly url: string) {
    FakeSocket.all.push(this);
  }
  send(data: string) {
    if (this.readyState !== 1) throw new Error('send on a socket that is not open');
    this.sent.push(JSON.parse(data));
  }
  close() {
    this.drop();
  }
  open() {
    this.readyState = 1;
    this.onopen?.({});
  }
  reply(frame: unknown) {
    this.onmessage?.({ data: JSON.stringify(frame) });
  }
  drop(code = 1006) {
    if (this.readyState === 3) return;
    this.readyState = 3;
    this.onclose?.({ code });
  }
}

const latest = () => FakeSocket.all[FakeSocket.all.length - 1];

// Lets promise callbacks run so settled results can be read.
const settle = () => new Promise((r) => setTimeout(r, 0));

function track<T>(p: Promise<T>) {
  const out: { value?: T; error?: unknown; done: boolean } = { done: false };
  p.then(
    (v) => Object.assign(out, { value: v, done: true }),
    (e) => Object.assign(out, { error: e, done: true }),
  );
  return out;
}

let bridge: Bridge;

beforeEach(() => {
  FakeSocket.all = [];
  bridge = createBridge({ url: 'ws://core/bridge?k=s', WebSocketImpl: FakeSocket });
});

afterEach(() => {
  bridge.dispose();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('commands', () => {
  it('numbers calls from 1 and matches replies by id, in any order', async () => {
    const ws = latest();
    ws.open();
    const a = bridge.invoke_command('first', { x: 1 });
    const b = bridge.invoke_command('second');
    const c = bridge.invoke_command('third', { nested: { y: [1, 2] } });
    expect(ws.sent).toEqual([
      { id: 1, cmd: 'first', args: { x: 1 } },
      { id: 2, cmd: 'second', args: {} },
      { id: 3, cmd: 'third', args: { nested: { y: [1, 2] } } },
    ]);
    ws.reply({ id: 3, ok: 'c' });
    ws.reply({ id: 1, ok: { v: 'a' } });
    ws.reply({ id: 2, ok: null });
    await expect(Promise.all([a, b, c])).resolves.toEqual([{ v: 'a' }, null, 'c']);
  });

  it('rejects with the error text itself, not an Error', async () => {
    const ws = latest();
    ws.open();
    const p = bridge.invoke_command('broken');
    ws.reply({ id: 1, err: 'no such rig' });
    const error = await p.catch((e) => e);
    expect(error).toBe('no such rig');
  });

  it('ignores replies for unknown ids and unreadable frames', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const ws = latest();
    ws.open();
    const p = track(bridge.invoke_command('x'));
    ws.reply({ id: 99, ok: 'stray' });
    ws.onmessage?.({ data: 'not json' });
    await settle();
    expect(p.done).toBe(false);
    ws.reply({ id: 1, ok: 'mine' });
    await settle();
    expect(p.value).toBe('mine');
  });

  it('holds calls made before the socket opens and sends them in order on open', async () => {
    const ws = latest();
    const a = bridge.invoke_command('early', { n: 1 });
    const b = bridge.invoke_command('earlier?', { n: 2 });
    expect(ws.sent).toEqual([]);
    ws.open();
    expect(ws.sent.map((f) => [f.id, f.cmd, f.args])).toEqual([
      [1, 'early', { n: 1 }],
      [2, 'earlier?', { n: 2 }],
    ]);
    ws.reply({ id: 2, ok: 2 });
    ws.reply({ id: 1, ok: 1 });
    await expect(Promise.all([a, b])).resolves.toEqual([1, 2]);
  });
});

describe('losing the connection', () => {
  it('rejects calls on the wire with "bridge closed" and reconnects after 1 s to the same address', async () => {
    vi.useFakeTimers();
    const first = latest();
    first.open();
    const a = track(bridge.invoke_command('a'));
    const b = track(bridge.invoke_command('b'));
    first.drop();
    await vi.advanceTimersByTimeAsync(0);
    expect(a.error).toBe('bridge closed');
    expect(b.error).toBe('bridge closed');

    await vi.advanceTimersByTimeAsync(999);
    expect(FakeSocket.all).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(FakeSocket.all).toHaveLength(2);
    const second = latest();
    expect(second.url).toBe(first.url);

    // The new connection works normally and ids keep counting up.
    second.open();
    const c = bridge.invoke_command('c');
    expect(second.sent).toEqual([{ id: 3, cmd: 'c', args: {} }]);
    second.reply({ id: 3, ok: true });
    await expect(c).resolves.toBe(true);
  });

  it('keeps calls made while disconnected and sends them once reconnected', async () => {
    vi.useFakeTimers();
    const first = latest();
    first.open();
    first.drop();
    const p = track(bridge.invoke_command('during-gap'));
    await vi.advanceTimersByTimeAsync(1000);
    const second = latest();
    expect(p.done).toBe(false);
    second.open();
    expect(second.sent).toEqual([{ id: 1, cmd: 'during-gap', args: {} }]);
    second.reply({ id: 1, ok: 'late' });
    await vi.advanceTimersByTimeAsync(0);
    expect(p.value).toBe('late');
  });

  it('keeps retrying when the core is not up yet', async () => {
    vi.useFakeTimers();
    const p = track(bridge.invoke_command('waiting'));
    latest().drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(FakeSocket.all).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(900);
    expect(p.done).toBe(false);
    latest().open();
    expect(latest().sent).toEqual([{ id: 1, cmd: 'waiting', args: {} }]);
  });

  it('ignores a stale socket after it was replaced', async () => {
    vi.useFakeTimers();
    const first = latest();
    first.open();
    first.drop();
    await vi.advanceTimersByTimeAsync(1000);
    const second = latest();
    second.open();
    const p = track(bridge.invoke_command('x'));
    // Late frames or a second close from the old socket change nothing.
    first.reply({ id: 1, ok: 'from old socket' });
    first.onclose?.({});
    await vi.advanceTimersByTimeAsync(0);
    expect(p.done).toBe(false);
    second.reply({ id: 1, ok: 'from new socket' });
    await vi.advanceTimersByTimeAsync(0);
    expect(p.value).toBe('from new socket');
  });

  it('stops for good on dispose, failing what was waiting', async () => {
    vi.useFakeTimers();
    const queued = track(bridge.invoke_command('never-sent'));
    bridge.dispose();
    await vi.advanceTimersByTimeAsync(5000);
    expect(queued.error).toBe('bridge closed');
    expect(FakeSocket.all).toHaveLength(1);
    await expect(bridge.invoke_command('after')).rejects.toBe('bridge closed');
  });
});

describe('the core gone or taken over', () => {
  it('after 2 s without a socket fails what waits and every new call, until a socket opens again', async () => {
    vi.useFakeTimers();
    const seen: string[] = [];
    bridge.on_status((st) => seen.push(st));
    latest().open();
    latest().drop();
    const waiting = track(bridge.invoke_command('log it'));
    await vi.advanceTimersByTimeAsync(1000);
    latest().drop();
    await vi.advanceTimersByTimeAsync(999);
    expect(waiting.done).toBe(false);
    expect(bridge.status()).toBe('connecting');
    await vi.advanceTimersByTimeAsync(1);
    expect(waiting.error).toBe(NOT_RUNNING);
    expect(bridge.status()).toBe('down');
    await expect(bridge.invoke_command('now')).rejects.toBe(NOT_RUNNING);

    // Attempts go on; the first that opens ends it.
    latest().drop();
    await vi.advanceTimersByTimeAsync(1000);
    latest().open();
    expect(bridge.status()).toBe('open');
    const again = bridge.invoke_command('again');
    expect(latest().sent).toEqual([{ id: 2, cmd: 'again', args: {} }]);
    latest().reply({ id: 2, ok: 1 });
    await expect(again).resolves.toBe(1);
    expect(seen).toEqual(['open', 'connecting', 'down', 'open']);
  });

  it('a first connection that is only slow keeps its calls waiting', async () => {
    vi.useFakeTimers();
    const p = track(bridge.invoke_command('early'));
    await vi.advanceTimersByTimeAsync(5000);
    expect(p.done).toBe(false);
    expect(bridge.status()).toBe('connecting');
    latest().open();
    expect(latest().sent).toEqual([{ id: 1, cmd: 'early', args: {} }]);
  });

  it('a page replaced by another fails its calls and stays away until asked to come back', async () => {
    vi.useFakeTimers();
    const first = latest();
    first.open();
    const handler = vi.fn();
    const listening = bridge.listen_event('spot', handler);
    first.reply({ id: 1, ok: 5 });
    await listening;
    const inFlight = track(bridge.invoke_command('in flight'));
    first.drop(REPLACED_CLOSE_CODE);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(inFlight.error).toBe(OPEN_ELSEWHERE);
    expect(bridge.status()).toBe('replaced');
    expect(FakeSocket.all).toHaveLength(1);
    await expect(bridge.invoke_command('later')).rejects.toBe(OPEN_ELSEWHERE);

    // "Use here": a new socket at once, which takes the events up again.
    bridge.reconnect();
    expect(FakeSocket.all).toHaveLength(2);
    expect(bridge.status()).toBe('connecting');
    latest().open();
    expect(bridge.status()).toBe('open');
    expect(latest().sent[0]).toMatchObject({ cmd: 'plugin:event|listen', args: { event: 'spot' } });
    bridge.reconnect();  // only after a replacement
    expect(FakeSocket.all).toHaveLength(2);
  });

  it('a new address of a restarted core is tried at once, and only that one from then on', async () => {
    vi.useFakeTimers();
    latest().open();
    const handler = vi.fn();
    const listening = bridge.listen_event('spot', handler);
    latest().reply({ id: 1, ok: 5 });
    await listening;
    latest().drop();
    await vi.advanceTimersByTimeAsync(3000);
    expect(bridge.status()).toBe('down');
    const tried = FakeSocket.all.length;

    bridge.use_url('ws://core/bridge?k=new');
    expect(FakeSocket.all).toHaveLength(tried + 1);
    expect(latest().url).toBe('ws://core/bridge?k=new');
    expect(bridge.status()).toBe('connecting');
    const waiting = track(bridge.invoke_command('after restart'));
    latest().open();
    expect(bridge.status()).toBe('open');
    expect(latest().sent.map((f) => f.cmd).sort()).toEqual(['after restart', 'plugin:event|listen']);
    latest().reply({ id: latest().sent.find((f) => f.cmd === 'after restart').id, ok: 'yes' });
    await vi.advanceTimersByTimeAsync(0);
    expect(waiting.value).toBe('yes');

    // Later losses retry the new address; the same address again changes nothing.
    latest().drop();
    await vi.advanceTimersByTimeAsync(1000);
    expect(latest().url).toBe('ws://core/bridge?k=new');
    const count = FakeSocket.all.length;
    bridge.use_url('ws://core/bridge?k=new');
    expect(FakeSocket.all).toHaveLength(count);
  });
});

describe('events', () => {
  async function listen(event: string, eventId: number, handler = vi.fn()) {
    const ws = latest();
    const p = bridge.listen_event(event, handler);
    const frame = ws.sent[ws.sent.length - 1];
    ws.reply({ id: frame.id, ok: eventId });
    return { unlisten: await p, handler, frame };
  }

  beforeEach(() => latest().open());

  it('subscribes with the event name, any target and a distinct callback id per handler', async () => {
    const a = await listen('rig/freq', 7);
    const b = await listen('rig/freq', 8);
    expect(a.frame).toMatchObject({
      cmd: 'plugin:event|listen',
      args: { event: 'rig/freq', target: { kind: 'Any' }, handler: expect.any(Number) },
    });
    expect(Object.keys(a.frame.args).sort()).toEqual(['event', 'handler', 'target']);
    expect(b.frame.args.handler).not.toBe(a.frame.args.handler);
  });

  it('delivers an event to every handler of that name only, each with its own event id', async () => {
    const a = await listen('rig/freq', 7);
    const b = await listen('rig/freq', 8);
    const other = await listen('rig/mode', 9);
    latest().reply({ event: 'rig/freq', payload: { hz: 14074000 } });
    expect(a.handler).toHaveBeenCalledWith({ event: 'rig/freq', id: 7, payload: { hz: 14074000 } });
    expect(b.handler).toHaveBeenCalledWith({ event: 'rig/freq', id: 8, payload: { hz: 14074000 } });
    expect(other.handler).not.toHaveBeenCalled();
  });

  it('a throwing handler does not keep the others from their event', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await listen('tick', 1, vi.fn(() => { throw new Error('boom'); }));
    const ok = await listen('tick', 2);
    latest().reply({ event: 'tick', payload: 1 });
    expect(ok.handler).toHaveBeenCalledTimes(1);
  });

  it('unsubscribing drops the handler before telling the core, and only that handler', async () => {
    const ws = latest();
    const a = await listen('tick', 3);
    const b = await listen('tick', 4);
    const done = track(a.unlisten());
    // Core has not answered yet, yet the handler is already gone.
    expect(ws.sent[ws.sent.length - 1]).toMatchObject({
      cmd: 'plugin:event|unlisten',
      args: { event: 'tick', eventId: 3 },
    });
    expect(Object.keys(ws.sent[ws.sent.length - 1].args).sort()).toEqual(['event', 'eventId']);
    ws.reply({ event: 'tick', payload: 'x' });
    expect(a.handler).not.toHaveBeenCalled();
    expect(b.handler).toHaveBeenCalledTimes(1);
    ws.reply({ id: ws.sent[ws.sent.length - 1].id, ok: null });
    await settle();
    expect(done.done).toBe(true);
    expect(done.error).toBeUndefined();
  });

  it('a failed subscription leaves no handler behind and rejects with the core text', async () => {
    const ws = latest();
    const handler = vi.fn();
    const p = bridge.listen_event('tick', handler);
    ws.reply({ id: ws.sent[0].id, err: 'not allowed' });
    await expect(p).rejects.toBe('not allowed');
    ws.reply({ event: 'tick', payload: 1 });
    expect(handler).not.toHaveBeenCalled();
  });

  it('a new connection registers every handler again and unsubscribes by the new id', async () => {
    vi.useFakeTimers();
    const a = await listen('rx:status', 5);
    latest().drop();
    vi.advanceTimersByTime(1000);
    const ws = latest();
    ws.open();
    const again = ws.sent.find((f: any) => f.cmd === 'plugin:event|listen');
    expect(again).toMatchObject({ args: { event: 'rx:status', handler: a.frame.args.handler } });
    ws.reply({ id: again.id, ok: 41 });
    await vi.runAllTimersAsync();
    ws.reply({ event: 'rx:status', payload: 1 });
    expect(a.handler).toHaveBeenCalledWith({ event: 'rx:status', id: 41, payload: 1 });
    a.unlisten().catch(() => {});
    expect(ws.sent[ws.sent.length - 1]).toMatchObject({ cmd: 'plugin:event|unlisten', args: { eventId: 41 } });
  });

  it('emit sends the event name and payload', async () => {
    const ws = latest();
    const p = bridge.emit_event('log/added', { call: 'DL1ABC' });
    expect(ws.sent[0]).toEqual({
      id: 1,
      cmd: 'plugin:event|emit',
      args: { event: 'log/added', payload: { call: 'DL1ABC' } },
    });
    ws.reply({ id: 1, ok: null });
    await expect(p).resolves.toBeUndefined();
  });
});

describe('scripts from the core', () => {
  it('runs them in global scope', () => {
    const ws = latest();
    ws.open();
    ws.reply({ eval: 'globalThis.__evalProbe = typeof createBridge + ":" + (1 + 2)' });
    // Global scope: the bridge module's names are not visible to the script.
    expect((globalThis as any).__evalProbe).toBe('undefined:3');
    delete (globalThis as any).__evalProbe;
  });

  it('logs a throwing script and keeps working', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    const ws = latest();
    ws.open();
    ws.reply({ eval: 'throw new Error("bad script")' });
    expect(logged).toHaveBeenCalled();
    const p = bridge.invoke_command('still');
    ws.reply({ id: 1, ok: 'alive' });
    await expect(p).resolves.toBe('alive');
  });
});

describe('page reload', () => {
  it('keeps the secret for the tab so a reloaded page reconnects', () => {
    window.sessionStorage.clear();
    window.history.replaceState(null, '', '/#k=reloadsecret');
    expect(take_secret(window)).toBe('reloadsecret');
    expect(window.location.hash).toBe('');
    expect(take_secret(window)).toBe('reloadsecret');
    window.sessionStorage.clear();
    expect(take_secret(window)).toBe('');
  });
});

describe('page address', () => {
  beforeEach(() => window.sessionStorage.clear());

  it('takes the secret from the fragment and clears the fragment', () => {
    history.replaceState(null, '', '/station?view=log#k=a1b2c3');
    expect(take_secret(window)).toBe('a1b2c3');
    expect(location.hash).toBe('');
    expect(location.href).not.toContain('a1b2c3');
    expect(location.pathname + location.search).toBe('/station?view=log');
  });

  it.each([
    ['/', ''],
    ['/#', ''],
    ['/#other=1', ''],
  ])('finds no secret in %s', (address, expected) => {
    history.replaceState(null, '', address);
    expect(take_secret(window)).toBe(expected);
  });

  it('puts the secret into the socket address on the page host', () => {
    history.replaceState(null, '', '/#k=f00d');
    const secret = take_secret(window);
    const url = bridge_url('127.0.0.1:8123', secret);
    expect(url).toBe('ws://127.0.0.1:8123/bridge?k=f00d');
    const b = createBridge({ url, WebSocketImpl: FakeSocket });
    expect(latest().url).toBe('ws://127.0.0.1:8123/bridge?k=f00d');
    b.dispose();
  });
});

describe('page globals', () => {
  it('alert goes to the core as a message box and does not wait for it', () => {
    const ws = latest();
    ws.open();
    const win = {} as Window;
    install_globals(win, bridge);
    expect(win.alert(42 as unknown as string)).toBeUndefined();
    win.alert();
    expect(ws.sent).toEqual([
      { id: 1, cmd: 'plugin:dialog|message', args: { message: '42' } },
      { id: 2, cmd: 'plugin:dialog|message', args: { message: '' } },
    ]);
    expect(win.__kestrelon.invoke_command).toBe(bridge.invoke_command);
  });

  it('the loaded module exposes the bridge on window', () => {
    expect(Object.keys(window.__kestrelon).sort()).toEqual([
      'emit_event',
      'invoke_command',
      'listen_event',
      'status',
      'unlisten_event',
    ]);
  });
});

describe('helpers on the page connection', () => {
  // The page's own connection is built on first use from the global WebSocket.
  // Created once per module load, so kept across tests.
  let page: FakeSocket | undefined;
  beforeEach(() => {
    if (!page) {
      vi.stubGlobal('WebSocket', FakeSocket);
      start_bridge();
      page = latest();
      page.open();
    }
    page.sent = [];
  });
  afterEach(() => vi.unstubAllGlobals());

  it.each([
    ['open_file_dialog', () => open_file_dialog({ multiple: true }), 'plugin:dialog|open', { options: { multiple: true } }],
    ['open_file_dialog default', () => open_file_dialog(), 'plugin:dialog|open', { options: {} }],
    ['save_file_dialog', () => save_file_dialog({ defaultPath: 'log.adi' }), 'plugin:dialog|save', { options: { defaultPath: 'log.adi' } }],
    ['desktop_dir', () => desktop_dir(), 'plugin:path|resolve_directory', { directory: 18 }],
    ['temp_dir', () => temp_dir(), 'plugin:path|resolve_directory', { directory: 12 }],
    ['join_path', () => join_path('/home/op', 'logs', 'a.adi'), 'plugin:path|join', { paths: ['/home/op', 'logs', 'a.adi'] }],
  ] as const)('%s sends its command', async (_, call, cmd, args) => {
    const p = (call as () => Promise<unknown>)();
    const frame = page!.sent[0];
    expect(frame).toMatchObject({ cmd, args });
    page!.reply({ id: frame.id, ok: 'result' });
    await expect(p).resolves.toBe('result');
  });

  it('without the window the page asks for the path itself', async () => {
    const prompt = vi.fn(() => ' /tmp/log.adi ');
    vi.stubGlobal('prompt', prompt);
    const p = save_file_dialog({ defaultPath: 'log.adi' });
    page!.reply({ id: page!.sent[0].id, err: 'dialogs are shown by the page' });
    await expect(p).resolves.toBe('/tmp/log.adi');
    expect(prompt).toHaveBeenCalledWith(expect.any(String), 'log.adi');
    prompt.mockReturnValue(null as any);
    const q = open_file_dialog();
    page!.reply({ id: page!.sent[1].id, err: 'dialogs are shown by the page' });
    await expect(q).resolves.toBeNull();
    const r = open_file_dialog();
    page!.reply({ id: page!.sent[2].id, err: 'something else' });
    await expect(r).rejects.toBe('something else');
  });

  it('desktop_path joins the desktop folder and the name', async () => {
    const ws = page!;
    const p = desktop_path('qso.png');
    ws.reply({ id: ws.sent[0].id, ok: '/home/op/Desktop' });
    await settle();
    expect(ws.sent[1]).toMatchObject({ cmd: 'plugin:path|join', args: { paths: ['/home/op/Desktop', 'qso.png'] } });
    ws.reply({ id: ws.sent[1].id, ok: '/home/op/Desktop/qso.png' });
    await expect(p).resolves.toBe('/home/op/Desktop/qso.png');
  });

  it.each([
    ['the desktop is unknown', 0],
    ['the join fails', 1],
  ])('desktop_path falls back to the bare name when %s', async (_, failing) => {
    const ws = page!;
    const p = desktop_path('qso.png');
    for (let step = 0; step <= failing; step++) {
      await settle();
      const frame = ws.sent[step];
      ws.reply(step === failing ? { id: frame.id, err: 'nope' } : { id: frame.id, ok: '/d' });
    }
    await expect(p).resolves.toBe('qso.png');
  });
});

describe('bytes_to_base64', () => {
  it.each([
    ['empty', 0],
    ['one byte', 1],
    ['exactly one slice', 32768],
    ['several slices, not a multiple of 3', 3 * 32768 + 5],
  ])('matches btoa for %s', (_, size) => {
    const bytes = new Uint8Array(size);
    for (let i = 0; i < size; i++) bytes[i] = (i * 131 + 7) & 0xff;
    let binary = '';
    for (const b of bytes) binary += String.fromCharCode(b);
    expect(bytes_to_base64(bytes)).toBe(btoa(binary));
  });

  it('encodes only the viewed part of a larger buffer', () => {
    const whole = new Uint8Array([0, 1, 2, 104, 105, 9]);
    expect(bytes_to_base64(whole.subarray(3, 5))).toBe('aGk=');
  });
});
