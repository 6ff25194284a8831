// The page's only way to talk to the core: one WebSocket carrying JSON
// command calls, replies, events and scripts the core wants run in the page.

import { t } from './i18n';

export interface EventMessage {
  event: string;
  id: number;
  payload: any;
}

export type EventHandler = (e: EventMessage) => void;
export type Unlisten = () => Promise<void>;

// The subset of the browser WebSocket the bridge relies on, so tests can
// hand in a fake.
export interface SocketLike {
  readonly readyState: number;
  onopen: ((ev: any) => void) | null;
  onmessage: ((ev: { data: any }) => void) | null;
  onclose: ((ev: any) => void) | null;
  onerror: ((ev: any) => void) | null;
  send(data: string): void;
  close(): void;
}

export type SocketFactory = new (url: string) => SocketLike;

export interface BridgeOptions {
  url: string;
  WebSocketImpl?: SocketFactory;
  reconnectDelayMs?: number;
  /** How long the socket may stay closed before the core counts as gone. */
  downAfterMs?: number;
}

/**
 * connecting: not open yet, or lost a moment ago (calls wait); open; down:
 * closed for longer than `downAfterMs` (calls fail at once, reconnecting goes
 * on); replaced: another page took the core over (no reconnect until asked).
 */
export type BridgeStatus = 'connecting' | 'open' | 'down' | 'replaced';

/** The close code the core gives a page that another page replaced. */
export const REPLACED_CLOSE_CODE = 4001;
export const NOT_RUNNING = 'Kestrelon is not running';
export const OPEN_ELSEWHERE = 'Kestrelon is open in another window';

export interface Bridge {
  invoke_command(name: string, args?: Record<string, unknown>, options?: unknown): Promise<any>;
  listen_event(event: string, handler: EventHandler, options?: unknown): Promise<Unlisten>;
  unlisten_event(event: string, eventId: number): Promise<void>;
  emit_event(event: string, payload?: unknown): Promise<void>;
  /** Closes the socket for good; no reconnect follows. */
  dispose(): void;
  status(): BridgeStatus;
  /** Calls `fn` on every change of the status; answers the unsubscribe. */
  on_status(fn: (s: BridgeStatus) => void): () => void;
  /** After "replaced": connect again, taking the core back from the other page. */
  reconnect(): void;
  /**
   * A new address for the core (a restarted program hands out a new secret):
   * the old socket is dropped and the new address is tried at once.
   */
  use_url(url: string): void;
}

const OPEN = 1;

interface Pending {
  resolve: (value: any) => void;
  reject: (reason: string) => void;
}

interface LocalListener {
  handler: EventHandler;
  // Known once the core has answered the listen call.
  eventId: number;
}

