// Page actions for rendering tests, each inside act() so React settles first.
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach } from 'vitest';

// Every file that renders imports this one: React is told its updates run inside act().
(globalThis as any).IS_REACT_ACT_ENVIRONMENT = true;

export const click = (el: Element) => act(async () => (el as HTMLElement).click());

// Sets a field's value the way typing or choosing does, so React sees it.
export const set_value = (el: HTMLInputElement | HTMLSelectElement, v: string) =>
  act(async () => {
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, v);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });

// The page of a rendering test file: `render(node)` shows `node` in an
// element of the body (a second call renders the same root again), and
// `unmount()` takes it down and removes the element, so the next render
// starts a fresh one. After each test whatever is shown is taken down; called
// below the file's own hooks, that comes before their clean-up (the hooks
// after a test run last-registered first).
export function test_page() {
  let root: Root | null = null;
  const page = {
    host: null as unknown as HTMLElement,
    async render(node: ReactNode) {
      if (!root) {
        page.host = document.createElement('div');
        document.body.append(page.host);
        root = createRoot(page.host);
      }
      const r = root;
      await act(async () => r.render(node));
      return page.host;
    },
    async unmount() {
      const r = root;
      root = null;
      if (r) await act(async () => r.unmount());
      page.host?.remove();
    },
  };
  afterEach(() => page.unmount());
  return page;
}
