// @vitest-environment jsdom
import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const core = vi.hoisted(() => ({
  calls: [] as { name: string; args: any }[],
  invoke(name: string, args: any = {}) {
    core.calls.push({ name, args });
    if (name === 'mic_devices') return Promise.resolve([{ id: 'hw:1', name: 'USB Mic' }]);
    return Promise.resolve(null);
  },
}));
vi.mock('../core_bridge', async (orig) => ({
  ...(await orig<typeof import('../core_bridge')>()),
  invoke_command: (name: string, args?: unknown) => core.invoke(name, args),
  listen_event: () => Promise.resolve(async () => {}),
  temp_dir: () => Promise.resolve('/t'),
  join_path: (...p: string[]) => Promise.resolve(p.join('/')),
}));

import { change_language } from '../i18n';
import { app_store } from '../store';
import { RecordButtons } from './RecordButtons';
import { test_page } from '../test/dom';
import { reset_recordings_for_test, video_recording_active } from './recordings';

const saved: Record<string, string>[] = [];
const buttons = () => [...page.host.querySelectorAll<HTMLButtonElement>('.rxc-actions > button')];
const flush = () => act(async () => { await new Promise((r) => setTimeout(r, 0)); });

beforeEach(() => {
  reset_recordings_for_test();
  change_language('en');
  core.calls = [];
  saved.length = 0;
  app_store.setState({
    settings: { rec_mic: 'hw:1', rec_mic_gain: '6' },
    rxStatus: null,
    saveSettings: async (m: Record<string, string>) => void saved.push(m),
  } as any);
});
const page = test_page();

describe('the recording buttons', () => {
  it('Record is off while the receiver is stopped and shows the time while it records', async () => {
    await page.render(<RecordButtons running={false} waterfall={() => null} />);
    expect(buttons().map((b) => b.textContent)).toEqual(['● Record', '■ Video', 'Snapshot']);
    expect(buttons()[0].disabled).toBe(true);
    await page.render(<RecordButtons running waterfall={() => null} />);
    await act(async () => buttons()[0].click());
    expect(buttons()[0].className).toBe('rec on');
    expect(buttons()[0].textContent).toBe('● 0:00');
    // Stopped receiver: the button still stops its own recording.
    await page.render(<RecordButtons running={false} waterfall={() => null} />);
    expect(buttons()[0].disabled).toBe(false);
  });

  it('Video opens the microphone dialog with the saved choice and starts with it', async () => {
    await page.render(<RecordButtons running={false} waterfall={() => null} />);
    await act(async () => buttons()[1].click());
    await flush();
    const dialog = document.querySelector('.modal-backdrop .modal.mic-dialog')!;
    expect(dialog.querySelector('h3')!.textContent).toBe('Record the window');
    const radios = [...dialog.querySelectorAll<HTMLInputElement>('input[type=radio]')];
    expect(radios.map((r) => [r.parentElement!.textContent!.trim(), r.checked])).toEqual([
      ['No microphone', false],
      ['🎙 USB Mic', true],
    ]);
    expect(dialog.textContent).toContain('×6');
    const go = [...dialog.querySelectorAll('button')].find((b) => b.textContent === '● Start recording')!;
    await act(async () => go.click());
    await flush();
    expect(document.querySelector('.mic-dialog')).toBeNull();
    expect(saved).toEqual([{ rec_mic: 'hw:1', rec_mic_gain: '6', rec_mic_fx: 'none' }]);
    expect(core.calls.find((c) => c.name === 'mic_record_start')!.args).toMatchObject({ device: 'hw:1', gain: 6 });
    expect(video_recording_active()).toBe(true);
    expect(buttons()[1].className).toBe('rec on');

    // Shown again, the button takes its look from the running video.
    await page.unmount();
    await page.render(<RecordButtons running={false} waterfall={() => null} />);
    expect(buttons()[1].textContent).toMatch(/^■ 0:0\d$/);
  });

  it('Escape closes the microphone dialog as Cancel does, and starts nothing', async () => {
    await page.render(<RecordButtons running={false} waterfall={() => null} />);
    await act(async () => buttons()[1].click());
    await flush();
    expect(document.querySelector('.mic-dialog')).not.toBeNull();
    const key = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
    await act(async () => document.querySelector('.mic-dialog input')!.dispatchEvent(key));
    expect(document.querySelector('.mic-dialog')).toBeNull();
    expect(key.defaultPrevented).toBe(true);
    expect(core.calls.some((c) => c.name === 'mic_record_start')).toBe(false);
  });
});
