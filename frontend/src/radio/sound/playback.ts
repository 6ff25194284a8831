// The receiver's sound: the settings the core's playback uses (volume, mute,
// tone) and the player for the audio the core sends to the page instead.
import { invoke_command } from '../../core_bridge';

export interface PlaybackParams {
  volume: number;
  muted: boolean;
  bass_db: number;
  treble_db: number;
  peak_on: boolean;
  peak_hz: number;
  peak_q: number;
}

export const playback_params: PlaybackParams = {
  volume: 0.7, muted: false, bass_db: 0, treble_db: 0, peak_on: false, peak_hz: 600, peak_q: 8,
};

export const playback_stats = { underruns: 0, leadMs: 350 };

export const STATS_MS = 2000;
let statsTimer: ReturnType<typeof setInterval> | null = null;

export function send_playback_params(): void {
  invoke_command('audio_set', { params: { ...playback_params } }).catch(() => {});
  page_player.set_gain(playback_params.muted ? 0 : playback_params.volume);
}

export function playback_on(volume: number): void {
  playback_params.volume = volume;
  playback_params.muted = volume === 0;
  send_playback_params();
  invoke_command('audio_enable', { on: true }).catch(() => {});
  if (!statsTimer) {
    statsTimer = setInterval(() => {
      invoke_command('audio_stats')
        .then((a) => {
          if (!a) return;
          playback_stats.underruns = Number(a.underruns) || 0;
          playback_stats.leadMs = Number(a.queued_ms) || 0;
        })
        .catch(() => {});
    }, STATS_MS);
  }
}

export function playback_off(): void {
  invoke_command('audio_enable', { on: false }).catch(() => {});
}

export function set_playback_volume(volume: number): void {
  playback_params.volume = volume;
  playback_params.muted = volume === 0;
  send_playback_params();
}

export function set_playback_tone(bass: number, treble: number): void {
  playback_params.bass_db = bass;
  playback_params.treble_db = treble;
  send_playback_params();
}

export function set_playback_peak(on: boolean, hz: number, q = 8): void {
  playback_params.peak_on = on;
  playback_params.peak_hz = hz;
  playback_params.peak_q = q;
  send_playback_params();
}

export function playback_stats_now(): { underruns: number; leadMs: number } {
  return { ...playback_stats, underruns: playback_stats.underruns + page_player.underruns() };
}

// --- audio in the page ------------------------------------------------------

export const LEAD_S = 0.4;
export const LEAD_MIN_S = 0.02;
export const LEAD_MAX_S = 2;

/**
 * When a block of `duration` s starts, given the planned start and the clock:
 * after a gap or a pile-up the queue goes back to 0.4 s ahead.
 */
export function schedule_block(next: number, now: number, duration: number): { start: number; next: number } {
  const start = next < now + LEAD_MIN_S || next > now + LEAD_MAX_S ? now + LEAD_S : next;
  return { start, next: start + duration };
}

/** Little-endian signed 16-bit samples of a Base64 text, scaled to ±1; an odd last byte is ignored. */
export function decode_pcm16(b64: string): Float32Array<ArrayBuffer> {
  let bin: string;
  try {
    bin = atob(b64);
  } catch {
    return new Float32Array(0);
  }
  const n = bin.length >> 1;
  const out = new Float32Array(n);
  for (let i = 0; i < n; i++) {
    const v = bin.charCodeAt(2 * i) | (bin.charCodeAt(2 * i + 1) << 8);
    out[i] = (v >= 0x8000 ? v - 0x10000 : v) / 32768;
  }
  return out;
}

export const WORKLET_URL = '/rx-worklet.js';

// The worklet (an embedded page file: the page's policy refuses blob:
// modules) holds a ring with the lead rules and converts the block's rate to
// the context's. Without worklets, blocks are scheduled as buffer sources.
class PagePlayer {
  ctx: AudioContext | null = null;
  gain: GainNode | null = null;
  node: AudioWorkletNode | null = null;
  private loading: Promise<void> | null = null;
  private next = 0;
  private workletUnderruns = 0;
  private gestureHooked = false;

  set_gain(v: number): void {
    if (this.gain) this.gain.gain.value = v;
  }

  underruns(): number {
    return this.workletUnderruns;
  }

  /** Makes the context (or wakes it) inside a user gesture, where browsers allow it. */
  unlock(): void {
    try {
      this.ensure();
      if (this.ctx && this.ctx.state !== 'running') void this.ctx.resume().catch(() => {});
    } catch {
      // No audio in this engine.
    }
  }

  private ensure(): AudioContext | null {
    if (this.ctx) return this.ctx;
    const Ctx: typeof AudioContext | undefined = (globalThis as any).AudioContext ?? (globalThis as any).webkitAudioContext;
    if (!Ctx) return null;
    this.ctx = new Ctx();
    this.gain = this.ctx.createGain();
    this.gain.gain.value = playback_params.muted ? 0 : playback_params.volume;
    this.gain.connect(this.ctx.destination);
    if (this.ctx.audioWorklet && typeof AudioWorkletNode !== 'undefined') {
      const ctx = this.ctx;
      this.loading = ctx.audioWorklet
        .addModule(WORKLET_URL)
        .then(() => {
          const node = new AudioWorkletNode(ctx, 'rx-player', { numberOfInputs: 0, outputChannelCount: [1] });
          node.port.onmessage = (e) => {
            if (e.data && typeof e.data.underruns === 'number') this.workletUnderruns = e.data.underruns;
          };
          node.connect(this.gain!);
          this.node = node;
        })
        .catch(() => {
          this.loading = null;
        });
    }
    this.hook_gestures();
    return this.ctx;
  }

  // A context that a start outside a click left suspended wakes at the next gesture.
  private hook_gestures(): void {
    if (this.gestureHooked || typeof window === 'undefined') return;
    this.gestureHooked = true;
    const wake = () => {
      if (this.ctx && this.ctx.state !== 'running') void this.ctx.resume().catch(() => {});
    };
    for (const ev of ['pointerdown', 'keydown']) window.addEventListener(ev, wake, { capture: true });
  }

  play(rate: number, pcm: string): void {
    const ctx = this.ensure();
    if (!ctx) return;
    this.set_gain(playback_params.muted ? 0 : playback_params.volume);
    const samples = decode_pcm16(pcm);
    if (!samples.length || !(rate > 0)) return;
    if (ctx.state !== 'running') {
      void ctx.resume().catch(() => {});
      return;
    }
    if (this.node) {
      this.node.port.postMessage({ rate, samples }, [samples.buffer]);
      return;
    }
    if (this.loading) return;
    const buf = ctx.createBuffer(1, samples.length, rate);
    buf.copyToChannel(samples, 0);
    const src = ctx.createBufferSource();
    src.buffer = buf;
    src.connect(this.gain!);
    const at = schedule_block(this.next, ctx.currentTime, buf.duration);
    src.start(at.start);
    this.next = at.next;
  }
}

export const page_player = new PagePlayer();

export function play_rx_audio(rate: number, pcm: string): void {
  page_player.play(rate, pcm);
}