export function createBridge(opts: BridgeOptions): Bridge {
  const Impl: SocketFactory = opts.WebSocketImpl ?? (globalThis.WebSocket as unknown as SocketFactory);
  let url = opts.url;
  const reconnectDelay = opts.reconnectDelayMs ?? 1000;
  const downAfter = opts.downAfterMs ?? 2000;

  let socket: SocketLike | null = null;
  let disposed = false;
  let reconnectTimer: ReturnType<typeof setTimeout> | null = null;
  let downTimer: ReturnType<typeof setTimeout> | null = null;
  let current: BridgeStatus = 'connecting';
  const statusListeners = new Set<(s: BridgeStatus) => void>();
  let nextId = 1;
  // Frames waiting for an open socket, in call order.
  const outbox: { id: number; frame: string }[] = [];
  // Calls already on the wire, waiting for their reply.
  const inFlight = new Map<number, Pending>();
  // Calls not yet sent; they survive a reconnect and go out on the next open.
  const queued = new Map<number, Pending>();
  const listeners = new Map<string, Map<number, LocalListener>>();
  let nextCallback = 1;
  let opened = false;

  // A new connection starts with no listeners on the core's side: register
  // every local handler again so its events keep arriving.
  function relisten(): void {
    for (const [event, forEvent] of listeners) {
      for (const [callbackId, local] of forEvent) {
        invoke_command('plugin:event|listen', { event, target: { kind: 'Any' }, handler: callbackId })
          .then((id) => {
            local.eventId = id;
          })
          .catch(() => {});
      }
    }
  }

  function setStatus(s: BridgeStatus): void {
    if (s === current) return;
    current = s;
    for (const fn of [...statusListeners]) fn(s);
  }

  // A socket that stays shut this long means the core is gone: what waits
  // fails now, and so will every call until a socket opens again.
  function armDown(): void {
    if (disposed || downTimer !== null) return;
    downTimer = setTimeout(() => {
      downTimer = null;
      if (current !== 'connecting') return;
      setStatus('down');
      failQueued(NOT_RUNNING);
    }, downAfter);
  }

  function clearDown(): void {
    if (downTimer !== null) clearTimeout(downTimer);
    downTimer = null;
  }

  function connect(): void {
    if (disposed) return;
    const ws = new Impl(url);
    socket = ws;
    ws.onopen = () => {
      if (socket !== ws) return;
      clearDown();
      setStatus('open');
      flush();
      if (opened) relisten();
      opened = true;
    };
    ws.onmessage = (ev) => {
      if (socket !== ws) return;
      receive(ev.data);
    };
    // A failed or lost connection always ends in close; that is where we act.
    ws.onerror = () => {};
    ws.onclose = (ev) => {
      if (socket !== ws) return;
      socket = null;
      if (ev?.code === REPLACED_CLOSE_CODE) {
        // Coming back would knock the other page off in turn: wait for the
        // user to ask for it.
        clearDown();
        setStatus('replaced');
        failInFlight(OPEN_ELSEWHERE);
        failQueued(OPEN_ELSEWHERE);
        return;
      }
      // The core forgets calls of a connection that is gone; nothing will
      // answer them on the next one.
      failInFlight();
      if (current === 'open') setStatus('connecting');
      armDown();
      scheduleReconnect();
    };
  }

  function scheduleReconnect(): void {
    if (disposed || reconnectTimer !== null) return;
    reconnectTimer = setTimeout(() => {
      reconnectTimer = null;
      connect();
    }, reconnectDelay);
  }

  function failInFlight(reason = 'bridge closed'): void {
    const failed = [...inFlight.values()];
    inFlight.clear();
    for (const p of failed) p.reject(reason);
  }

  function failQueued(reason: string): void {
    const waiting = [...queued.values()];
    queued.clear();
    outbox.length = 0;
    for (const p of waiting) p.reject(reason);
  }

  function flush(): void {
    while (outbox.length > 0 && socket && socket.readyState === OPEN) {
      const { id, frame } = outbox.shift()!;
      const p = queued.get(id);
      queued.delete(id);
      if (p) inFlight.set(id, p);
      socket.send(frame);
    }
  }

  function receive(data: unknown): void {
    let msg: any;
    try {
      msg = JSON.parse(String(data));
    } catch {
      console.error('bridge: unreadable frame', data);
      return;
    }
    if (msg === null || typeof msg !== 'object') return;

    if (typeof msg.eval === 'string') {
      try {
        // Indirect eval: the script runs in global scope, not in this closure.
        (0, eval)(msg.eval);
      } catch (err) {
        console.error('bridge: script from core threw', err);
      }
      return;
    }

    if (typeof msg.event === 'string') {
      deliver(msg.event, msg.payload);
      return;
    }

    if (typeof msg.id === 'number') {
      const p = inFlight.get(msg.id);
      if (!p) return;
      inFlight.delete(msg.id);
      if ('err' in msg) p.reject(String(msg.err));
      else p.resolve(msg.ok);
    }
  }

  function deliver(event: string, payload: unknown): void {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    // Copy first: a handler may unsubscribe itself or others.
    for (const l of [...forEvent.values()]) {
      try {
        l.handler({ event, id: l.eventId, payload });
      } catch (err) {
        console.error(`bridge: handler for "${event}" threw`, err);
      }
    }
  }

  function invoke_command(name: string, args: Record<string, unknown> = {}, _options?: unknown): Promise<any> {
    if (disposed) return Promise.reject('bridge closed');
    if (current === 'down') return Promise.reject(NOT_RUNNING);
    if (current === 'replaced') return Promise.reject(OPEN_ELSEWHERE);
    const id = nextId++;
    const frame = JSON.stringify({ id, cmd: name, args });
    return new Promise<any>((resolve, reject) => {
      queued.set(id, { resolve, reject });
      outbox.push({ id, frame });
      flush();
    });
  }

  async function listen_event(event: string, handler: EventHandler, _options?: unknown): Promise<Unlisten> {
    const callbackId = nextCallback++;
    let forEvent = listeners.get(event);
    if (!forEvent) {
      forEvent = new Map();
      listeners.set(event, forEvent);
    }
    const local: LocalListener = { handler, eventId: 0 };
    forEvent.set(callbackId, local);
    let eventId: number;
    try {
      eventId = await invoke_command('plugin:event|listen', {
        event,
        target: { kind: 'Any' },
        handler: callbackId,
      });
    } catch (err) {
      dropLocal(event, (_, cb) => cb === callbackId);
      throw err;
    }
    local.eventId = eventId;
    // The id may change when the connection is made again; ask the listener.
    return () => unlisten_event(event, local.eventId);
  }

  function dropLocal(event: string, match: (l: LocalListener, callbackId: number) => boolean): void {
    const forEvent = listeners.get(event);
    if (!forEvent) return;
    for (const [cb, l] of forEvent) if (match(l, cb)) forEvent.delete(cb);
    if (forEvent.size === 0) listeners.delete(event);
  }

  async function unlisten_event(event: string, eventId: number): Promise<void> {
    // Local first, so no event slips through while the core is answering.
    dropLocal(event, (l) => l.eventId === eventId);
    await invoke_command('plugin:event|unlisten', { event, eventId });
  }

  async function emit_event(event: string, payload?: unknown): Promise<void> {
    await invoke_command('plugin:event|emit', { event, payload });
  }

  function dispose(): void {
    disposed = true;
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = null;
    clearDown();
    statusListeners.clear();
    const ws = socket;
    socket = null;
    failInFlight();
    failQueued('bridge closed');
    ws?.close();
  }

  function on_status(fn: (s: BridgeStatus) => void): () => void {
    statusListeners.add(fn);
    return () => {
      statusListeners.delete(fn);
    };
  }

  function reconnect(): void {
    if (disposed || current !== 'replaced') return;
    setStatus('connecting');
    connect();
  }

  function use_url(next: string): void {
    if (disposed || next === url) return;
    url = next;
    const old = socket;
    socket = null;
    if (reconnectTimer !== null) clearTimeout(reconnectTimer);
    reconnectTimer = null;
    failInFlight();
    old?.close();
    // Calls wait again while the new address is tried; the count to "down"
    // starts afresh.
    clearDown();
    setStatus('connecting');
    armDown();
    connect();
  }

  // Only a failed or lost socket starts the count: a first connection that
  // is merely slow (a busy machine) is not a core that is gone.
  connect();
  return {
    invoke_command, listen_event, unlisten_event, emit_event, dispose,
    status: () => current, on_status, reconnect, use_url,
  };
}

