// The waterfall and spectrum canvases, the frequency scale under them and
// click tuning. Lines are decoded and smoothed as they arrive; drawing waits
// for the next animation frame, where every row since the last frame goes in
// with one scroll.
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { useApp } from '../../store';
import { effective_passband, set_zoom, tune_steps, tune_to } from '../session/actions';
import { radio_store, useRadio, type RadioState } from '../session/store';
import {
  click_frequency, decode_bins, khz_to_x, LineSmoother, paint_row, scale_labels, SPEC_HEIGHT, spectrum_heights,
  WF_HEIGHT, WF_WIDTH, type WfFrame,
} from './waterfall';
import { useShownTick } from '../../ui/ticks';

const ROW_BYTES = WF_WIDTH * 4;

/**
 * The span the picture shows before any line came: around the dial, as wide
 * as a 30 MHz receiver's waterfall at the tab's zoom, so a stopped tab still
 * has its scale and its dial mark.
 */
export function idle_frame(s: Pick<RadioState, 'freq' | 'zoom'>): Pick<WfFrame, 'cf_khz' | 'span_khz'> {
  return { cf_khz: s.freq, span_khz: 30000 / 2 ** Math.max(0, Math.min(14, s.zoom)) };
}

class WaterfallRenderer {
  smoother = new LineSmoother();
  last: WfFrame | null = null;
  lastBytes: Uint8Array = new Uint8Array(0);
  // Rows painted since the last frame, newest last; at most one screenful.
  private pending: Uint8ClampedArray[] = [];
  private spare: Uint8ClampedArray[] = [];
  private block: ImageData | null = null;
  private raf = 0;
  wf: HTMLCanvasElement | null = null;
  spec: HTMLCanvasElement | null = null;
  private ctxs = new WeakMap<HTMLCanvasElement, CanvasRenderingContext2D | null>();
  /** Lines drawn, for tests and the benchmark. */
  lines = 0;
  frames = 0;

  // One look-up per canvas: an engine without 2D canvases answers null once.
  private context(c: HTMLCanvasElement | null): CanvasRenderingContext2D | null {
    if (!c) return null;
    if (!this.ctxs.has(c)) this.ctxs.set(c, c.getContext('2d'));
    return this.ctxs.get(c) ?? null;
  }

  take(frame: WfFrame): void {
    if (!frame || typeof frame.bins !== 'string') return;
    this.last = frame;
    const zoom = Number(frame.zoom);
    if (Number.isFinite(zoom) && zoom !== radio_store.getState().zoom) radio_store.setState({ zoom });
    const bytes = decode_bins(frame.bins);
    this.lastBytes = bytes;
    const floor = this.smoother.take(bytes);
    const row = this.spare.pop() ?? new Uint8ClampedArray(ROW_BYTES);
    paint_row(bytes, floor, row);
    this.pending.push(row);
    if (this.pending.length > WF_HEIGHT) this.spare.push(this.pending.shift()!);
    this.lines++;
    this.schedule();
  }

  private schedule(): void {
    if (this.raf || typeof requestAnimationFrame !== 'function') return;
    this.raf = requestAnimationFrame(() => {
      this.raf = 0;
      this.draw();
    });
  }

  /** Puts the waiting rows in and redraws the spectrum; also called directly by tests. */
  draw(): void {
    this.frames++;
    const rows = this.pending;
    this.pending = [];
    const ctx = this.context(this.wf);
    if (ctx && rows.length) {
      const k = rows.length;
      ctx.drawImage(this.wf!, 0, 0, WF_WIDTH, WF_HEIGHT - k, 0, k, WF_WIDTH, WF_HEIGHT - k);
      if (!this.block) this.block = ctx.createImageData(WF_WIDTH, WF_HEIGHT);
      // Newest row on top.
      for (let i = 0; i < k; i++) this.block.data.set(rows[k - 1 - i], i * ROW_BYTES);
      ctx.putImageData(this.block, 0, 0, 0, 0, WF_WIDTH, k);
    }
    this.spare.push(...rows);
    this.draw_spectrum();
  }

