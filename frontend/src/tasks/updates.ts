// Update checks: after start and every 6 hours, offered or fetched by
// themselves, and the notes once after an update. On this system the core
// downloads and checks a package and installs nothing; the page then shows
// where the checked package lies.
import { is_not_built } from '../api';
import { app_info_once } from '../app_info';
import { invoke_command } from '../core_bridge';
import { t } from '../i18n';
import { app_store } from '../store';
import { sharing } from './checkin';
import { readable_error } from '../errors';

export const FIRST_CHECK_MS = 20_000;
export const CHECK_EVERY_MS = 6 * 3_600_000;
export const BUSY_RETRY_MS = 5 * 60_000;
export const SNOOZE_MS = 86_400_000;

type Rec = Record<string, any>;

let started = false;
let installing = false;
// Fetched in this run: automatic checks do not fetch and show it again.
let downloaded = '';
let retryTimer: ReturnType<typeof setTimeout> | null = null;

// Other screens that must not be interrupted by an update add a probe here.
export const update_busy_probes: (() => boolean)[] = [];

/** An install now would cut off the Setup or a probe's work: a recording, a publishing. */
export function update_busy(): boolean {
  return app_store.getState().setupOpen || update_busy_probes.some((p) => p());
}

const lang = () => app_store.getState().settings.language || 'en';

export async function check_updated_notes(): Promise<void> {
  const info = await app_info_once();
  const version = String(info.app_version ?? '');
  if (!version) return;
  const s = app_store.getState().settings;
  const last = s.last_run_version ?? '';
  const notes = s.update_pending_notes ?? '';
  if (last && last !== version && !String(s.setup_done ?? '').startsWith('0')) {
    app_store.getState().setUpdated({ version, from: last, notes });
  }
  if (version !== last || notes) {
    await app_store.getState().saveSettings({ last_run_version: version, update_pending_notes: '' }).catch(() => {});
  }
}

export async function check_for_update(manual: boolean): Promise<void> {
  const st = app_store.getState();
  let found: Rec | null;
  try {
    found = await invoke_command('update_check', { lang: lang() });
  } catch (e) {
    if (!manual && is_not_built(e)) return;
    console.warn('update check', e);
    if (manual) st.showToast(String(e));
    return;
  }
  if (!found) {
    if (manual) st.showToast(t('update.none'));
    return;
  }
  const s = app_store.getState().settings;
  if (!manual && downloaded && String(found.version) === downloaded) return;
  if (s.auto_update !== '0' && !manual) {
    if (update_busy()) {
      if (!retryTimer) {
        retryTimer = setTimeout(() => {
          retryTimer = null;
          void check_for_update(false);
        }, BUSY_RETRY_MS);
      }
      return;
    }
    await install_update(found);
    return;
  }
  if (!manual && Number(s.update_snooze_until || 0) > Date.now()) return;
  app_store.getState().setUpdate(found);
}

/** Fetches and checks the package; the Update dialog then names where it lies. */
export async function install_update(update: Rec): Promise<void> {
  if (installing) return;
  installing = true;
  const st = app_store.getState();
  st.setUpdate(null);
  st.showToast(t('update.installing', { v: update.version }));
  try {
    const done = await invoke_command('update_install', { lang: lang() });
    downloaded = String(done?.version ?? update.version);
    app_store.getState().setUpdate({
      ...update,
      version: String(done?.version ?? update.version),
      path: String(done?.path ?? ''),
    });
  } catch (e) {
    app_store.getState().showToast(t('update.failed', { e: readable_error(e) }));
  } finally {
    installing = false;
  }
}

export function snooze_updates(): void {
  const st = app_store.getState();
  st.saveSettings({ update_snooze_until: String(Date.now() + SNOOZE_MS) }).catch(() => {});
  st.setUpdate(null);
}

export function start_update_checks(): void {
  if (started) return;
  started = true;
  void check_updated_notes();
  setTimeout(() => {
    when_sharing(() => {
      void check_for_update(false);
      setInterval(() => {
        if (sharing(app_store.getState().settings)) void check_for_update(false);
      }, CHECK_EVERY_MS);
    });
  }, FIRST_CHECK_MS);
}

// Automatic checks ask the site too: they wait until the user agreed to
// share with it (the setup's "I accept" or the switch in Settings) and the
// setup is closed. The Settings' own button checks whenever asked.
function when_sharing(run: () => void): void {
  const ready = () => !app_store.getState().setupOpen && sharing(app_store.getState().settings);
  if (ready()) {
    run();
    return;
  }
  const stop = app_store.subscribe(() => {
    if (!ready()) return;
    stop();
    run();
  });
}
