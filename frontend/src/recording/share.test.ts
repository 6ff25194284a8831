import { createHash } from 'node:crypto';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const core = vi.hoisted(() => {
  const c = {
    answers: {} as Record<string, (args: any) => unknown>,
    calls: [] as { name: string; args: any }[],
    invoke(name: string, args: any = {}) {
      c.calls.push({ name, args });
      const a = c.answers[name];
      if (!a) return Promise.reject(`${name} is not built yet`);
      try {
        return Promise.resolve(a(args));
      } catch (e) {
        return Promise.reject(e);
      }
    },
  };
  return c;
});

// The playback recording as the core would keep it: active, its kind and what a stop gives.
const rec = vi.hoisted(() => ({
  active: false,
  kind: 'plain',
  take: null as null | { pcm: Int16Array; rate: number; seconds: number; startedAt: string },
  encoded: [] as Int16Array[],
}));

vi.mock('../core_bridge', () => ({
  invoke_command: (name: string, args?: unknown) => core.invoke(name, args),
  listen_event: () => Promise.resolve(async () => {}),
  bytes_to_base64: (b: Uint8Array) => Buffer.from(b).toString('base64'),
  join_path: (...parts: string[]) => Promise.resolve(parts.join('/')),
  temp_dir: () => Promise.resolve('/run/user/1000/kestrelon'),
  desktop_path: (name: string) => Promise.resolve(`/home/me/Desktop/${name}`),
  save_file_dialog: (o: any) => core.invoke('dialog_save', o),
}));

vi.mock('./recordings', () => ({
  audio_recording_active: () => rec.active,
  audio_recording_kind: () => rec.kind,
  audio_recording_seconds: () => 0,
  video_recording_active: () => false,
  start_audio_recording: async (kind: string) => {
    rec.active = true;
    rec.kind = kind;
  },
  take_recording_pcm: async () => {
    rec.active = false;
    return rec.take;
  },
  // A stand-in encoder: bytes that depend on every sample handed in.
  encode_mp3: async (samples: Int16Array) => {
    rec.encoded.push(samples);
    return new Uint8Array(samples.buffer.slice(samples.byteOffset, samples.byteOffset + samples.byteLength));
  },
}));

type Share = typeof import('./share');
let share: Share;
let store: (typeof import('../store'))['app_store'];
let toasts: string[];

const uploads = () => core.calls.filter((c) => c.name === 'site_upload').map((c) => c.args);
const pcm = (n: number) => Int16Array.from({ length: n }, (_, i) => (i * 37) % 20000 - 10000);
const form = (over: Record<string, unknown> = {}) => ({ title: 'A signal', description: '', question: false, trim: { start: 1, end: 3 }, ...over });

async function setup(settings: Record<string, string>) {
  vi.resetModules();
  core.calls = [];
  toasts = [];
  Object.assign(rec, { active: false, kind: 'plain', take: null, encoded: [] });
  core.answers = {
    save_settings: () => null,
    app_info: () => ({ app_version: '1.2.0', build: 'b7', os: 'linux', test: '' }),
    site_post: ({ path }) => (path === '/api/v1/app/register' ? { token: 'tok', swl_id: '' } : {}),
    site_upload: ({ path }) => (path === '/api/v1/recordings' ? { id: 42, url: 'https://site.example/r/42' } : {}),
    save_bytes: () => null,
    rx_stop: () => null,
  };
  (await import('../i18n')).change_language('en');
  store = (await import('../store')).app_store;
  store.setState({ settings: { install_id: 'id-1', language: 'en', setup_done: '1', ...settings }, showToast: (t: string) => void toasts.push(t) } as any);
  share = await import('./share');
}

const record = async (over: Record<string, unknown> = {}) => {
  const { recording_station } = await import('./publish');
  return {
    pcm: pcm(12000 * 4), rate: 12000, seconds: 4, startedAt: '2026-10-23T05:11:00.000Z', shot: new Uint8Array([137, 80, 78, 71]),
    freqKhz: 14074, mode: 'FT8', receiver: 'Twente', station: recording_station(14074), question: false, ...over,
  };
};

beforeEach(() => setup({ site_token: 'tok', my_call: 'DL1ABC' }));
afterEach(() => vi.useRealTimers());

