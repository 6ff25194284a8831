// The receiver's DSP panel: filter, noise, AGC and squelch, and tone.
export function DspPanel(_props: { mode: string; lo: number; hi: number; running: boolean }) {
  return <div className="dsp-panel" />;
}
