// MP3 encoding shared by the page and its encoder worker. lamejs is loaded
// on first use: it is a chunk of its own.

/** The sample rates an MP3 file can have (MPEG-1, 2 and 2.5). */
export const MP3_RATES = [8000, 11025, 12000, 16000, 22050, 24000, 32000, 44100, 48000] as const;

export const MP3_KBPS = 64;
const BLOCK = 1152;

/** The nearest MP3 rate. */
export function mp3_rate(rate: number): number {
  let best: number = MP3_RATES[0];
  for (const r of MP3_RATES) if (Math.abs(r - rate) < Math.abs(best - rate)) best = r;
  return best;
}

/** Linear interpolation from one rate to another. */
export function resample_linear(src: Int16Array, from: number, to: number): Int16Array {
  if (from === to || src.length === 0) return src;
  const n = Math.max(1, Math.round((src.length * to) / from));
  const out = new Int16Array(n);
  const step = from / to;
  const last = src.length - 1;
  for (let i = 0; i < n; i++) {
    const x = i * step;
    const k = Math.floor(x);
    if (k >= last) {
      out[i] = src[last];
      continue;
    }
    const f = x - k;
    out[i] = Math.round(src[k] + (src[k + 1] - src[k]) * f);
  }
  return out;
}

type Lame = typeof import('@breezystack/lamejs');
let lame: Promise<Lame> | null = null;

function load_lame(): Promise<Lame> {
  if (!lame) {
    lame = import('@breezystack/lamejs');
    // A failed load is tried again next time.
    lame.catch(() => {
      lame = null;
    });
  }
  return lame;
}

/** MP3 of mono samples at an MP3 rate, fed in 1152-sample blocks. */
export async function encode_mp3_blocks(samples: Int16Array, rate: number): Promise<Uint8Array> {
  const { Mp3Encoder } = await load_lame();
  const enc = new Mp3Encoder(1, rate, MP3_KBPS);
  const parts: Uint8Array[] = [];
  let total = 0;
  const keep = (b: Uint8Array) => {
    if (b.length === 0) return;
    // The encoder reuses its output buffer.
    parts.push(b.slice());
    total += b.length;
  };
  for (let i = 0; i < samples.length; i += BLOCK) keep(enc.encodeBuffer(samples.subarray(i, i + BLOCK)));
  keep(enc.flush());
  const out = new Uint8Array(total);
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** Resampled to the nearest MP3 rate when needed, then encoded. */
export function encode_mp3_any(samples: Int16Array, rate: number): Promise<Uint8Array> {
  const to = mp3_rate(rate);
  return encode_mp3_blocks(to === rate ? samples : resample_linear(samples, rate, to), to);
}