describe('publishing', () => {
  it('uploads the trimmed MP3 with its description, then the picture under the answered id', async () => {
    const phases: string[] = [];
    const link = await share.publish_recording(await record(), form(), (p) => phases.push(p));
    expect(link).toBe('https://site.example/r/42');
    expect(phases).toEqual(['encoding', 'uploading', 'done']);
    // From second 1 to second 3: samples 12000..35999.
    expect(rec.encoded[0].length).toBe(24000);
    expect(rec.encoded[0][0]).toBe(pcm(12001)[12000]);
    const [audio, image] = uploads();
    expect(audio).toMatchObject({ path: '/api/v1/recordings', contentType: 'audio/mpeg' });
    const body = Buffer.from(audio.bodyB64, 'base64');
    const meta = JSON.parse(audio.meta);
    expect(meta.sha256).toBe(createHash('sha256').update(body).digest('hex'));
    expect(meta.peaks).toHaveLength(400);
    expect([meta.duration_s, meta.started_at, meta.station]).toEqual([2, '2026-10-23T05:11:01.000Z', 'FT8 20 m (14.074)']);
    expect(image).toEqual({ path: '/api/v1/recordings/42/image', bodyB64: 'iVBORw==', contentType: 'image/png', meta: '' });
    expect(core.calls.filter((c) => c.name === 'save_settings').map((c) => c.args.settings)).toContainEqual({ share_agreed: '1' });
  });

  it('ends done without a picture upload for id 0, a missing id or no picture at all', async () => {
    const cases: [string, unknown, Record<string, unknown>][] = [
      ['id 0', { id: 0, url: 'https://site.example/r/0' }, {}],
      ['no id', { url: 'https://site.example/x' }, {}],
      ['id not a number', { id: '../../admin', url: 'https://site.example/x' }, {}],
      // No shot, and no canvas here to draw the spectrogram on.
      ['no picture', { id: 9 }, { shot: null }],
    ];
    for (const [what, answer, over] of cases) {
      core.calls = [];
      core.answers.site_upload = () => answer;
      const phases: string[] = [];
      await share.publish_recording(await record(over), form(), (p) => phases.push(p));
      expect(uploads().map((u) => u.path), what).toEqual(['/api/v1/recordings']);
      expect(phases.at(-1), what).toBe('done');
    }
  });

  it('counts a failed picture upload as done', async () => {
    core.answers.site_upload = ({ path }) => {
      if (path.endsWith('/image')) throw '413 Payload Too Large too big';
      return { id: 5, url: 'u' };
    };
    const phases: string[] = [];
    expect(await share.publish_recording(await record(), form(), (p) => phases.push(p))).toBe('u');
    expect(phases.at(-1)).toBe('done');
  });

  it('fails with the core text when the audio upload fails, saving no agreement', async () => {
    core.answers.site_upload = () => {
      throw 'no site key yet';
    };
    await expect(share.publish_recording(await record(), form(), () => {})).rejects.toBe('no site key yet');
    expect(core.calls.some((c) => c.name === 'save_settings')).toBe(false);
  });

  it('registers first without a token, and fails with noSite when sharing is off', async () => {
    await setup({ my_call: 'DL1ABC', site_share: '1' });
    await share.publish_recording(await record(), form(), () => {});
    expect(core.calls.filter((c) => c.name === 'site_post').map((c) => c.args.path)).toEqual(['/api/v1/app/register']);
    expect(uploads()).toHaveLength(2);

    await setup({ my_call: 'DL1ABC', site_share: '0' });
    await expect(share.publish_recording(await record(), form(), () => {})).rejects.toThrow(
      'No connection to the site, or the program is not registered yet',
    );
    expect(core.calls.filter((c) => c.name === 'site_post' || c.name === 'site_upload')).toEqual([]);
  });
});

