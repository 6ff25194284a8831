// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { BridgeStatus } from '../core_bridge';
import { change_language } from '../i18n';
import { test_page } from '../test/dom';
import { ConnectionNotice } from './ConnectionNotice';

// A bridge whose status the test sets by hand.
function fake_bridge() {
  let status: BridgeStatus = 'open';
  const fns = new Set<(s: BridgeStatus) => void>();
  return {
    status: () => status,
    on_status: (fn: (s: BridgeStatus) => void) => {
      fns.add(fn);
      return () => fns.delete(fn);
    },
    reconnect: vi.fn(),
    set(s: BridgeStatus) {
      status = s;
      for (const fn of fns) fn(s);
    },
  };
}

beforeEach(() => change_language('en'));
afterEach(() => change_language('ru'));
const page = test_page();

describe('the connection notice', () => {
  it('covers the page only while the core is gone or taken over', async () => {
    const b = fake_bridge();
    await page.render(<ConnectionNotice bridge={b} />);
    const notice = () => page.host.querySelector('.conn-notice');
    for (const [status, text, button] of [
      ['open', null, false],
      ['connecting', null, false],
      ['down', 'Kestrelon is not running — start it again', false],
      ['replaced', 'Kestrelon is open in another window', true],
      ['open', null, false],
    ] as const) {
      await act(async () => b.set(status));
      expect(notice()?.querySelector('p')?.textContent ?? null, status).toBe(text);
      expect(!!notice()?.querySelector('button'), status).toBe(button);
    }
  });

  it('"Use here" connects again', async () => {
    const b = fake_bridge();
    b.set('replaced');
    await page.render(<ConnectionNotice bridge={b} />);
    const button = page.host.querySelector('.conn-notice button') as HTMLButtonElement;
    expect(button.textContent).toBe('Use here');
    await act(async () => button.click());
    expect(b.reconnect).toHaveBeenCalledTimes(1);
  });
});
