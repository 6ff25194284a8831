// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const core = await vi.hoisted(async () => (await import('../test/fake_core')).fake_core());
vi.mock('../core_bridge', () =>
  core.bridge({ temp_dir: () => Promise.resolve('/t'), join_path: (...p: string[]) => Promise.resolve(p.join('/')) }),
);

let up: typeof import('./updates');
let store: typeof import('../store')['app_store'];
const RELEASE = { version: '99.0.0', notes: 'Faster\nBetter', date: '2026-05-01' };

async function setup(settings: Record<string, string>, found: unknown = RELEASE) {
  vi.resetModules();
  core.calls = [];
  core.answers = {
    save_settings: () => null,
    app_info: () => ({ app_version: '1.2.0' }),
    update_check: () => found,
    update_install: () => ({ version: '99.0.0', path: '/data/updates/kestrelon-99.0.0.tar.gz' }),
  };
  store = (await import('../store')).app_store;
  up = await import('./updates');
  (await import('../boot')).boot();
  (await import('../i18n')).change_language('en');
  store.setState({ settings: { language: 'en', setup_done: '1', site_share: '1', ...settings } });
}

const named = (n: string) => core.calls.filter((c) => c.name === n);
const saved = () => named('save_settings').map((c) => c.args.settings);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(Date.UTC(2026, 4, 1, 12, 0, 0));
});
afterEach(() => {
  vi.clearAllTimers();
  vi.useRealTimers();
  vi.restoreAllMocks();
});