describe('saving a copy', () => {
  it('in test mode writes to the program temporary folder with the picture beside', async () => {
    core.answers.app_info = () => ({ test: '1' });
    await share.save_copy(await record(), form());
    const saved = core.calls.filter((c) => c.name === 'save_bytes').map((c) => c.args.path);
    expect(saved).toEqual([
      '/run/user/1000/kestrelon/kestrelon_14.074MHz_FT8_2026-10-23-05-11UTC.mp3',
      '/run/user/1000/kestrelon/kestrelon_14.074MHz_FT8_2026-10-23-05-11UTC.png',
    ]);
    expect(core.calls.some((c) => c.name === 'dialog_save')).toBe(false);
    expect(toasts).toEqual(['Copy saved']);
  });

  it('asks for the path otherwise; a cancel saves nothing, a failure is told', async () => {
    core.answers.dialog_save = () => null;
    await share.save_copy(await record(), form());
    expect(core.calls.find((c) => c.name === 'dialog_save')?.args).toEqual({
      defaultPath: '/home/me/Desktop/kestrelon_14.074MHz_FT8_2026-10-23-05-11UTC.mp3', filters: [{ name: 'MP3', extensions: ['mp3'] }],
    });
    expect(core.calls.some((c) => c.name === 'save_bytes')).toBe(false);
    expect(toasts).toEqual([]);
    core.answers.dialog_save = () => '/tmp/x/mine';
    core.answers.save_bytes = () => {
      throw 'permission denied';
    };
    await share.save_copy(await record({ shot: null }), form());
    expect(toasts).toEqual(['permission denied']);
  });
});

describe('the share recording', () => {
  const ctx = (listen = vi.fn(async () => {}), stop = vi.fn(async () => {})) => ({
    spectrum: null, waterfall: null, freq: 14062.5, mode: 'USB', source: 'kiwi.example.org:8073',
    rxInfo: { host: 'kiwi.example.org', name: 'Twente', loc: 'Enschede', iso: 'nl' }, listen, stop,
  });

  it('refuses without a receiver and beside another recording', async () => {
    await share.publish_press(ctx());
    expect(toasts).toEqual(['Start listening first: press Listen']);
    store.setState({ rxStatus: { running: true } } as any);
    rec.active = true;
    await share.publish_press(ctx());
    expect(toasts.at(-1)).toBe('Another recording is running');
    expect(rec.kind).toBe('plain');
  });

  it('stops the receiver for the dialog and starts it again on close', async () => {
    store.setState({ rxStatus: { running: true, rig_name: '' } } as any);
    const c = ctx();
    await share.publish_press(c);
    expect([rec.active, rec.kind]).toEqual([true, 'share']);
    rec.take = { pcm: pcm(6000), rate: 12000, seconds: 0.6, startedAt: '2026-10-23T05:11:00.000Z' };
    await share.publish_press(c);
    expect(c.stop).toHaveBeenCalledOnce();
    const r = share.share_store.getState().record!;
    expect([r.seconds, r.receiver, r.station, r.freqKhz, r.mode, r.shot]).toEqual([0.5, 'Twente, Enschede', null, 14062.5, 'USB', null]);
    // A second stop (the limit timer) finds nothing to do.
    await share.stop_share_recording(true);
    expect(toasts).toEqual([]);
    share.close_publish_dialog();
    expect(share.share_store.getState().record).toBeNull();
    expect(c.listen).toHaveBeenCalledOnce();
    share.close_publish_dialog();
    expect(c.listen).toHaveBeenCalledOnce();
  });

  it('stops by itself after five minutes; an empty stop opens no dialog', async () => {
    vi.useFakeTimers();
    store.setState({ rxStatus: { running: true } } as any);
    await share.publish_press(ctx());
    rec.take = { pcm: pcm(100), rate: 12000, seconds: 0, startedAt: '2026-10-23T05:11:00.000Z' };
    await vi.advanceTimersByTimeAsync(299_000);
    expect(share.share_store.getState().record).toBeNull();
    await vi.advanceTimersByTimeAsync(1_000);
    expect(toasts).toEqual(['Recording stopped: the 5 minute limit']);
    expect(share.share_store.getState().record).not.toBeNull();

    share.close_publish_dialog();
    toasts = [];
    await share.publish_press(ctx());
    rec.take = null;
    await share.publish_press(ctx());
    expect(toasts).toEqual(['The recording is empty: no audio came in']);
    expect(share.share_store.getState().record).toBeNull();
  });
});
