// Places in the Radio tab for panels that other work fills in. Each renders
// nothing until then; the tab passes them what they need.
import type { ReactNode } from 'react';

type Rec = Record<string, any>;

// The receiver list, stepping and the station strip.
export { ReceiverList, ReceiverPicker } from './ReceiverList';
export { StationStrip } from './StationStrip';

/** The decode panels under the tuner, by mode; `canTx`: the rig can transmit. */
export function DecodeArea(_props: { mode: string; canTx: boolean; canTxDigital: boolean }): ReactNode {
  return null;
}

/** Transmit lamp, Tune and TALK in the status group while the rig can transmit. */
export function TransmitControls(_props: { canTx: boolean }): ReactNode {
  return null;
}

/** Recording buttons at the end of the DSP row. */
export function RecordButtons(): ReactNode {
  return null;
}

/** The publish button beside the station strip and its dialog. */
export function PublishBlock(_props: {
  spectrum: HTMLCanvasElement | null;
  waterfall: HTMLCanvasElement | null;
  freq: number;
  mode: string;
  source: string;
  rxInfo: Rec | null;
  listen: () => Promise<void>;
  stop: () => Promise<void>;
}): ReactNode {
  return null;
}
