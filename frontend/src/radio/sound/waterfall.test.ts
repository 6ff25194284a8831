import { readFileSync } from 'node:fs';
import { runInNewContext } from 'node:vm';
import { describe, expect, it } from 'vitest';
import { change_language } from '../../i18n';
import { decode_pcm16, schedule_block } from './playback';
import {
  click_frequency, floor_estimate, LineSmoother, nice_step, paint_row, scale_labels, smeter_angle, smeter_position,
  smeter_reading, spectrum_heights, waterfall_palette,
} from './waterfall';

const line = (n: number, f: (i: number) => number) => Uint8Array.from({ length: n }, (_, i) => f(i));

describe('noise floor and smoothing', () => {
  it('takes the value under which a fifth of the levelled bins lie', () => {
    // 80 bins at -100 dB, 20 at -40 dB, 50 without level.
    const l = line(150, (i) => (i < 50 ? 0 : i < 130 ? 155 : 215));
    expect(floor_estimate(l)).toBe(-100);
    expect(floor_estimate(line(10, () => 0))).toBeNull();
  });

  it('keeps the floor over a line without data, so the next lines do not go black', () => {
    const s = new LineSmoother();
    const normal = line(512, (i) => (i % 10 === 0 ? 200 : 145));
    expect(s.take(normal)).toBe(-110);
    expect(s.take(line(512, () => 0))).toBe(-110);
    // A louder floor is followed 10 % of the way.
    expect(s.take(line(512, () => 155))).toBeCloseTo(-109, 6);
  });

  it('restarts the spectrum smoothing when the number of bins changes', () => {
    const s = new LineSmoother();
    s.take(line(4, () => 155));
    s.take(line(4, () => 255));
    expect(Array.from(s.spectrum!)).toEqual([-85, -85, -85, -85]);
    s.take(line(2, () => 200));
    expect(Array.from(s.spectrum!)).toEqual([-55, -55]);
  });

  it('paints 512 bins two pixels each over 36 dB above the black level', () => {
    const row = new Uint8ClampedArray(1024 * 4);
    const bins = line(512, (i) => (i === 3 ? 255 : 0));
    paint_row(bins, -40, row);
    const px = (x: number) => Array.from(row.slice(x * 4, x * 4 + 4));
    expect(px(6)).toEqual([255, 255, 255, 255]);
    expect(px(7)).toEqual([255, 255, 255, 255]);
    expect(px(5)).toEqual([8, 12, 40, 255]);
    expect(px(8)).toEqual([8, 12, 40, 255]);
  });

  it('shows 42 dB of spectrum from 3 dB under the floor, averaged over ±2 bins', () => {
    const h = spectrum_heights([-100, -100, -100, -100, -100, -16], -97, 6);
    expect(h[0]).toBeCloseTo(0, 6);
    // The last pixel averages bins 3 to 5: (-100 - 100 - 16) / 3 = -72 dB, 28 dB over the bottom.
    expect(h[5]).toBeCloseTo(28 / 42, 6);
    expect(spectrum_heights([0], -97, 1)[0]).toBe(1);
  });
});

describe('palette, scale and meter', () => {
  it.each([
    [0, [8, 12, 40]], [0.25, [20, 50, 160]], [0.5, [40, 170, 220]], [0.75, [240, 220, 60]], [1, [255, 255, 255]],
    [0.125, [14, 31, 100]], [-1, [8, 12, 40]], [2, [255, 255, 255]],
  ])('palette(%s)', (x, rgb) => expect(waterfall_palette(x)).toEqual(rgb));

  it.each([[1.2, 1], [1.6, 2], [3.4, 2], [4, 5], [8, 10], [0.03, 0.02], [1400, 1000], [1500, 2000], [0.6, 0.5]])('nice_step(%s) = %s', (x, s) =>
    expect(nice_step(x)).toBeCloseTo(s, 9));

  it('labels the scale in MHz with the digits of the step', () => {
    const labels = scale_labels({ cf_khz: 14074, span_khz: 12 });
    expect(labels.map((l) => l.text)).toEqual(['14.068', '14.070', '14.072', '14.074', '14.076', '14.078']);
    expect(labels[0].at).toBeCloseTo(0, 9);
    expect(scale_labels({ cf_khz: 500, span_khz: 400 }).map((l) => l.text)).toEqual(['300', '350', '400', '450', '500', '550', '600', '650']);
    expect(scale_labels({ cf_khz: 15000, span_khz: 30000 }).map((l) => l.text).slice(0, 3)).toEqual(['0', '5.0', '10.0']);
    expect(scale_labels(null)).toEqual([]);
  });

  it('places levels on the S-meter', () => {
    expect(smeter_position(-121)).toBe(0);
    expect(smeter_position(-73)).toBeCloseTo(0.6, 9);
    expect(smeter_position(-13)).toBe(1);
    expect(smeter_position(-200)).toBeCloseTo(-0.075, 9);
    expect(smeter_angle(-13)).toBe(52);
    change_language('en');
    expect([smeter_reading(-121), smeter_reading(-97.4), smeter_reading(-73), smeter_reading(-52.6)])
      .toEqual(['S1 · -121 dBm', 'S5 · -97 dBm', 'S9 · -73 dBm', 'S9+20 · -53 dBm']);
    change_language('ru');
    expect(smeter_reading(-52.6)).toBe('S9+20 · -53 дБм');
  });
});

