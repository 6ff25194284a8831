// Page actions for rendering tests, each inside act() so React settles first.
import { act } from 'react';

export const click = (el: Element) => act(async () => (el as HTMLElement).click());

// Sets a field's value the way typing or choosing does, so React sees it.
export const set_value = (el: HTMLInputElement | HTMLSelectElement, v: string) =>
  act(async () => {
    const proto = el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;
    Object.getOwnPropertyDescriptor(proto, 'value')!.set!.call(el, v);
    el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', { bubbles: true }));
  });