describe('update checks', () => {
  it('first after 20 s, then every 6 hours', async () => {
    await setup({ auto_update: '0', last_run_version: '1.2.0' }, null);
    up.start_update_checks();
    await vi.advanceTimersByTimeAsync(19_999);
    expect(named('update_check')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(named('update_check').map((c) => c.args)).toEqual([{ lang: 'en' }]);
    await vi.advanceTimersByTimeAsync(6 * 3_600_000);
    expect(named('update_check')).toHaveLength(2);
    expect(store.getState().toast).toBeNull(); // nothing found is silent unless asked
  });

  it('ask the site only once the user agreed to share with it', async () => {
    await setup({ auto_update: '0', last_run_version: '1.2.0', site_share: '0' }, null);
    up.start_update_checks();
    await vi.advanceTimersByTimeAsync(7 * 3_600_000);
    expect(named('update_check')).toHaveLength(0);
    store.setState((s) => ({ settings: { ...s.settings, site_share: '1' } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(named('update_check')).toHaveLength(1);
    // Turned off again: the 6-hourly checks stop; the Settings' button still asks.
    store.setState((s) => ({ settings: { ...s.settings, site_share: '0' } }));
    await vi.advanceTimersByTimeAsync(12 * 3_600_000);
    expect(named('update_check')).toHaveLength(1);
    await up.check_for_update(true);
    expect(named('update_check')).toHaveLength(2);
  });

  it('wait while the first-run setup is open', async () => {
    await setup({ auto_update: '0', last_run_version: '1.2.0' }, null);
    store.getState().openSetup(true);
    up.start_update_checks();
    await vi.advanceTimersByTimeAsync(60_000);
    expect(named('update_check')).toHaveLength(0);
    store.getState().openSetup(false);
    await vi.advanceTimersByTimeAsync(0);
    expect(named('update_check')).toHaveLength(1);
  });

  it('automatic mode fetches and checks the package and shows where it lies', async () => {
    await setup({});
    await up.check_for_update(false);
    expect(named('update_install').map((c) => c.args)).toEqual([{ lang: 'en' }]);
    expect(store.getState().update).toMatchObject({ version: '99.0.0', path: '/data/updates/kestrelon-99.0.0.tar.gz' });
    // Nothing is installed here, so no notes wait for a restart.
    expect(saved().some((m) => 'update_pending_notes' in m)).toBe(false);
    // The next automatic check does not fetch the same version again.
    store.getState().setUpdate(null);
    await up.check_for_update(false);
    expect(named('update_install')).toHaveLength(1);
    expect(store.getState().update).toBeNull();
  });

  it('waits while the setup or a recording is busy, one retry at a time every 5 minutes', async () => {
    await setup({});
    let recording = true;
    up.update_busy_probes.push(() => recording);
    await up.check_for_update(false);
    await up.check_for_update(false); // a second check does not add a second retry
    expect(named('update_install')).toHaveLength(0);
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(named('update_check')).toHaveLength(3);
    expect(named('update_install')).toHaveLength(0);
    recording = false;
    await vi.advanceTimersByTimeAsync(5 * 60_000);
    expect(named('update_check')).toHaveLength(4);
    expect(named('update_install')).toHaveLength(1);
  });

  it('counts a running playback or window recording as busy', async () => {
    await setup({});
    const rec = await import('../recording/recordings');
    core.answers.screen_record_start = () => null;
    await rec.start_audio_recording('plain');
    expect(up.update_busy()).toBe(true);
    await rec.stop_audio_recording();
    expect(up.update_busy()).toBe(false);
    await rec.start_video_recording('', 4, 'none', false);
    expect(up.update_busy()).toBe(true);
    await up.check_for_update(false);
    expect(named('update_install')).toHaveLength(0);
  });

  it('with automatic updates off offers the release unless snoozed; asked by hand it always offers', async () => {
    await setup({ auto_update: '0' });
    await up.check_for_update(false);
    expect(store.getState().update).toEqual(RELEASE);
    up.snooze_updates();
    expect(saved().at(-1)).toEqual({ update_snooze_until: String(Date.now() + 86_400_000) });
    expect(store.getState().update).toBeNull();
    store.setState((s) => ({ settings: { ...s.settings, update_snooze_until: String(Date.now() + 86_400_000) } }));
    await up.check_for_update(false);
    expect(store.getState().update).toBeNull();
    await up.check_for_update(true);
    expect(store.getState().update).toEqual(RELEASE);
    vi.setSystemTime(Date.now() + 86_400_001);
    store.getState().setUpdate(null);
    await up.check_for_update(false);
    expect(store.getState().update).toEqual(RELEASE);
    expect(named('update_install')).toHaveLength(0);
  });

  it('asked by hand, says when there is nothing new and shows a failure', async () => {
    await setup({}, null);
    await up.check_for_update(true);
    expect(store.getState().toast).toBe('This is the newest version');
    core.answers.update_check = () => {
      throw 'update: signature does not match';
    };
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await up.check_for_update(false);
    expect(store.getState().toast).toBe('This is the newest version');
    await up.check_for_update(true);
    expect(store.getState().toast).toBe('update: signature does not match');
  });

  it('a failed fetch is told and may be tried again', async () => {
    await setup({ auto_update: '0' });
    core.answers.update_install = () => {
      throw 'update_install is not built yet';
    };
    await up.install_update(RELEASE);
    expect(store.getState().toast).toBe('Update failed: update_install is not built yet');
    expect(store.getState().update).toBeNull();
    await up.install_update(RELEASE);
    expect(named('update_install')).toHaveLength(2);
  });
});

describe('notes after an update', () => {
  it.each([
    ['a first run records the version and shows nothing', {}, null, { last_run_version: '1.2.0', update_pending_notes: '' }],
    ['a new version shows its notes once', { last_run_version: '1.1.0', update_pending_notes: 'Fixed' },
      { version: '1.2.0', from: '1.1.0', notes: 'Fixed' }, { last_run_version: '1.2.0', update_pending_notes: '' }],
    ['the same version again shows nothing and saves nothing', { last_run_version: '1.2.0' }, null, null],
    ['not while the setup was left unfinished', { last_run_version: '1.1.0', setup_done: '0' }, null,
      { last_run_version: '1.2.0', update_pending_notes: '' }],
  ])('%s', async (_, settings, updated, save) => {
    await setup(settings);
    await up.check_updated_notes();
    expect(store.getState().updated).toEqual(updated);
    expect(saved()).toEqual(save ? [save] : []);
  });
});
