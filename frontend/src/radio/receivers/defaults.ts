// The receivers a first start offers, picked from the receiver directory as
// soon as it has loaded: the default source, four favourite receivers and the
// receiver of the default favourite. The program names no host of its own:
// a receiver that a release carried may be gone, the directory knows which
// ones answer today.
import type { KiwiEntry } from './entries';

/** The catalogue station of the default favourite. */
export const DEFAULT_STATION = 'UVB-76 «Жужжалка»';
export const HF_BANDS = '0-30000000';

type Order = (a: KiwiEntry, b: KiwiEntry) => number;

export interface FirstRunPick {
  /** The default source: a KiwiSDR receiver of 0–30 MHz. */
  source: KiwiEntry | null;
  /** OpenWebRX 2 m / 70 cm / HF, two KiwiSDR receivers of 0–30 MHz, a KiwiSDR of the QO-100 downlink. */
  favourites: KiwiEntry[];
}

const in_ranges = (text: string | undefined, lo: number, hi: number) =>
  String(text ?? '').split(',').some((r) => {
    const [a, b] = r.split('-').map((x) => Number(x) / 1000);
    return Number.isFinite(a) && Number.isFinite(b) && a <= hi && b >= lo;
  });

// What a receiver is known to tune: an OpenWebRX receiver without exact
// bands only what its probe found live.
const coverage = (e: KiwiEntry) => (e.kind === 'owrx' && !e.bands_exact ? e.bands_live : e.bands);
const has = (e: KiwiEntry, lo: number, hi = lo) => in_ranges(coverage(e), lo, hi);
const free = (e: KiwiEntry) => !(Number(e.users_max) > 0 && Number(e.users ?? 0) >= Number(e.users_max));
const host = (e: KiwiEntry) => String(e.url ?? '').trim().replace(/^https?:\/\//i, '').split('/')[0].toLowerCase();

// Points across the whole short-wave range, the default station's among them.
const HF_POINTS = [200, 1810, 3573, 4625, 7074, 10136, 14074, 18100, 21074, 24915, 28074, 29700];
const HF_BANDS_KHZ: [number, number][] = [
  [1810, 2000], [3500, 3800], [7000, 7200], [10100, 10150], [14000, 14350], [18068, 18168], [21000, 21450],
  [24890, 24990], [28000, 29700],
];

export const is_kiwi_hf = (e: KiwiEntry) => e.kind !== 'owrx' && HF_POINTS.every((f) => has(e, f));
const is_qo100 = (e: KiwiEntry) => e.kind !== 'owrx' && has(e, 10489500, 10490000);
const hf_count = (e: KiwiEntry) => HF_BANDS_KHZ.filter(([lo, hi]) => has(e, lo, hi)).length;
const two_m = (e: KiwiEntry) => has(e, 144000, 146000);
const seventy_cm = (e: KiwiEntry) => has(e, 430000, 440000);

/** The first-run receivers out of the loaded lists, each the best of its kind by `order`. */
export function pick_first_run(list: KiwiEntry[], limited: KiwiEntry[], order: Order): FirstRunPick {
  const best = (pool: KiwiEntry[], fit: (e: KiwiEntry) => boolean, not: KiwiEntry[] = []) => {
    const taken = new Set(not.map(host));
    return pool.filter((e) => free(e) && fit(e) && !taken.has(host(e))).sort(order)[0] ?? null;
  };
  const source = best(list, is_kiwi_hf) ?? best(list, (e) => has(e, 4625));
  const second = source ? best(list, is_kiwi_hf, [source]) : null;
  // Several HF bands with 2 m and 70 cm; failing that, what comes nearest.
  const owrx = best(list, (e) => e.kind === 'owrx' && two_m(e) && seventy_cm(e) && hf_count(e) >= 2)
    ?? best(list, (e) => e.kind === 'owrx' && two_m(e) && seventy_cm(e))
    ?? best(list, (e) => e.kind === 'owrx' && two_m(e));
  // Receivers of the downlink often have limits set by their owners.
  const qo100 = best(list, is_qo100) ?? best(limited, is_qo100);
  const favourites: KiwiEntry[] = [];
  for (const e of [owrx, source, second, qo100]) if (e && !favourites.some((f) => host(f) === host(e))) favourites.push(e);
  return { source, favourites };
}
