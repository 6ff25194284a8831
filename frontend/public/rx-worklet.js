// Receiver audio in the page. Blocks arrive from the page at the receiver's
// rate, go through a windowed-sinc converter to the context's rate and wait
// in a ring. The ring keeps about 0.4 s ahead: after a gap (under 0.02 s
// left) silence fills it up to that, and when more than 2 s piled up the
// oldest audio is dropped back to it.

const LEAD_S = 0.4;
const LEAD_MIN_S = 0.02;
const LEAD_MAX_S = 2;
const HALF = 16;

class SincResampler {
  constructor(inRate, outRate) {
    this.step = inRate / outRate;
    this.fc = Math.min(1, outRate / inRate);
    this.buf = new Float32Array(HALF);
    this.t = HALF;
  }

  kernel(x) {
    const u = x / HALF;
    if (u <= -1 || u >= 1) return 0;
    const w = 0.42 + 0.5 * Math.cos(Math.PI * u) + 0.08 * Math.cos(2 * Math.PI * u);
    const a = Math.PI * this.fc * x;
    return this.fc * (a === 0 ? 1 : Math.sin(a) / a) * w;
  }

  process(block) {
    const buf = new Float32Array(this.buf.length + block.length);
    buf.set(this.buf, 0);
    buf.set(block, this.buf.length);
    const out = [];
    let t = this.t;
    while (Math.floor(t) + HALF < buf.length) {
      const i = Math.floor(t);
      let y = 0;
      for (let k = i - HALF + 1; k <= i + HALF; k++) if (k >= 0) y += buf[k] * this.kernel(t - k);
      out.push(y);
      t += this.step;
    }
    const keep = Math.max(0, Math.floor(t) - HALF + 1);
    this.buf = buf.slice(keep);
    this.t = t - keep;
    return Float32Array.from(out);
  }
}

class RxPlayer extends AudioWorkletProcessor {
  constructor() {
    super();
    this.rate = sampleRate;
    this.ring = new Float32Array(Math.ceil(this.rate * 4));
    this.read = 0;
    this.count = 0;
    this.inRate = 0;
    this.resampler = null;
    this.playing = false;
    this.underruns = 0;
    this.reported = 0;
    this.port.onmessage = (e) => this.take(e.data);
  }

  take(msg) {
    if (!msg || !(msg.rate > 0) || !msg.samples) return;
    if (msg.rate !== this.inRate) {
      this.inRate = msg.rate;
      this.resampler = new SincResampler(msg.rate, this.rate);
    }
    const block = this.resampler.process(msg.samples);
    const lead = this.count / this.rate;
    const want = Math.round(LEAD_S * this.rate);
    if (lead < LEAD_MIN_S) this.push_silence(want - this.count);
    else if (lead > LEAD_MAX_S) this.drop(this.count - want);
    this.push(block);
    this.playing = true;
  }

  push_silence(n) {
    for (let i = 0; i < n && this.count < this.ring.length; i++) {
      this.ring[(this.read + this.count) % this.ring.length] = 0;
      this.count++;
    }
  }

  drop(n) {
    const k = Math.min(n, this.count);
    this.read = (this.read + k) % this.ring.length;
    this.count -= k;
  }

  push(block) {
    const len = this.ring.length;
    for (let i = 0; i < block.length; i++) {
      // A full ring gives up its oldest sample.
      if (this.count === len) this.drop(1);
      this.ring[(this.read + this.count) % len] = block[i];
      this.count++;
    }
  }

  /** Seconds of audio waiting. */
  lead() {
    return this.count / this.rate;
  }

  process(_inputs, outputs) {
    const out = outputs[0] && outputs[0][0];
    if (!out) return true;
    const len = this.ring.length;
    const n = Math.min(out.length, this.count);
    for (let i = 0; i < n; i++) out[i] = this.ring[(this.read + i) % len];
    for (let i = n; i < out.length; i++) out[i] = 0;
    this.read = (this.read + n) % len;
    this.count -= n;
    if (this.playing && n < out.length) {
      this.playing = false;
      this.underruns++;
    }
    if (this.underruns !== this.reported) {
      this.reported = this.underruns;
      this.port.postMessage({ underruns: this.underruns });
    }
    return true;
  }
}

registerProcessor('rx-player', RxPlayer);
