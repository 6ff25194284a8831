// What the Radio tab does when a receiver fails or cannot tune: the landing,
// the failover to another receiver and the restarts after "rx:error". The
// tab calls these hooks; until they are filled they leave things as they are.
type Rec = Record<string, any>;

export const recovery = {
  /** A web receiver could not be reached: try another one. */
  async failover(_reason: string): Promise<void> {},
  /** An "rx:error" arrived (already toasted by the store). */
  on_error(_text: string): void {},
  /** Every new receiver status, for the landing and the connect watchdog. */
  on_status(_status: Rec | null, _prev: Rec | null): void {},
};
