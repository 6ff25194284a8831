import { beforeEach, describe, expect, it, vi } from 'vitest';

// The core as a 12,000-contact log: list_qsos pages through it.
const core = vi.hoisted(() => ({
  calls: [] as any[],
  total: 12_000,
  answer(filter: any): any[] {
    const limit = filter.limit ?? 5000;
    const offset = filter.offset ?? 0;
    const n = Math.max(0, Math.min(limit, core.total - offset));
    return Array.from({ length: n }, (_, i) => ({ id: core.total - offset - i, call: `K${offset + i}` }));
  },
}));

vi.mock('../core_bridge', () => ({
  invoke_command: (name: string, args: any) => {
    if (name !== 'list_qsos') return Promise.reject(`${name} is not built yet`);
    core.calls.push(args.filter);
    return Promise.resolve(core.answer(args.filter));
  },
  listen_event: () => Promise.resolve(async () => {}),
}));

let store: typeof import('../store');
beforeEach(async () => {
  vi.resetModules();
  core.calls = [];
  store = await import('../store');
});
const st = () => store.app_store.getState();

describe('long logs page by page', () => {
  it('loads further pages until the log ends, then stops asking', async () => {
    await st().reload();
    expect([st().qsos.length, st().qsosMore]).toEqual([5000, true]);
    expect(core.calls[0]).toEqual({ search: '', band: '', mode: '' });
    await st().loadMoreQsos();
    await st().loadMoreQsos();
    expect([st().qsos.length, st().qsosMore]).toEqual([12_000, false]);
    expect(core.calls.slice(1).map((f) => f.offset)).toEqual([5000, 10_000]);
    await st().loadMoreQsos();
    expect(core.calls).toHaveLength(3);
  });

  it('a refresh keeps the pages scrolled through; a new filter starts again', async () => {
    await st().reload();
    await st().loadMoreQsos();
    await st().reload();
    expect(core.calls.at(-1)).toMatchObject({ limit: 10_000, offset: 0 });
    expect(st().qsos.length).toBe(10_000);
    await st().setFilter({ band: '20m' });
    expect(core.calls.at(-1)).toEqual({ search: '', band: '20m', mode: '' });
    expect(st().qsos.length).toBe(5000);
  });
});