  draw_spectrum(): void {
    const ctx = this.context(this.spec);
    if (!ctx) return;
    const s = radio_store.getState();
    const frame = this.last ?? idle_frame(s);
    const w = WF_WIDTH;
    const h = SPEC_HEIGHT;
    ctx.clearRect(0, 0, w, h);
    if (this.last) {
      const floor = this.smoother.floor_in_use();
      const values = this.smoother.spectrum ?? Array.from(this.lastBytes, (b) => b - 255);
      const hs = spectrum_heights(values, floor, w);
      ctx.strokeStyle = '#8ec5ff';
      ctx.lineWidth = 1;
      ctx.beginPath();
      for (let x = 0; x < w; x++) {
        const y = h - hs[x] * h;
        if (x === 0) ctx.moveTo(x, y);
        else ctx.lineTo(x, y);
      }
      ctx.stroke();
    }
    const pb = effective_passband(s);
    const x1 = khz_to_x(s.freq + pb.lo / 1000, frame, w);
    const x2 = khz_to_x(s.freq + pb.hi / 1000, frame, w);
    ctx.fillStyle = 'rgba(233, 162, 59, 0.18)';
    ctx.fillRect(Math.min(x1, x2), 0, Math.abs(x2 - x1), h);
    const xd = khz_to_x(s.freq, frame, w);
    ctx.strokeStyle = '#e9a23b';
    ctx.beginPath();
    ctx.moveTo(xd + 0.5, 0);
    ctx.lineTo(xd + 0.5, h);
    ctx.stroke();
  }
}

export const waterfall = new WaterfallRenderer();

export function draw_waterfall_line(frame: WfFrame): void {
  waterfall.take(frame);
}

/** Tunes to where a click at fraction `r` of the picture lands. */
export function click_to_tune(r: number): void {
  const frame = waterfall.last;
  if (!frame) return;
  const s = radio_store.getState();
  tune_to(click_frequency(r, frame, waterfall.lastBytes, s.mode, s.afc));
}

const shown_frame = () => waterfall.last ?? idle_frame(radio_store.getState());

const same_labels = (a: { text: string; at: number }[], b: { text: string; at: number }[]) =>
  a.length === b.length && a.every((l, i) => l.text === b[i].text && l.at === b[i].at);

export function FrequencyScale() {
  const labels = useShownTick(500, () => scale_labels(shown_frame()), same_labels);
  return (
    <div className="wf-scale">
      {labels.map((l) => (
        <span key={l.text} style={{ left: `${l.at * 100}%` }}>{l.text}</span>
      ))}
    </div>
  );
}

/** Wheel over the picture: Shift changes the zoom, otherwise one step. */
export function wheel_tune(e: { deltaY: number; shiftKey: boolean; preventDefault(): void }): void {
  e.preventDefault();
  if (e.shiftKey) {
    const dir = e.deltaY < 0 ? 1 : -1;
    set_zoom(radio_store.getState().zoom + dir);
  } else {
    tune_steps(e.deltaY < 0 ? 1 : -1);
  }
}

export function WaterfallView({ onCanvases }: { onCanvases?: (spec: HTMLCanvasElement | null, wf: HTMLCanvasElement | null) => void }) {
  const specRef = useRef<HTMLCanvasElement>(null);
  const wfRef = useRef<HTMLCanvasElement>(null);
  const { t } = useTranslation();
  const zoom = useRadio((s) => s.zoom);
  const running = useApp((s) => Boolean(s.rxStatus?.running));
  useEffect(() => {
    waterfall.spec = specRef.current;
    waterfall.wf = wfRef.current;
    onCanvases?.(specRef.current, wfRef.current);
    waterfall.draw_spectrum();
    // Moving the dial or the passband redraws the marks without a new line.
    const off = radio_store.subscribe((s, p) => {
      if (s.freq !== p.freq || s.override !== p.override || s.mode !== p.mode || s.zoom !== p.zoom) waterfall.draw_spectrum();
    });
    return () => {
      off();
      if (waterfall.spec === specRef.current) waterfall.spec = null;
      if (waterfall.wf === wfRef.current) waterfall.wf = null;
    };
  }, [onCanvases]);
  const click = (e: React.MouseEvent<HTMLCanvasElement>) => {
    const rect = e.currentTarget.getBoundingClientRect();
    if (!(rect.width > 0)) return;
    click_to_tune((e.clientX - rect.left) / rect.width);
  };
  // React's wheel listener is passive; take the wheel ourselves to keep the page still.
  useEffect(() => {
    const els = [specRef.current, wfRef.current].filter(Boolean) as HTMLCanvasElement[];
    for (const el of els) el.addEventListener('wheel', wheel_tune, { passive: false });
    return () => els.forEach((el) => el.removeEventListener('wheel', wheel_tune));
  }, []);
  return (
    <div className="wf-block" data-zoom={zoom}>
      <canvas ref={specRef} className="spectrum" width={WF_WIDTH} height={SPEC_HEIGHT} onClick={click} />
      <FrequencyScale />
      <div className="wf-picture">
        <canvas ref={wfRef} className="waterfall" width={WF_WIDTH} height={WF_HEIGHT} onClick={click} />
        {!running && <div className="wf-idle">{t('sdr.notListening')}</div>}
      </div>
    </div>
  );
}
