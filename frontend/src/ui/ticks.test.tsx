// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { test_page } from '../test/dom';
import { PaneShown, useShownTick } from './ticks';

afterEach(() => vi.useRealTimers());
const page = test_page();

describe('useShownTick', () => {
  it('ticks only while the pane is shown, and a same value draws nothing', async () => {
    vi.useFakeTimers();
    let value = 1;
    let renders = 0;
    function Probe() {
      renders++;
      return <span>{useShownTick(500, () => value)}</span>;
    }
    const show = (shown: boolean) => page.render(<PaneShown.Provider value={shown}><Probe /></PaneShown.Provider>);
    await show(false);
    expect(vi.getTimerCount()).toBe(0);
    value = 2;
    await show(true);
    expect(page.host.textContent).toBe('2');  // read again on showing
    expect(vi.getTimerCount()).toBe(1);
    const before = renders;
    await act(async () => vi.advanceTimersByTime(2000));
    expect(renders).toBe(before);
    value = 3;
    await act(async () => vi.advanceTimersByTime(500));
    expect(page.host.textContent).toBe('3');
    await show(false);
    expect(vi.getTimerCount()).toBe(0);
  });
});
