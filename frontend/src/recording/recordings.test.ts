import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeEach, describe, expect, it, vi } from 'vitest';

// A core with its files in memory: what the page writes, reads, renames and removes.
const core = vi.hoisted(() => {
  const c = {
    files: new Map<string, string>(),
    calls: [] as { name: string; args: any }[],
    fail: {} as Record<string, unknown>,
    answers: {} as Record<string, (args: any) => unknown>,
    handlers: new Map<string, (e: { payload: unknown }) => void>(),
    savePath: '/home/op/Desktop/out' as string | null,
    invoke(name: string, args: any = {}) {
      c.calls.push({ name, args });
      if (name in c.fail) return Promise.reject(c.fail[name]);
      const a = c.answers[name];
      if (!a) return Promise.resolve(null);
      try {
        return Promise.resolve(a(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
  return c;
});

vi.mock('../core_bridge', async (orig) => ({
  ...(await orig<typeof import('../core_bridge')>()),
  invoke_command: (name: string, args?: unknown) => core.invoke(name, args),
  listen_event: (name: string, h: (e: { payload: unknown }) => void) => {
    core.handlers.set(name, h);
    return Promise.resolve(() => {});
  },
  save_file_dialog: (options: unknown) => core.invoke('dialog_save', options).then(() => core.savePath),
  temp_dir: () => Promise.resolve('/run/user/1000/kestrelon'),
  join_path: (...p: string[]) => Promise.resolve(p.join('/')),
  desktop_path: (name: string) => Promise.resolve(`/home/op/Desktop/${name}`),
}));

import { bytes_to_base64 } from '../core_bridge';
import { change_language } from '../i18n';
import { app_store } from '../store';
import { MP3_RATES, mp3_rate, resample_linear } from './mp3';
import { wav_from_pcm } from './publish';
import * as rec from './recordings';

// A WAV file as the core writes it.
const wav = wav_from_pcm;

function tone(rate: number, seconds: number, hz = 1000, amp = 10000): Int16Array {
  const s = new Int16Array(Math.round(rate * seconds));
  for (let i = 0; i < s.length; i++) s[i] = Math.round(amp * Math.sin((2 * Math.PI * hz * i) / rate));
  return s;
}

// The playback recording of the fake core hands back this WAV at its stop.
function recorded(bytes: Uint8Array, seconds = 3) {
  core.answers.audio_rec_stop = ({ path }) => {
    core.files.set(path, bytes_to_base64(bytes));
    return seconds;
  };
}

const toasts: string[] = [];
const named = (n: string) => core.calls.filter((c) => c.name === n);

beforeEach(() => {
  rec.reset_recordings_for_test();
  core.files.clear();
  core.calls = [];
  core.fail = {};
  core.savePath = '/home/op/Desktop/out';
  core.answers = {
    read_file_b64: ({ path }) => {
      const f = core.files.get(path);
      if (f === undefined) throw `${path}: no such file`;
      return f;
    },
    remove_files: ({ paths }) => paths.forEach((p: string) => core.files.delete(p)),
    save_bytes: ({ path, dataB64 }) => core.files.set(path, dataB64),
    rename_file: ({ from, to }) => {
      if (!core.files.has(from)) throw `${from}: no such file`;
      core.files.set(to, core.files.get(from)!);
      core.files.delete(from);
    },
    screen_record_start: ({ path }) => core.files.set(path, 'video'),
    mic_record_start: ({ path }) => core.files.set(path, 'mic'),
    mux_av: ({ out }) => core.files.set(out, 'muxed'),
  };
  toasts.length = 0;
  change_language('en');
  app_store.setState({
    rxStatus: { running: true, freq_khz: 14074, mode: 'usb' },
    settings: {},
    showToast: (text: string) => void toasts.push(text),
    saveSettings: async () => {},
  });
});

describe('MP3 of a recording', () => {
  const dir = mkdtempSync(join(tmpdir(), 'mp3-'));
  afterAll(() => rmSync(dir, { recursive: true, force: true }));

  // Decoded by ffmpeg: frequency from zero crossings, level as RMS, both
  // over the first and the last half second (lamejs alone writes silence
  // after the first frames at a rate of its own choosing).
  it.each([12000, 12001, 20250, 44100])('a 1 kHz tone at %i Hz keeps its frequency and level', async (rate) => {
    const seconds = 2;
    const mp3 = await rec.encode_mp3(tone(rate, seconds), rate);
    const file = join(dir, `t${rate}.mp3`);
    writeFileSync(file, mp3);
    const probe = execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'stream=sample_rate,bit_rate', '-of', 'json', file]);
    const stream = JSON.parse(String(probe)).streams[0];
    expect(Number(stream.sample_rate)).toBe(mp3_rate(rate));
    expect(Number(stream.bit_rate)).toBe(64000);
    const raw = execFileSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 's16le', '-ac', '1', '-']);
    const pcm = new Int16Array(raw.buffer, raw.byteOffset, Math.floor(raw.length / 2));
    const out = Number(stream.sample_rate);
    expect(pcm.length / out).toBeGreaterThan(seconds - 0.05);
    const ref = 10000 / Math.SQRT2;
    for (const from of [0.25, seconds - 0.75]) {
      const part = pcm.subarray(Math.round(from * out), Math.round((from + 0.5) * out));
      let crossings = 0;
      let sum = 0;
      for (let i = 1; i < part.length; i++) {
        if (part[i - 1] < 0 !== part[i] < 0) crossings++;
        sum += part[i] * part[i];
      }
      expect(crossings / 2 / 0.5, `${rate} Hz from ${from} s`).toBeCloseTo(1000, -1);
      const db = 20 * Math.log10(Math.sqrt(sum / part.length) / ref);
      expect(Math.abs(db), `${rate} Hz from ${from} s: ${db.toFixed(1)} dB`).toBeLessThan(3);
    }
  });

  it('takes the nearest of the nine MP3 rates and resamples to it', () => {
    expect(MP3_RATES).toHaveLength(9);
    const cases: [number, number][] = [[12001, 12000], [12001.25, 12000], [20250, 22050], [44100, 44100], [96000, 48000], [4000, 8000], [14000, 12000]];
    for (const [from, to] of cases) expect(mp3_rate(from), String(from)).toBe(to);
    const up = resample_linear(Int16Array.from([0, 100, 200]), 2, 4);
    expect([...up]).toEqual([0, 50, 100, 150, 200, 200]);
    expect(resample_linear(tone(20250, 1), 20250, 22050)).toHaveLength(22050);
  });

  it('fails on a rate it cannot make sense of', async () => {
    await expect(rec.encode_mp3(new Int16Array(10), 0)).rejects.toThrow(/rate/);
  });
});

describe('file names', () => {
  const at = new Date(Date.UTC(2026, 9, 23, 5, 11, 42));
  it.each([
    ['Record with a status', () => rec.record_name({ freq_khz: 14074, mode: 'usb' }, 'mp3', at), 'kestrelon_14.074MHz_usb_2026-10-23-05-11UTC.mp3'],
    ['Record without a status: two underscores', () => rec.record_name(null, 'wav', at), 'kestrelon___2026-10-23-05-11UTC.wav'],
    ['Video', () => rec.video_name({ freq_khz: 7100.5, mode: 'lsb' }, false, at), 'kestrelon_video_7.101MHz_lsb_2026-10-23-05-11UTC.mp4'],
    ['Video on a Mac', () => rec.video_name({ freq_khz: 7100, mode: 'lsb' }, true, at), 'kestrelon_video_7.100MHz_lsb_2026-10-23-05-11UTC.mov'],
    ['Snapshot', () => rec.snapshot_name({ freq_khz: 145800, mode: 'fm' }, at), 'waterfall_145.800MHz_2026-10-23-05-11UTC.png'],
    ['Snapshot without a status', () => rec.snapshot_name(null, at), 'waterfall_2026-10-23-05-11UTC.png'],
    ['receiver track', () => rec.audio_track_path('/t/kestrelon_rec_1.SCREEN.MOV'), '/t/kestrelon_rec_1.audio.wav'],
  ])('%s', (_, make, want) => expect(make()).toBe(want));
});

describe('the playback recording', () => {
  it('stops once, reads the rate from the header and removes its read-back file', async () => {
    recorded(wav(tone(12000, 0.5), 12000), 0.5);
    await rec.start_audio_recording('share');
    expect([rec.audio_recording_active(), rec.audio_recording_kind()]).toEqual([true, 'share']);
    const [first, second] = await Promise.all([rec.stop_audio_recording(), rec.stop_audio_recording()]);
    expect(second).toBeNull();
    expect(first).toMatchObject({ rate: 12000, seconds: 0.5 });
    expect(first!.bytes).toHaveLength(44 + 12000);
    expect(rec.audio_recording_kind()).toBe('share'); // kept after the stop
    const path = named('audio_rec_stop')[0].args.path as string;
    expect(path).toMatch(/^\/run\/user\/1000\/kestrelon\/kestrelon_rec_\d+\.wav$/);
    await vi.waitFor(() => expect(core.files.size).toBe(0));
  });

  it('answers nothing for a header without samples, a failed command or a failed start', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    recorded(wav(new Int16Array(0), 12000));
    await rec.start_audio_recording();
    expect(await rec.stop_audio_recording()).toBeNull();
    core.fail.audio_rec_stop = 'not recording';
    core.fail.audio_rec_start = 'no receiver';
    await rec.start_audio_recording();
    expect(rec.audio_recording_active()).toBe(true);
    expect(await rec.take_recording_pcm()).toBeNull();
    expect(err).toHaveBeenCalledWith('rec stop', 'not recording');
    err.mockRestore();
  });

  it('hands publishing the samples as a view on the WAV bytes, with the start time', async () => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(Date.UTC(2026, 0, 2, 3, 4, 5));
    await rec.start_audio_recording('share');
    vi.setSystemTime(Date.UTC(2026, 0, 2, 3, 4, 9));
    expect(rec.audio_recording_seconds()).toBe(4);
    vi.useRealTimers();
    recorded(wav(Int16Array.from([1, -2, 3]), 8000), 4);
    const pcm = await rec.take_recording_pcm();
    expect(pcm!.startedAt).toBe('2026-01-02T03:04:05.000Z');
    expect([...pcm!.pcm]).toEqual([1, -2, 3]);
    expect(pcm!.pcm.byteOffset).toBe(44);
    expect(rec.audio_recording_seconds()).toBe(0);
  });

  it('decodes standard Base64', () => {
    const bytes = Uint8Array.from({ length: 300 }, (_, i) => (i * 7) & 255);
    expect(rec.base64_to_bytes(Buffer.from(bytes).toString('base64'))).toEqual(bytes);
    expect(rec.base64_to_bytes('')).toHaveLength(0);
  });
});

