// A stand-in for the core behind the bridge, for tests: commands are answered
// from a table (anything else is "not built yet", as the real core says),
// every call is kept, and events reach the listeners the code registered.
//
// A test file makes one before its imports and mocks the bridge with it:
//   const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
//   vi.mock('../core_bridge', () => core.bridge());
// It outlives vi.resetModules(): modules imported again meet the same core.

export type Answer = (args: any) => unknown;
export type Call = { name: string; args: any };
export type CoreEvent = { event: string; id: number; payload: any };

export function fake_core() {
  const c = {
    answers: {} as Record<string, Answer>,
    // What a command missing from the table answers; none: it is refused.
    otherwise: null as Answer | null,
    calls: [] as Call[],
    listeners: new Map<string, ((e: CoreEvent) => void)[]>(),
    // Events in the order they were first and later listened to.
    listened: [] as string[],

    reset() {
      c.answers = {};
      c.otherwise = null;
      c.calls = [];
      c.listeners = new Map();
      c.listened = [];
    },
    invoke(name: string, args: any = {}): Promise<any> {
      c.calls.push({ name, args });
      const a = c.answers[name] ?? c.otherwise;
      if (!a) return Promise.reject(`${name} is not built yet`);
      try {
        return Promise.resolve(a(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
    listen(event: string, handler: (e: CoreEvent) => void) {
      c.listened.push(event);
      c.listeners.set(event, [...(c.listeners.get(event) ?? []), handler]);
      return Promise.resolve(async () => {
        c.listeners.set(event, (c.listeners.get(event) ?? []).filter((h) => h !== handler));
      });
    },
    emit(event: string, payload?: unknown) {
      for (const h of c.listeners.get(event) ?? []) h({ event, id: 0, payload });
    },
    named: (name: string) => c.calls.filter((x) => x.name === name),
    names: () => c.calls.map((x) => x.name),

    // The bridge module as the code imports it; `extra` adds or replaces exports.
    bridge(extra: Record<string, unknown> = {}) {
      return {
        invoke_command: (name: string, args?: unknown) => c.invoke(name, args),
        listen_event: (event: string, handler: (e: CoreEvent) => void) => c.listen(event, handler),
        emit_event: () => Promise.resolve(),
        ...extra,
      };
    },
  };
  return c;
}

export type FakeCore = ReturnType<typeof fake_core>;

// The commands a receiver start and its controls send, each answered null.
export function receiver_answers(): Record<string, Answer> {
  const names = ['save_settings', 'rx_start', 'rx_stop', 'rx_command', 'audio_set', 'audio_enable', 'ui_log'];
  return Object.fromEntries(names.map((n) => [n, () => null]));
}
