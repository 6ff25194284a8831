// The pass chime and the Doppler tone, through one audio context made on first use.
let ctx: AudioContext | null = null;
let tone: { osc: OscillatorNode; gain: GainNode } | null = null;

function audio(): AudioContext | null {
  if (typeof AudioContext !== 'function') return null;
  ctx ??= new AudioContext();
  if (ctx.state === 'suspended') void ctx.resume().catch(() => {});
  return ctx;
}

/** Two short tones, rising for a satellite coming up, falling for one going down. */
export function pass_chime(rising: boolean): void {
  const a = audio();
  if (!a) return;
  const freqs = rising ? [660, 990] : [990, 660];
  freqs.forEach((f, i) => {
    const t0 = a.currentTime + i * 0.18;
    const osc = a.createOscillator();
    const g = a.createGain();
    osc.type = 'sine';
    osc.frequency.value = f;
    g.gain.setValueAtTime(0, t0);
    g.gain.linearRampToValueAtTime(0.12, t0 + 0.02);
    g.gain.exponentialRampToValueAtTime(0.001, t0 + 0.17);
    osc.connect(g).connect(a.destination);
    osc.start(t0);
    osc.stop(t0 + 0.2);
  });
}

/** 800 Hz less 45 Hz per km/s of range rate: higher while the satellite approaches. */
export const doppler_tone_hz = (rangeRate: number) => 800 - 45 * rangeRate;

export function doppler_tone(on: boolean, rangeRate: number | null): void {
  if (!on && !tone) return;
  const a = audio();
  if (!a) return;
  if (!tone) {
    const osc = a.createOscillator();
    const gain = a.createGain();
    osc.type = 'triangle';
    gain.gain.value = 0;
    osc.connect(gain).connect(a.destination);
    osc.start();
    tone = { osc, gain };
  }
  if (on && rangeRate !== null) {
    tone.osc.frequency.setTargetAtTime(doppler_tone_hz(rangeRate), a.currentTime, 0.4);
    tone.gain.gain.setTargetAtTime(0.05, a.currentTime, 0.2);
  } else tone.gain.gain.setTargetAtTime(0, a.currentTime, 0.2);
}
