import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { en } from '../i18n/en';
import { ru } from '../i18n/ru';
import {
  default_title, fft_in_place, frequency_text, minutes_seconds, move_handle, nearer_handle, picture_path,
  pointer_seconds, publish_dialog_open, publish_dialog_opened, publish_meta, receiver_label, recording_file_name,
  recording_peaks, recording_station, sha256_hex, spectrogram_levels, spectrogram_palette, spectrogram_pixels,
  trimmed_samples, used_rows, utc_time_text, wav_from_pcm, with_question, type PublishRecording,
} from './publish';

const tone = (hz: number, rate: number, n: number, amp = 10000) =>
  Int16Array.from({ length: n }, (_, i) => Math.round(amp * Math.sin((2 * Math.PI * hz * i) / rate)));

const record = (over: Partial<PublishRecording> = {}): PublishRecording => ({
  pcm: new Int16Array(0), rate: 12000, seconds: 10, startedAt: '2026-10-23T05:11:42.250Z', shot: null,
  freqKhz: 14074, mode: 'FT8', receiver: 'Twente, Enschede', station: recording_station(14074), question: false, ...over,
});

describe('digest and WAV', () => {
  it('sha256_hex matches node for empty, short and odd-length input', async () => {
    for (const bytes of [new Uint8Array(0), new TextEncoder().encode('abc'), new Uint8Array(randomBytes(100_003))]) {
      expect(await sha256_hex(bytes)).toBe(createHash('sha256').update(bytes).digest('hex'));
    }
  });

  it('wav_from_pcm writes a file soxi reads at its rate and length', () => {
    const dir = mkdtempSync(join(tmpdir(), 'publish-wav-'));
    try {
      const samples = tone(1000, 12000, 18000);
      const path = join(dir, 'a.wav');
      writeFileSync(path, wav_from_pcm(samples, 12000));
      const soxi = (flag: string) => execFileSync('soxi', [flag, path]).toString().trim();
      expect([soxi('-r'), soxi('-c'), soxi('-b'), soxi('-s'), soxi('-D')]).toEqual(['12000', '1', '16', '18000', '1.500000']);
      // The samples come back as written, sign included.
      const raw = execFileSync('sox', [path, '-t', 's16', '-']);
      expect(Array.from(new Int16Array(raw.buffer, raw.byteOffset, 4))).toEqual(Array.from(samples.subarray(0, 4)));
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('wav_from_pcm of no samples is the bare header', () => {
    const w = wav_from_pcm(new Int16Array(0), 8000);
    expect(w.length).toBe(44);
    expect(new DataView(w.buffer).getUint32(4, true)).toBe(36);
  });
});

describe('recording_peaks', () => {
  it('takes the loudest sample per slice, in hundredths', () => {
    const s = new Int16Array(800);
    s[0] = -32768;
    s[3] = 4031; // 0.123 → 0.12
    s[799] = 16384;
    const p = recording_peaks(s);
    expect(p).toHaveLength(400);
    expect([p[0], p[1], p[2], p[399]]).toEqual([1, 0.12, 0, 0.5]);
  });

  it('gives zeros past the end of a recording shorter than the outline', () => {
    const p = recording_peaks(Int16Array.from([100, -3277, 0]));
    expect(p.slice(0, 4)).toEqual([0, 0.1, 0, 0]);
    expect(p.every((v, i) => i < 3 || v === 0)).toBe(true);
  });

  it('leaves the remainder of an uneven split out of the last slice', () => {
    // 401 samples: slices of one; sample 400 belongs to none.
    const s = new Int16Array(401);
    s[400] = 32767;
    expect(Math.max(...recording_peaks(s))).toBe(0);
  });
});

describe('spectrogram', () => {
  it('fft_in_place agrees with a plain DFT', () => {
    const n = 16;
    const x = Array.from({ length: n }, (_, i) => Math.sin(i * 1.7) + (i % 3));
    const re = Float64Array.from(x);
    const im = new Float64Array(n);
    fft_in_place(re, im);
    for (let k = 0; k < n; k++) {
      let r = 0;
      let m = 0;
      for (let i = 0; i < n; i++) {
        r += x[i] * Math.cos((-2 * Math.PI * k * i) / n);
        m += x[i] * Math.sin((-2 * Math.PI * k * i) / n);
      }
      expect(re[k]).toBeCloseTo(r, 9);
      expect(im[k]).toBeCloseTo(m, 9);
    }
  });

  it('puts a 1 kHz tone in its bin in every column and colours it brightest', () => {
    const s = tone(1000, 12000, 24000);
    const levels = spectrogram_levels(s);
    expect(levels.length).toBe(1024 * 256);
    for (const c of [0, 511, 1023]) {
      const col = levels.subarray(c * 256, c * 256 + 256);
      const top = col.indexOf(Math.max(...col));
      expect(Math.abs(top - (1000 / 12000) * 512)).toBeLessThanOrEqual(1);
      expect(col[top] - col[200]).toBeGreaterThan(60);
    }
    const px = spectrogram_pixels(s);
    expect(px.length).toBe(1024 * 400 * 4);
    const at = (y: number, c: number) => Array.from(px.subarray((y * 1024 + c) * 4, (y * 1024 + c) * 4 + 4));
    // Bin 43 is drawn on the row 399 − 43·400/256 ≈ 332; high bins sit at the top.
    expect(at(332, 500)).toEqual([255, 255, 255, 255]);
    expect(Math.max(...at(20, 500).slice(0, 3))).toBeLessThan(40);
  });

  it('draws silence and a recording shorter than one window without failing', () => {
    const silent = spectrogram_pixels(new Int16Array(12000));
    expect(Array.from(silent.subarray(0, 4))).toEqual([11, 13, 18, 255]);
    expect(Array.from(silent.subarray(silent.length - 4))).toEqual([11, 13, 18, 255]);
    expect(spectrogram_pixels(tone(500, 12000, 100)).length).toBe(1024 * 400 * 4);
  });

  it('interpolates the palette between its stops', () => {
    const cases: [number, number[]][] = [
      [0, [11, 13, 18]], [0.35, [31, 58, 107]], [0.475, [132, 110, 83]], [0.85, [255, 210, 122]], [1, [255, 255, 255]],
    ];
    for (const [v, rgb] of cases) expect(spectrogram_palette(v), String(v)).toEqual(rgb);
  });

  it('used_rows finds the last drawn row, at least 48', () => {
    const w = 64;
    const h = 200;
    const pic = (drawnRow: number, x = 0) => {
      const d = new Uint8ClampedArray(w * h * 4).fill(15);
      if (drawnRow >= 0) d.fill(200, (drawnRow * w + x) * 4, (drawnRow * w + x) * 4 + 3);
      return d;
    };
    expect(used_rows(pic(-1), w, h)).toBe(48);
    expect(used_rows(pic(10), w, h)).toBe(48);
    expect(used_rows(pic(100), w, h)).toBe(108);
    expect(used_rows(pic(195), w, h)).toBe(200);
    // Only every 8th pixel is looked at.
    expect(used_rows(pic(100, 3), w, h)).toBe(48);
    expect(used_rows(pic(100, 16), w, h)).toBe(108);
  });
});

describe('trim handles', () => {
  it('keeps the span a second long and inside the recording', () => {
    const cases: [string, 'start' | 'end', number, [number, number], number, [number, number]][] = [
      ['start dragged past the end', 'start', 9, [0, 6], 10, [5, 6]],
      ['start dragged before 0', 'start', -3, [2, 6], 10, [0, 6]],
      ['end dragged before the start', 'end', 1, [3, 8], 10, [3, 4]],
      ['end dragged past the end', 'end', 12, [3, 8], 10, [3, 10]],
      ['recording under a second: start stays at 0', 'start', 0.3, [0, 0.4], 0.4, [0, 0.4]],
      ['recording under a second: end stays at its length', 'end', 0.1, [0, 0.4], 0.4, [0, 0.4]],
      ['end with the start near the end of a short recording', 'end', 0, [0.5, 1.2], 1.2, [0.5, 1.2]],
    ];
    for (const [what, handle, t, [start, end], seconds, want] of cases) {
      const got = move_handle(handle, t, { start, end }, seconds);
      expect([got.start, got.end], what).toEqual(want);
      expect(0 <= got.start && got.start < got.end && got.end <= seconds, what).toBe(true);
    }
  });

  it('maps pointer positions and picks the nearer handle', () => {
    expect(pointer_seconds(100 + 380, 100, 760, 20)).toBe(10);
    expect(pointer_seconds(50, 100, 760, 20)).toBe(0);
    expect(pointer_seconds(2000, 100, 760, 20)).toBe(20);
    expect(nearer_handle(5, { start: 2, end: 8 })).toBe('start');
    expect(nearer_handle(5.1, { start: 2, end: 8 })).toBe('end');
  });

  it('trimmed_samples takes whole samples from the start up to the end', () => {
    const pcm = Int16Array.from({ length: 100 }, (_, i) => i);
    expect(Array.from(trimmed_samples(pcm, 10, { start: 2.05, end: 3.99 }))).toEqual(Array.from({ length: 19 }, (_, i) => 20 + i));
    expect(trimmed_samples(pcm, 10, { start: 0, end: 10.5 }).length).toBe(100);
  });
});

describe('texts', () => {
  it('frequency and time read in both languages', () => {
    const cases: [number, string, string][] = [
      [14074, '14074 kHz', '14074 кГц'], [7878.1, '7878.1 kHz', '7878,1 кГц'], [77.55, '77.5 kHz', '77,5 кГц'],
      [29999.9, '29999.9 kHz', '29999,9 кГц'], [30000, '30.000 MHz', '30,000 МГц'], [145800, '145.800 MHz', '145,800 МГц'],
    ];
    for (const [khz, e, r] of cases) expect([frequency_text(khz, 'en'), frequency_text(khz, 'ru-RU')]).toEqual([e, r]);
    expect(utc_time_text('2026-01-02T03:04:59Z', 'en')).toBe('2026-01-02 03:04');
    expect(utc_time_text('2026-01-02T03:04:59+05:00', 'ru')).toBe('01.01.2026 22:04');
    expect([minutes_seconds(0), minutes_seconds(65.9), minutes_seconds(300)]).toEqual(['0:00', '1:05', '5:00']);
  });

  it('default title names the station in the dialog language, or asks', () => {
    expect(default_title(record(), 'en', en.share.titleQ)).toBe('FT8 20 m (14.074), 14074 kHz FT8, 2026-10-23 05:11 UTC');
    expect(default_title(record(), 'ru', ru.share.titleQ)).toBe('FT8 20 м (14,074), 14074 кГц FT8, 23.10.2026 05:11 UTC');
    expect(default_title(record({ question: true }), 'ru', ru.share.titleQ)).toBe('Что это за сигнал? 14074 кГц FT8, 23.10.2026 05:11 UTC');
    const far = record({ freqKhz: 14062.5, mode: 'USB', station: recording_station(14062.5) });
    expect(default_title(far, 'en', en.share.titleQ)).toBe('14062.5 kHz USB, 2026-10-23 05:11 UTC');
  });

  it('the question box adds and removes its prefix only', () => {
    const q = en.share.titleQ;
    const title = 'Odd beeps near 7 MHz';
    const on = with_question(title, true, q);
    expect(on).toBe('What is this signal? Odd beeps near 7 MHz');
    expect(with_question(on, true, q)).toBe(on);
    expect(with_question(on, false, q)).toBe(title);
    // Edited so that it no longer begins with the prefix: kept as typed.
    expect(with_question('What is it? Odd beeps', false, q)).toBe('What is it? Odd beeps');
  });

  it('receiver label by source', () => {
    const base = { rigName: '', info: null, airText: 'Online band', myRigText: 'My radio' };
    const info = (name: string, loc: string) => ({ host: 'kiwi.example.org', name, loc });
    const cases: [string, Partial<Parameters<typeof receiver_label>[0]>, string][] = [
      ['air:', {}, 'Online band'],
      ['rig:', { rigName: 'IC-7300' }, 'IC-7300'],
      ['sdr:', {}, 'My radio'],
      ['kiwi.example.org:8073', { info: info('Twente', 'Enschede') }, 'Twente, Enschede'],
      ['kiwi.example.org:8073', { info: info('Twente WebSDR, Enschede NL', 'Enschede') }, 'Twente WebSDR, Enschede NL'],
      ['kiwi.example.org', { info: info('Twente', '') }, 'Twente'],
      ['HTTPS://Kiwi.Example.org:8073/some/path', { info: info('', '') }, 'kiwi.example.org:8073'],
      // Information of another receiver is not used.
      ['other.example.net:8073', { info: info('Twente', 'Enschede') }, 'other.example.net:8073'],
    ];
    for (const [source, over, want] of cases) expect(receiver_label({ ...base, source, ...over }), source).toBe(want);
  });
});

describe('the station and the description sent', () => {
  it('14074 kHz is the decoders entry; 2.5 kHz from everything is none', () => {
    expect(recording_station(14074)?.nameEn).toBe('FT8 20 m (14.074)');
    expect(recording_station(14076)?.nameEn).toBe('FT8 20 m (14.074)');
    expect(recording_station(14062.5)).toBeNull();
  });

  it('publish_meta holds the fields in order, the trim start in the time and a whole duration', () => {
    const rec = record();
    const peaks = Array.from({ length: 400 }, (_, i) => (i % 10) / 10);
    const form = { title: '  FT8 at dawn ', description: ' busy band\n', question: false, trim: { start: 2.5, end: 8.7 } };
    const meta = JSON.parse(publish_meta(rec, form, 'ab'.repeat(32), peaks, 'ru-RU'));
    expect(Object.keys(meta)).toEqual([
      'title', 'description', 'freq_khz', 'mode', 'started_at', 'duration_s', 'receiver', 'station', 'station_ru',
      'question', 'sha256', 'peaks', 'lang',
    ]);
    expect(meta).toMatchObject({
      title: 'FT8 at dawn', description: 'busy band', freq_khz: 14074, mode: 'FT8', started_at: '2026-10-23T05:11:44.750Z',
      duration_s: 6, receiver: 'Twente, Enschede', station: 'FT8 20 m (14.074)', station_ru: 'FT8 20 м (14,074)',
      question: false, lang: 'ru',
    });
    expect(meta.peaks).toEqual(peaks);
    const none = JSON.parse(publish_meta(record({ station: null }), { ...form, question: true }, '', [], 'de'));
    expect([none.station, none.station_ru, none.question, none.lang]).toEqual(['', '', true, 'en']);
  });

  it('file names of a saved copy and its picture', () => {
    expect(recording_file_name(record())).toBe('kestrelon_14.074MHz_FT8_2026-10-23-05-11UTC.mp3');
    expect(picture_path('/home/me/a.MP3')).toBe('/home/me/a.png');
    expect(picture_path('/home/me/a.mp3.txt')).toBe('/home/me/a.mp3.txt.png');
  });

  it('counts open dialogs; closing twice counts once', () => {
    expect(publish_dialog_open()).toBe(false);
    const a = publish_dialog_opened();
    const b = publish_dialog_opened();
    a();
    a();
    expect(publish_dialog_open()).toBe(true);
    b();
    expect(publish_dialog_open()).toBe(false);
  });
});