describe('click to tune', () => {
  const frame = { bins: '', zoom: 9, cf_khz: 14074, span_khz: 12 };
  const flat = line(1200, () => 100);
  it('tunes the spot, or the band FT8 dial in FT8', () => {
    expect(click_frequency(0.5, frame, flat, 'USB', false)).toBeCloseTo(14074, 9);
    expect(click_frequency(0.05, frame, flat, 'FT8', false)).toBe(14074);
    expect(click_frequency(0.5, { ...frame, cf_khz: 7100 }, flat, 'FT8', false)).toBe(7074);
    expect(click_frequency(0.5, { ...frame, cf_khz: 118000 }, flat, 'FT8', false)).toBe(14074);
  });

  it('snaps to the edge of the signal near the click in USB and LSB with AFC', () => {
    // 10 Hz bins; a signal from bin 650 to bin 679 (14074.5 to 14074.8 kHz).
    const sig = line(1200, (i) => (i >= 650 && i < 680 ? 160 : 100));
    expect(click_frequency(0.5, frame, sig, 'USB', true)).toBeCloseTo(14074.5 - 0.15, 6);
    expect(click_frequency(0.5, frame, sig, 'LSB', true)).toBeCloseTo(14074.8 + 0.15, 6);
    expect(click_frequency(0.5, frame, sig, 'CW', true)).toBeCloseTo(14074, 6);
  });
});

describe('page audio', () => {
  it('schedules after a silence 0.4 s ahead, keeps a steady queue, drops back after a pile-up', () => {
    const a = schedule_block(0, 5, 0.4);
    expect([a.start, a.next]).toEqual([5.4, expect.closeTo(5.8, 9)]);
    expect(schedule_block(5.8, 5.5, 0.4).start).toBe(5.8);
    expect(schedule_block(9, 5.5, 0.4).start).toBeCloseTo(5.9, 9);
    expect(schedule_block(5.51, 5.5, 0.4).start).toBeCloseTo(5.9, 9);
  });

  it('reads little-endian 16-bit samples and ignores an odd byte', () => {
    const pcm = Buffer.from([0x00, 0x80, 0xff, 0x7f, 0x00, 0x40, 0x01]).toString('base64');
    expect(Array.from(decode_pcm16(pcm))).toEqual([-1, 32767 / 32768, 0.5]);
    expect(decode_pcm16('').length).toBe(0);
  });

  // The worklet file as the page loads it, run against a stand-in for the audio thread.
  function worklet(rate: number) {
    const src = readFileSync(new URL('../../../public/rx-worklet.js', import.meta.url), 'utf8');
    const registered: Record<string, any> = {};
    class AudioWorkletProcessor {
      port = { onmessage: null as any, sent: [] as any[], postMessage(m: any) { this.sent.push(m); } };
    }
    runInNewContext(src, {
      AudioWorkletProcessor, sampleRate: rate, Math, Float32Array,
      registerProcessor: (name: string, cls: any) => { registered[name] = cls; },
    });
    return new registered['rx-player']();
  }

  it('puts a block after a silence 0.4 s ahead and converts its rate', () => {
    const p = worklet(48000);
    p.take({ rate: 12000, samples: new Float32Array(4800) });
    // 0.4 s of lead, then the block at four times its rate, less the converter's delay.
    expect(p.lead()).toBeGreaterThan(0.4 + 0.4 - 0.01);
    expect(p.lead()).toBeLessThan(0.4 + 0.4 + 0.001);
  });

  it('drops back to 0.4 s ahead when more than 2 s piled up, and counts a run dry', () => {
    const p = worklet(12000);
    for (let i = 0; i < 30; i++) p.take({ rate: 12000, samples: new Float32Array(1200) });
    expect(p.lead()).toBeLessThan(2.2);
    const out = [new Float32Array(128)];
    while (p.lead() > 0) p.process([], [out]);
    expect(p.underruns).toBe(1);
    expect(p.port.sent.at(-1)).toEqual({ underruns: 1 });
  });

  it('passes a 1 kHz tone through the rate converter', () => {
    const p = worklet(48000);
    const tone = Float32Array.from({ length: 12000 }, (_, i) => Math.sin((2 * Math.PI * 1000 * i) / 12000));
    p.take({ rate: 12000, samples: tone });
    const out: number[] = [];
    const buf = [new Float32Array(128)];
    while (p.lead() > 0) {
      p.process([], [buf]);
      out.push(...buf[0]);
    }
    // Past the lead of silence: a clean tone of unit amplitude at 48 samples per cycle.
    const body = out.slice(19200 + 4000, 19200 + 40000);
    const peak = Math.max(...body.map(Math.abs));
    expect(peak).toBeGreaterThan(0.97);
    expect(peak).toBeLessThan(1.03);
    let crossings = 0;
    for (let i = 1; i < body.length; i++) if (body[i - 1] < 0 && body[i] >= 0) crossings++;
    expect(crossings).toBeGreaterThanOrEqual(749);
    expect(crossings).toBeLessThanOrEqual(751);
  });
});

