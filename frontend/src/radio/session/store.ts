// The Radio tab's state: what it listens to and how, the receiver it uses,
// what it shows. The session's actions change it; the tab's components, the
// receiver list and recovery read it.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { invoke_command } from '../../core_bridge';

type Rec = Record<string, any>;

export interface RxInfo {
  host: string;
  iso: string;
  name: string;
  loc: string;
}

export interface RadioState {
  source: string;
  freq: number;
  mode: string;
  override: { lo: number; hi: number } | null;
  step: number;
  zoom: number;
  afc: boolean;
  volume: number;
  muted: boolean;
  sam: boolean;
  rxInfo: RxInfo | null;
  rxBands: string;
  station: Rec | null;
  busy: boolean;
  autoRestart: boolean;
  lastManualTune: number;
  lastGood: { freq: number; mode: string } | null;
  bandMemory: Record<string, { freq: number; mode: string }>;
  /** The receiver list (and its picker) is open. */
  listOpen: boolean;
  /** Settings were taken over once. */
  primed: boolean;
  /** Why the last try to listen failed, as the tab shows it beside Listen; none once sound comes. */
  failure: string | null;
  /** Whether an SDR dongle answered the last look on USB; none before the first look. */
  sdrPresent: boolean | null;
  /** The ports are being searched for the radio. */
  finding: boolean;
}

export const ALL_BANDS = '0-6000000000';
const DEFAULT_FREQ = 14074;

export const initial_radio_state = (): RadioState => ({
  source: '', freq: DEFAULT_FREQ, mode: 'FT8', override: null, step: 1, zoom: 9, afc: false, volume: 0.7,
  muted: false, sam: false, rxInfo: null, rxBands: '', station: null, busy: false, autoRestart: false,
  lastManualTune: 0, lastGood: null, bandMemory: {}, listOpen: false, primed: false, failure: null, sdrPresent: null,
  finding: false,
});

export const radio_store = createStore<RadioState>()(() => initial_radio_state());

export function useRadio<T>(selector: (s: RadioState) => T): T {
  return useStore(radio_store, selector);
}

/** A line in the core's log beside the tab's own doings. */
export function ui_log(msg: string): void {
  invoke_command('ui_log', { msg }).catch(() => {});
}