describe('the Record button', () => {
  it('saves an MP3 under the offered name', async () => {
    await rec.record_press();
    recorded(wav(tone(12000, 1), 12000), 1.4);
    await rec.record_press();
    const dialog = named('dialog_save')[0].args;
    expect(dialog.defaultPath).toMatch(/^\/home\/op\/Desktop\/kestrelon_14\.074MHz_usb_.*UTC\.mp3$/);
    expect(dialog.filters).toEqual([{ name: 'MP3', extensions: ['mp3'] }]);
    const saved = rec.base64_to_bytes(core.files.get('/home/op/Desktop/out')!);
    // An MPEG audio frame starts with eleven set bits.
    expect([saved[0], saved[1] & 0xe0]).toEqual([0xff, 0xe0]);
    expect(toasts).toEqual(['Recorded 1 s']);
  });

  it('refuses while publishing records, and says so when nothing arrived', async () => {
    await rec.start_audio_recording('share');
    await rec.record_press();
    expect(toasts).toEqual(['Another recording is running']);
    expect([rec.audio_recording_active(), rec.audio_recording_kind()]).toEqual([true, 'share']);
    expect(named('audio_rec_stop')).toHaveLength(0);
    rec.reset_recordings_for_test();
    recorded(wav(new Int16Array(0), 12000));
    await rec.record_press();
    await rec.record_press();
    expect(toasts.at(-1)).toBe('Nothing recorded: no audio arrived');
    expect(named('dialog_save')).toHaveLength(0);
  });

  it('saves the WAV when the encoder fails, and nothing when the dialog is cancelled', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    const broken = wav(tone(8000, 0.2), 8000);
    new DataView(broken.buffer).setUint32(24, 0, true);
    await rec.record_press();
    recorded(broken);
    await rec.record_press();
    expect(err.mock.calls[0][0]).toBe('mp3 encode failed');
    expect(toasts[0]).toBe('MP3 encoder failed, saving WAV instead');
    expect(named('dialog_save')[0].args.filters).toEqual([{ name: 'WAV', extensions: ['wav'] }]);
    expect(core.files.get('/home/op/Desktop/out')).toBe(bytes_to_base64(broken));
    core.savePath = null;
    core.files.clear();
    await rec.record_press();
    await rec.record_press();
    expect(core.files.size).toBe(0);
    expect(toasts).toHaveLength(3); // the second encoder failure; nothing for the cancel
    err.mockRestore();
  });
});

