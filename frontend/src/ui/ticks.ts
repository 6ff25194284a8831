// A value read again on a timer, for a part of a pane that the user may not
// be looking at: while the pane is hidden the timer changes nothing, so a
// hidden tab costs the page no drawing.
import { useEffect, useRef, useState, type RefObject } from 'react';

/**
 * `read()` every `ms` while the element under the returned ref is not inside a
 * hidden pane; a value equal by `same` to the shown one draws nothing.
 */
export function useShownTick<T, E extends HTMLElement = HTMLDivElement>(
  ms: number,
  read: () => T,
  same: (a: T, b: T) => boolean = Object.is,
): [T, RefObject<E | null>] {
  const ref = useRef<E | null>(null);
  const [value, setValue] = useState(read);
  const readRef = useRef(read);
  readRef.current = read;
  useEffect(() => {
    const id = setInterval(() => {
      if (ref.current?.closest('[hidden]')) return;
      const next = readRef.current();
      setValue((shown) => (same(shown, next) ? shown : next));
    }, ms);
    return () => clearInterval(id);
    // The interval and the comparison are fixed for the element's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ms]);
  return [value, ref];
}
