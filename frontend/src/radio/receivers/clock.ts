// The one clock of the receiver recovery: every window and delay reads it,
// so tests can drive them.
export interface RadioClock {
  now(): number;
  after(ms: number, fn: () => void): () => void;
}

const real: RadioClock = {
  now: () => Date.now(),
  after: (ms, fn) => {
    const id = setTimeout(fn, ms);
    return () => clearTimeout(id);
  },
};

export const radio_clock: RadioClock = { ...real };

/** Puts a test clock in place (or the real one back without an argument). */
export function use_radio_clock(c: RadioClock = real): void {
  radio_clock.now = c.now;
  radio_clock.after = c.after;
}