/**
 * Reads the connection secret from the `k` parameter of the address fragment
 * and takes the fragment out of the address bar, so it is neither shown nor
 * copied along with the address.
 */
const SECRET_KEY = 'kestrelon.k';

// The tab's own storage keeps the secret across a reload of the page (the
// fragment is gone by then); it dies with the tab or window.
function session_store(win: unknown): Storage | null {
  try {
    return (win as { sessionStorage?: Storage }).sessionStorage ?? null;
  } catch {
    return null;
  }
}

export function take_secret(win: Pick<Window, 'location' | 'history'>): string {
  const hash = win.location.hash;
  const store = session_store(win);
  const secret = hash && hash !== '#' ? new URLSearchParams(hash.slice(1)).get('k') ?? '' : '';
  if (secret) {
    win.history.replaceState(win.history.state, '', win.location.pathname + win.location.search);
    store?.setItem(SECRET_KEY, secret);
    return secret;
  }
  return store?.getItem(SECRET_KEY) ?? '';
}

export function bridge_url(host: string, secret: string): string {
  return `ws://${host}/bridge?k=${encodeURIComponent(secret)}`;
}

// Read once at load: after this the fragment is gone from the address bar.
const pageSecret = typeof window !== 'undefined' ? take_secret(window) : '';

let defaultBridge: Bridge | null = null;

