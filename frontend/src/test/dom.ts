// Page actions for rendering tests, each inside act() so React settles first.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';

export const click = (el: Element) => act(async () => (el as HTMLElement).click());

// Sets a field's value the way typing or choosing does, so React sees it.
export const set_value = (el: HTMLInputElement | HTMLSelectElement, v: string) =>
  act(async () => {
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, v);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });

// A fresh element and React root for each test of the file, unmounted and
// removed after it.
export function fresh_root(): { host: HTMLElement; root: Root } {
  const box = {} as { host: HTMLElement; root: Root };
  beforeEach(() => {
    box.host = document.createElement('div');
    document.body.append(box.host);
    box.root = createRoot(box.host);
  });
  afterEach(() => {
    act(() => box.root.unmount());
    box.host.remove();
  });
  return box;
}
