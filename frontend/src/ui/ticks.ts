// A value read again on a timer, for a part of a pane that the user may not
// be looking at: the timer runs only while the pane is shown, so a hidden
// tab neither wakes the page nor draws.
import { createContext, useContext, useEffect, useRef, useState } from 'react';

/** Whether the pane around is shown; a pane that hides its content says so. */
export const PaneShown = createContext(true);

/**
 * `read()` every `ms` while the pane around is shown (and once on showing);
 * a value equal by `same` to the shown one draws nothing.
 */
export function useShownTick<T>(ms: number, read: () => T, same: (a: T, b: T) => boolean = Object.is): T {
  const shown = useContext(PaneShown);
  const [value, setValue] = useState(read);
  const readRef = useRef(read);
  readRef.current = read;
  const shownValue = useRef(value);
  useEffect(() => {
    if (!shown) return;
    const tick = () => {
      const next = readRef.current();
      if (same(shownValue.current, next)) return;
      shownValue.current = next;
      setValue(next);
    };
    tick();
    const id = setInterval(tick, ms);
    return () => clearInterval(id);
    // The comparison is fixed for the element's life.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [ms, shown]);
  return value;
}
