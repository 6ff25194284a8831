// @vitest-environment jsdom
import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const core = vi.hoisted(() => ({
  calls: [] as { name: string; args: any }[],
  upload: (_args: any): unknown => ({ id: 3, url: 'https://site.example/r/3' }),
}));

vi.mock('../core_bridge', () => ({
  invoke_command: (name: string, args: any = {}) => {
    core.calls.push({ name, args });
    if (name === 'site_upload') {
      try {
        return Promise.resolve(core.upload(args));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return Promise.resolve(null);
  },
  listen_event: () => Promise.resolve(async () => {}),
  bytes_to_base64: (b: Uint8Array) => Buffer.from(b).toString('base64'),
}));

vi.mock('./recordings', () => ({
  audio_recording_active: () => false,
  audio_recording_kind: () => 'plain',
  audio_recording_seconds: () => 0,
  video_recording_active: () => false,
  start_audio_recording: async () => {},
  take_recording_pcm: async () => null,
  encode_mp3: async (s: Int16Array) => new Uint8Array(s.length),
  listen_recordings: () => {},
}));

import { test_page } from '../test/dom';

HTMLCanvasElement.prototype.getContext = (() => null) as any;

let closed = 0;

async function open(settings: Record<string, string> = {}, lang = 'en') {
  vi.resetModules();
  core.calls = [];
  closed = 0;
  (await import('../i18n')).change_language(lang);
  const { app_store } = await import('../store');
  app_store.setState({ settings: { site_token: 'tok', my_call: 'DL1ABC', ...settings } });
  const { PublishDialog } = await import('./PublishDialog');
  const { recording_station } = await import('./publish');
  const rec = {
    pcm: new Int16Array(12000 * 10), rate: 12000, seconds: 10, startedAt: '2026-10-23T05:11:00.000Z', shot: null,
    freqKhz: 14074, mode: 'FT8', receiver: 'Twente', station: recording_station(14074), question: false,
  };
  await page.render(<PublishDialog rec={rec} onClose={() => void closed++} />);
}

const $ = (sel: string) => page.host.querySelector(sel) as HTMLElement;
const main = () => $('.modal-footer button.primary') as HTMLButtonElement;
const title = () => ($('input[name="share-title"]') as HTMLInputElement).value;
const click = (sel: string) => act(async () => $(sel).click());

function type_into(el: HTMLInputElement, value: string) {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')!.set!.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

beforeEach(() => {
  core.upload = () => ({ id: 3, url: 'https://site.example/r/3' });
});
const page = test_page();

describe('PublishDialog', () => {
  it('starts with the station title, asks for the agreement and counts as open', async () => {
    await open();
    expect(title()).toBe('FT8 20 m (14.074), 14074 kHz FT8, 2026-10-23 05:11 UTC');
    expect($('.share-facts').textContent).toBe('14074 kHz · FT8 · 2026-10-23 05:11 UTC · 0:10 · Twente · DL1ABC');
    expect($('.share-noshot').textContent).toContain('No waterfall snapshot');
    expect(main().textContent).toBe('Publish');
    expect(main().disabled).toBe(true);
    (await import('../boot')).boot();
    const { update_busy } = await import('../tasks/updates');
    expect(update_busy()).toBe(true);
    await page.unmount();
    expect(update_busy()).toBe(false);
  });

  it('the question box changes the title, button and placeholder and gives the title back', async () => {
    await open({}, 'ru');
    const before = title();
    await click('.share-ask input');
    expect(title()).toBe(`Что это за сигнал? ${before}`);
    expect(main().textContent).toBe('Опубликовать с вопросом');
    expect(($('textarea') as HTMLTextAreaElement).placeholder).toBe('Опишите, что слышно: ритм, тон, как часто повторяется');
    await click('.share-ask input');
    expect(title()).toBe(before);
  });

  it('publishes with the agreement and shows the link; an empty title keeps the button off', async () => {
    await open({ share_agreed: '1' });
    expect(main().disabled).toBe(false);
    await act(async () => type_into($('input[name="share-title"]') as HTMLInputElement, '   '));
    expect(main().disabled).toBe(true);
    await act(async () => type_into($('input[name="share-title"]') as HTMLInputElement, ' Night beeps '));
    await act(async () => main().click());
    await vi.waitFor(() => expect($('.ok')?.textContent).toBe('✓ Published'));
    expect(JSON.parse(core.calls.find((c) => c.name === 'site_upload')!.args.meta).title).toBe('Night beeps');
    await click('a.ext');
    expect(core.calls.at(-1)).toEqual({ name: 'open_url', args: { url: 'https://site.example/r/3' } });
    await click('.modal-footer button.primary');
    expect(closed).toBe(1);
  });

  it('shows the failure and offers to try again', async () => {
    core.upload = () => {
      throw '502 Bad Gateway upstream down';
    };
    await open();
    await click('.share-agree input');
    await act(async () => main().click());
    await vi.waitFor(() => expect($('.error')?.textContent).toBe('Upload failed: 502 Bad Gateway upstream down'));
    expect(main().textContent).toBe('Try again');
    core.upload = () => ({ id: 0 });
    await act(async () => main().click());
    await vi.waitFor(() => expect($('.ok')).not.toBeNull());
    expect($('a.ext')).toBeNull();
  });

  it('dragging the start handle past the end stops a second before it', async () => {
    await open();
    const wave = $('canvas.share-wave');
    wave.getBoundingClientRect = () => ({ left: 100, width: 760, top: 0, height: 80 }) as DOMRect;
    const at = (type: string, x: number) => wave.dispatchEvent(new MouseEvent(type, { bubbles: true, clientX: x }));
    // Grab the start (nearer at 1 s), then drag past the end at 10 s.
    await act(async () => at('pointerdown', 176));
    await act(async () => at('pointermove', 2000));
    await act(async () => at('pointerup', 2000));
    expect($('.share-trim').textContent).toBe('0:09trim: drag the edges0:10');
    expect($('.share-facts').textContent).toContain('· 0:01 ·');
  });
});