describe('the window video', () => {
  const RX_TRACK = wav(tone(12000, 0.5), 12000);
  const started = () => named('screen_record_start')[0]?.args.path as string;

  it('without microphone and receiver moves the bare video to the chosen path', async () => {
    expect(await rec.start_video_recording('', 4, 'none', false)).toBe(true);
    expect(rec.video_recording_active()).toBe(true);
    expect(started()).toMatch(/^\/run\/user\/1000\/kestrelon\/kestrelon_rec_\d+\.screen\.mov$/);
    expect(toasts).toEqual(['Window recording started. Stop with the Video button']);
    await rec.stop_video_recording();
    expect(rec.video_recording_active()).toBe(false);
    expect(named('mux_av')).toHaveLength(0);
    expect(named('rename_file')[0].args).toEqual({ from: started(), to: '/home/op/Desktop/out' });
    expect(toasts.at(-1)).toMatch(/^Video of \d+ s saved$/);
    expect([...core.files.keys()]).toEqual(['/home/op/Desktop/out']);
  });

  it('tries both tracks, then the first, then the second; a receiver track of 1000 bytes or less is left out', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    recorded(RX_TRACK);
    core.answers.mux_av = ({ audios, out }) => {
      if (audios.some((a: string) => a.endsWith('.mic.caf'))) throw 'mux failed: bad mic';
      core.files.set(out, 'muxed');
    };
    await rec.start_video_recording('hw:1', 6.5, 'radio', true);
    expect(named('mic_record_start')[0].args).toMatchObject({ device: 'hw:1', gain: 6.5, fx: 'radio' });
    expect(rec.audio_recording_active()).toBe(true);
    await rec.stop_video_recording();
    const tries = named('mux_av').map((c) => c.args.audios.map((a: string) => a.slice(a.lastIndexOf('.'))));
    expect(tries).toEqual([['.caf', '.wav'], ['.caf'], ['.wav']]);
    expect(toasts.at(-1)).toMatch(/^Video saved \(\d+ s\), but one of the audio tracks could not be added$/);
    expect([...core.files.keys()]).toEqual(['/home/op/Desktop/out']);
    expect(rec.audio_recording_active()).toBe(false);

    core.calls = [];
    recorded(wav(new Int16Array(400), 12000)); // 844 bytes
    await rec.start_video_recording('', 4, 'none', true);
    await rec.stop_video_recording();
    expect(named('save_bytes')).toHaveLength(0);
    expect(named('mux_av')).toHaveLength(0);
    expect(named('rename_file')).toHaveLength(1);
    err.mockRestore();
  });

  it('keeps the bare video when every try fails, and removes everything on cancel', async () => {
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    recorded(RX_TRACK);
    core.fail.mux_av = 'mux failed: unknown error';
    await rec.start_video_recording('hw:1', 4, 'none', true);
    await rec.stop_video_recording();
    expect(named('mux_av')).toHaveLength(3);
    expect(toasts.at(-1)).toMatch(/^Video saved \(\d+ s\), but the audio could not be added$/);
    expect([...core.files.keys()]).toEqual(['/home/op/Desktop/out']);

    core.files.clear();
    core.savePath = null;
    await rec.start_video_recording('hw:1', 4, 'none', true);
    await rec.stop_video_recording();
    expect(toasts.at(-1)).toBe('Recording discarded, nothing saved');
    expect(core.files.size).toBe(0);
    err.mockRestore();
  });

  it('stops the microphone and the receiver track and removes the files when the screen recorder fails', async () => {
    recorded(RX_TRACK);
    await rec.start_video_recording('hw:1', 4, 'none', true);
    core.fail.screen_record_stop = 'recorder wrote no file (permission denied?)';
    await rec.stop_video_recording();
    expect(named('mic_record_stop')).toHaveLength(1);
    expect(named('audio_rec_stop')).toHaveLength(1);
    expect(rec.audio_recording_active()).toBe(false);
    expect(toasts.at(-1)).toBe('recorder wrote no file (permission denied?)');
    await vi.waitFor(() => expect(core.files.size).toBe(0));
    // The next video starts cleanly.
    expect(await rec.start_video_recording('hw:1', 4, 'none', true)).toBe(true);
  });

  it('starts nothing else when the screen recorder cannot start; goes on without a failed microphone', async () => {
    // Serve mode has no window: the core's refusal reaches the user in the page's language.
    core.fail.screen_record_start = 'screen recording needs the program\'s window (it is not open in serve mode)';
    change_language('ru');
    expect(await rec.start_video_recording('hw:1', 4, 'none', true)).toBe(false);
    expect(toasts.at(-1)).toBe('Для записи экрана нужно окно программы, а в режиме сервера его нет');
    change_language('en');
    expect(rec.video_recording_active()).toBe(false);
    expect(named('mic_record_start')).toHaveLength(0);
    expect(rec.audio_recording_active()).toBe(false);
    delete core.fail.screen_record_start;
    core.fail.mic_record_start = 'microphone already recording';
    expect(await rec.start_video_recording('hw:1', 4, 'none', false)).toBe(true);
    expect(toasts.at(-1)).toBe('Window recording started. Stop with the Video button');
    expect(toasts).toContain('microphone already recording');
    await rec.stop_video_recording();
    expect(named('mic_record_stop')).toHaveLength(0);
  });

  it('"rec:error" removes everything of a running video, and does nothing after a stop', async () => {
    rec.listen_recordings();
    const fire = (text: string) => core.handlers.get('rec:error')!({ payload: text });
    recorded(RX_TRACK);
    const ended = vi.fn();
    rec.on_video_ended(ended);
    await rec.start_video_recording('hw:1', 4, 'none', true);
    fire('x11grab: display lost');
    await vi.waitFor(() => expect(toasts.at(-1)).toBe('Video recording stopped: x11grab: display lost'));
    expect(ended).toHaveBeenCalledTimes(1);
    expect(rec.video_recording_active()).toBe(false);
    expect(rec.audio_recording_active()).toBe(false);
    expect(named('mic_record_stop')).toHaveLength(1);
    expect(core.files.size).toBe(0);

    await rec.start_video_recording('', 4, 'none', false);
    await rec.stop_video_recording();
    const before = toasts.length;
    fire('late');
    await new Promise((r) => setTimeout(r, 10));
    expect(toasts).toHaveLength(before);
    expect(ended).toHaveBeenCalledTimes(1);
  });

  it('opens the dialog with the saved microphone, gain and processing', async () => {
    core.answers.mic_devices = () => [{ id: 'hw:1', name: 'USB' }, { id: 'hw:2', name: 'Built-in' }];
    app_store.setState({ settings: { rec_mic: 'hw:2', rec_mic_gain: '7.5', rec_mic_fx: 'announcer' } });
    expect(await rec.load_mic_choice()).toMatchObject({ selected: 'hw:2', gain: 7.5, fx: 'announcer' });
    app_store.setState({ settings: { rec_mic: 'gone', rec_mic_gain: 'loud' } });
    core.fail.mic_devices = 'ffmpeg cannot start';
    expect(await rec.load_mic_choice()).toEqual({ devices: [], selected: '', gain: 4, fx: 'none' });
  });
});

describe('the snapshot', () => {
  it('saves the PNG part of the data URL; no canvas, nothing', async () => {
    await rec.save_snapshot(null);
    expect(core.calls).toHaveLength(0);
    const canvas = { toDataURL: () => 'data:image/png;base64,iVBORw0KGgo=' } as unknown as HTMLCanvasElement;
    await rec.save_snapshot(canvas);
    expect(named('dialog_save')[0].args.filters).toEqual([{ name: 'PNG', extensions: ['png'] }]);
    expect(core.files.get('/home/op/Desktop/out')).toBe('iVBORw0KGgo=');
    expect(toasts).toEqual(['Snapshot saved']);
  });
});
