// Places in the Radio tab for panels that other work fills in. Each renders
// nothing until then; the tab passes them what they need.
import type { ReactNode } from 'react';
import { AprsList, DecodeList, PicturePanel, TextPanel } from './decode/DecodePanels';
import { useRadio } from './session/store';
import { ExchangePanel, SstvTxPanel, TextTxPanel, TransmitControls as TxControls } from './transmit/TxPanels';

// The receiver list, stepping and the station strip.
export { ReceiverList, ReceiverPicker } from './receivers/ReceiverList';
export { StationStrip } from './receivers/StationStrip';

/** The decode panels under the tuner, by mode; `canTx`: the rig can transmit. */
export function DecodeArea({ mode, canTx, canTxDigital }: { mode: string; canTx: boolean; canTxDigital: boolean }): ReactNode {
  if (['FT8', 'FT4', 'WSPR', 'MSK144'].includes(mode)) {
    return <div className="decode-area"><DecodeList canTxDigital={canTxDigital} />{canTxDigital && <ExchangePanel />}</div>;
  }
  if (mode === 'SSTV') return <div className="decode-area"><PicturePanel key="sstv" fax={false} />{canTx && <SstvTxPanel />}</div>;
  if (mode === 'WEFAX') return <div className="decode-area"><PicturePanel key="fax" fax /></div>;
  if (mode === 'APRS') return <div className="decode-area"><AprsList /></div>;
  if (mode === 'RTTY' || mode === 'PSK31') {
    return <div className="decode-area" key={mode}><TextPanel mode={mode} />{canTx && <TextTxPanel mode={mode} />}</div>;
  }
  return null;
}

/** Transmit lamp, Tune and TALK in the status group while the rig can transmit. */
export function TransmitControls({ canTx }: { canTx: boolean }): ReactNode {
  const mode = useRadio((s) => s.mode);
  return <TxControls canTx={canTx} mode={mode} />;
}

/** Record, Video and Snapshot at the end of the DSP row. */
export { RecordButtons } from '../recording/RecordButtons';

// The publish button beside the station strip; its dialog is shown by the host.
export { PublishBlock, PublishDialogHost } from '../recording/PublishDialog';
