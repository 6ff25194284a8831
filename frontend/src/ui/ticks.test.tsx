// @vitest-environment jsdom
import { act } from 'react';
import { createRoot } from 'react-dom/client';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { PaneShown, useShownTick } from './ticks';

(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

afterEach(() => vi.useRealTimers());

describe('useShownTick', () => {
  it('ticks only while the pane is shown, and a same value draws nothing', async () => {
    vi.useFakeTimers();
    let value = 1;
    let renders = 0;
    function Probe() {
      renders++;
      return <span>{useShownTick(500, () => value)}</span>;
    }
    const host = document.createElement('div');
    const root = createRoot(host);
    const show = (shown: boolean) => act(async () => root.render(<PaneShown.Provider value={shown}><Probe /></PaneShown.Provider>));
    await show(false);
    expect(vi.getTimerCount()).toBe(0);
    value = 2;
    await show(true);
    expect(host.textContent).toBe('2');  // read again on showing
    expect(vi.getTimerCount()).toBe(1);
    const before = renders;
    await act(async () => vi.advanceTimersByTime(2000));
    expect(renders).toBe(before);
    value = 3;
    await act(async () => vi.advanceTimersByTime(500));
    expect(host.textContent).toBe('3');
    await show(false);
    expect(vi.getTimerCount()).toBe(0);
    await act(async () => root.unmount());
  });
});
