// The receiver's DSP settings, their passband and the protocol lines that
// carry them to the receiver.

export interface DspSettings {
  width: number;
  shift: number;
  nr: 'off' | 'lms' | 'spectral';
  nrLevel: number;
  nb: boolean;
  nbLevel: number;
  notch: boolean;
  agc: 'fast' | 'medium' | 'slow' | 'manual';
  gain: number;
  squelch: number;
  sam: boolean;
  pitch: number;
  peak: boolean;
  bass: number;
  treble: number;
}

export const dsp_defaults = (): DspSettings => ({
  width: 2800, shift: 0, nr: 'off', nrLevel: 5, nb: false, nbLevel: 50, notch: false, agc: 'medium', gain: 50,
  squelch: 0, sam: false, pitch: 600, peak: false, bass: 0, treble: 0,
});

export const default_widths: Record<string, number> = {
  AM: 8000, FM: 12000, USB: 2800, LSB: 2800, CW: 300, FT8: 2800, FT4: 2800, WSPR: 400, RTTY: 2800, PSK31: 2800,
  SSTV: 2800,
};

export const default_width = (mode: string) => default_widths[mode] ?? 2800;

const NUMBERS: Partial<Record<keyof DspSettings, [number, number]>> = {
  width: [50, 12000], shift: [-1500, 1500], nrLevel: [0, 10], nbLevel: [10, 100], gain: [0, 120], squelch: [0, 40],
  pitch: [400, 900], bass: [-12, 12], treble: [-12, 12],
};
const WORDS: Partial<Record<keyof DspSettings, readonly string[]>> = {
  nr: ['off', 'lms', 'spectral'],
  agc: ['fast', 'medium', 'slow', 'manual'],
};
const FLAGS: (keyof DspSettings)[] = ['nb', 'notch', 'sam', 'peak'];

/**
 * The stored record over the defaults. Each field is taken only when it has
 * the right type and range: these values end up in lines sent to a server.
 */
export function read_dsp(stored: unknown): DspSettings {
  const out = dsp_defaults();
  let rec: unknown = stored;
  if (typeof stored === 'string') {
    try {
      rec = JSON.parse(stored);
    } catch {
      return out;
    }
  }
  if (!rec || typeof rec !== 'object' || Array.isArray(rec)) return out;
  const r = rec as Record<string, unknown>;
  const o = out as unknown as Record<string, unknown>;
  for (const [k, [lo, hi]] of Object.entries(NUMBERS) as [string, [number, number]][]) {
    const v = r[k];
    if (typeof v === 'number' && Number.isFinite(v) && v >= lo && v <= hi) o[k] = v;
  }
  for (const [k, words] of Object.entries(WORDS) as [string, readonly string[]][]) {
    const v = r[k];
    if (typeof v === 'string' && words.includes(v)) o[k] = v;
  }
  for (const k of FLAGS) if (typeof r[k] === 'boolean') o[k] = r[k];
  return out;
}

export function passband_from_dsp(mode: string, width: number, shift: number, pitch: number): { lo: number; hi: number } {
  let lo: number;
  let hi: number;
  if (mode === 'CW') {
    lo = Math.max(50, pitch - width / 2);
    hi = pitch + width / 2;
  } else if (mode === 'LSB') {
    const centre = shift - 1600;
    lo = centre - width / 2;
    hi = Math.min(-50, centre + width / 2);
  } else if (mode === 'AM') {
    lo = shift - width / 2;
    hi = shift + width / 2;
  } else {
    const centre = 1600 + shift;
    lo = Math.max(50, centre - width / 2);
    hi = centre + width / 2;
  }
  return { lo: Math.round(lo), hi: Math.round(hi) };
}

export function kiwi_dsp_lines(s: DspSettings): string[] {
  const lines: string[] = [];
  const a = s.nr === 'spectral' && !s.notch ? 3 : s.nr === 'off' && !s.notch ? 0 : 1;
  lines.push(`SET nr algo=${a}`);
  if (a === 1) {
    const vals = [64, 16, 0.08192 / 1024, 8192 / 65536];
    for (const type of [0, 1]) vals.forEach((v, p) => lines.push(`SET nr type=${type} param=${p} pval=${v}`));
    lines.push(`SET nr type=0 en=${s.nr === 'off' ? 0 : 1}`);
    lines.push(`SET nr type=1 en=${s.notch ? 1 : 0}`);
  } else if (a === 3) {
    const d = (s.nrLevel - 5) * 2;
    lines.push(`SET nr type=0 param=0 pval=${10 ** (d / 20)}`);
    lines.push('SET nr type=0 param=1 pval=0.95', 'SET nr type=0 param=2 pval=1000', 'SET nr type=0 param=3 pval=0');
    lines.push('SET nr type=0 en=1', 'SET nr type=1 en=0');
  } else {
    lines.push('SET nr type=0 en=0', 'SET nr type=1 en=0');
  }
  lines.push(`SET nb algo=${s.nb ? 1 : 0}`);
  if (s.nb) lines.push('SET nb type=0 param=0 pval=100', `SET nb type=0 param=1 pval=${s.nbLevel}`);
  lines.push(`SET nb type=0 en=${s.nb ? 1 : 0}`);
  const decay = s.agc === 'fast' ? 200 : s.agc === 'slow' ? 3000 : 1000;
  lines.push(`SET agc=${s.agc === 'manual' ? 0 : 1} hang=0 thresh=-100 slope=6 decay=${decay} manGain=${s.gain}`);
  lines.push(`SET squelch=${s.squelch} param=0.50`);
  return lines;
}
