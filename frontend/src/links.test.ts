import { afterEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('./test/fake_core')).fake_core());
vi.mock('./core_bridge', () => core.bridge());

const { open_link } = await import('./links');
const { app_store } = await import('./store');
const { change_language } = await import('./i18n');

afterEach(() => {
  vi.unstubAllGlobals();
  core.reset();
  app_store.setState({ toast: null });
});

const opened = () => core.calls.map((c) => [c.name, c.args.url]);

describe('open_link', () => {
  it('in a browser opens a tab of its own, cut from the page', () => {
    const tab = { opener: {} as unknown };
    const open = vi.fn(() => tab);
    vi.stubGlobal('open', open);
    open_link('https://kestrelon.example/privacy');
    expect(open).toHaveBeenCalledWith('https://kestrelon.example/privacy', '_blank');
    expect(tab.opener).toBeNull();
    expect(opened()).toEqual([]);
  });

  it('in the window (no tab) asks the core, and says so when that fails', async () => {
    change_language('en');
    vi.stubGlobal('open', () => null);
    core.answers.open_url = () => null;
    open_link('https://kestrelon.example/terms');
    core.answers.open_external = () => {
      throw 'No such file or directory (os error 2)';
    };
    open_link('http://www.qrz.com/db/K1ABC', true);
    await new Promise((r) => setTimeout(r, 0));
    expect(opened()).toEqual([['open_url', 'https://kestrelon.example/terms'], ['open_external', 'http://www.qrz.com/db/K1ABC']]);
    expect(app_store.getState().toast).toBe('The link could not be opened: The file was not found');
  });

  it.each([
    ['javascript:alert(1)', true],
    ['http://plain.example/', false],
    ['https://a.example/x y', true],
    ['data:text/html,<b>x</b>', true],
  ])('leaves %s alone (http allowed: %s)', (url, anyHttp) => {
    const open = vi.fn(() => null);
    vi.stubGlobal('open', open);
    open_link(url, anyHttp);
    expect(open).not.toHaveBeenCalled();
    expect(opened()).toEqual([]);
  });
});