/** The page's own connection, opened on first use. */
export function start_bridge(): Bridge {
  if (!defaultBridge) {
    const bridge = createBridge({ url: bridge_url(window.location.host, pageSecret) });
    defaultBridge = bridge;
    // The address of a restarted program pasted into this tab changes only
    // the fragment, which reloads nothing: take its secret and connect again.
    window.addEventListener('hashchange', () => {
      if (!new URLSearchParams(window.location.hash.slice(1)).get('k')) return;
      bridge.use_url(bridge_url(window.location.host, take_secret(window)));
    });
  }
  return defaultBridge;
}

export function invoke_command(name: string, args: Record<string, unknown> = {}, options?: unknown): Promise<any> {
  return start_bridge().invoke_command(name, args, options);
}

export function listen_event(event: string, handler: EventHandler, options?: unknown): Promise<Unlisten> {
  return start_bridge().listen_event(event, handler, options);
}

export function unlisten_event(event: string, eventId: number): Promise<void> {
  return start_bridge().unlisten_event(event, eventId);
}

export function emit_event(event: string, payload?: unknown): Promise<void> {
  return start_bridge().emit_event(event, payload);
}

// Without the program's window (the page in a browser) the core answers
// dialogs with this text, and the page asks for the path itself.
export const PAGE_DIALOGS = 'dialogs are shown by the page';

function page_path_prompt(question: string, fallback: string): string | null {
  const answer = window.prompt(question, fallback);
  return answer === null || answer.trim() === '' ? null : answer.trim();
}

export async function open_file_dialog(options: Record<string, unknown> = {}): Promise<any> {
  try {
    return await invoke_command('plugin:dialog|open', { options });
  } catch (err) {
    if (err !== PAGE_DIALOGS) throw err;
    return page_path_prompt(t('app.pathOpen'), String(options.defaultPath ?? ''));
  }
}

export async function save_file_dialog(options: Record<string, unknown> = {}): Promise<any> {
  try {
    return await invoke_command('plugin:dialog|save', { options });
  } catch (err) {
    if (err !== PAGE_DIALOGS) throw err;
    return page_path_prompt(t('app.pathSave'), String(options.defaultPath ?? ''));
  }
}

// Directory codes the core's path resolver understands.
const DIR_TEMP = 12;
const DIR_DESKTOP = 18;

export function desktop_dir(): Promise<string> {
  return invoke_command('plugin:path|resolve_directory', { directory: DIR_DESKTOP });
}

export function temp_dir(): Promise<string> {
  return invoke_command('plugin:path|resolve_directory', { directory: DIR_TEMP });
}

export function join_path(...parts: string[]): Promise<string> {
  return invoke_command('plugin:path|join', { paths: parts });
}

/** A file on the desktop; the bare name when the core cannot tell where that is. */
export async function desktop_path(name: string): Promise<string> {
  try {
    return await join_path(await desktop_dir(), name);
  } catch {
    return name;
  }
}

const BASE64_SLICE = 32768;

export function bytes_to_base64(bytes: Uint8Array): string {
  // fromCharCode takes its bytes as call arguments; slices keep that under
  // the engine's argument limit for large buffers.
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_SLICE) {
    const slice = bytes.subarray(i, i + BASE64_SLICE);
    binary += String.fromCharCode.apply(null, slice as unknown as number[]);
  }
  return btoa(binary);
}

export interface PageBridge {
  invoke_command: typeof invoke_command;
  listen_event: typeof listen_event;
  unlisten_event: typeof unlisten_event;
  emit_event: typeof emit_event;
  status?: () => BridgeStatus;
}

declare global {
  interface Window {
    __kestrelon: PageBridge;
  }
}

/**
 * Puts the bridge where scripts sent by the core can reach it and routes
 * alert() to the core's native message box.
 */
export function install_globals(win: Window, bridge: PageBridge): void {
  win.__kestrelon = bridge;
  const pageAlert = typeof win.alert === "function" ? win.alert.bind(win) : () => {};
  win.alert = (...args: unknown[]) => {
    const message = args.length > 0 ? String(args[0]) : '';
    bridge.invoke_command('plugin:dialog|message', { message }).catch((err) => {
      if (err === PAGE_DIALOGS) pageAlert(message);
      else console.error('bridge: alert failed', err);
    });
  };
}

if (typeof window !== 'undefined') {
  install_globals(window, { invoke_command, listen_event, unlisten_event, emit_event });
  // For scripts and tests that need to know whether the core is reachable.
  window.__kestrelon.status = () => start_bridge().status();
}
