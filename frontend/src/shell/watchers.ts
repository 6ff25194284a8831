// Work that belongs to no tab: guessing the station's locator, pass
// reminders and noticing a stalled page.
import { core_api } from '../api';
import { beep } from '../alerts';
import { invoke_command } from '../core_bridge';
import { entity_flag_code } from '../geo/flag_codes';
import { latlon_to_locator } from '../geo/locator';
import { t } from '../i18n';
import { check_reminders, read_reminders } from '../sats/reminders';
import { app_store } from '../store';

export interface GridGuess {
  grid: string;
  source: 'log' | 'lookup';
}

/** A locator for a station that has a call but no locator yet, or null. */
export async function guess_grid(settings: Record<string, string>): Promise<GridGuess | null> {
  try {
    const own = await invoke_command('own_grid_guess');
    if (Array.isArray(own) && own[0]) return { grid: String(own[0]), source: own[1] === 'log' ? 'log' : 'lookup' };
  } catch {
    // Treated as no answer.
  }
  if (!settings.qrz_user && !settings.hamqth_user) return null;
  try {
    const a = await core_api.onlineLookup(settings.my_call);
    const lat = Number(a?.lat);
    const lon = Number(a?.lon);
    if (a && a.lat != null && a.lon != null && Number.isFinite(lat) && Number.isFinite(lon) && !(lat === 0 && lon === 0)) {
      return { grid: latlon_to_locator(lat, lon, 6), source: 'lookup' };
    }
    const place = a?.city || a?.qth;
    const cc = entity_flag_code(a?.country);
    if (!place || !cc) return null;
    const hit = await core_api.geocode(String(place), cc, a?.state || null);
    if (hit && Number.isFinite(Number(hit.lat)) && Number.isFinite(Number(hit.lon))) {
      return { grid: latlon_to_locator(Number(hit.lat), Number(hit.lon), 6), source: 'lookup' };
    }
  } catch {
    // No guess.
  }
  return null;
}

let guessDone = false;

/** Runs once per page life, the first time the settings have a call and no locator. */
export function maybe_guess_grid(): void {
  const s = app_store.getState();
  if (guessDone || !s.settingsLoaded || !s.settings.my_call || s.settings.my_grid) return;
  guessDone = true;
  void guess_grid(s.settings).then(async (g) => {
    if (!g) return;
    try {
      await app_store.getState().saveSettings({ my_grid: g.grid });
      app_store.getState().showToast(
        t('sats.gridGuessed', { grid: g.grid, from: t(g.source === 'log' ? 'sats.fromLog' : 'sats.fromLookup') }),
      );
    } catch {
      // The guess is only a convenience.
    }
  });
}

export function run_reminder_check(now = Date.now()): void {
  const s = app_store.getState();
  if (!s.settingsLoaded) return;
  const { list, changed, due } = check_reminders(read_reminders(s.settings.sats_alerts), now);
  for (const r of due) {
    beep();
    s.showToast(
      t('sats.alertNow', {
        name: r.name,
        m: Math.max(0, Math.round((Number(r.aos) * 1000 - now) / 60000)),
        el: Math.round(Number(r.max_el)),
      }),
    );
  }
  if (changed) s.saveSettings({ sats_alerts: JSON.stringify(list) }).catch(() => {});
}

const WATCHDOG_MS = 250;
const STALL_MS = 400;

/** Reports a page thread that was blocked for a while. */
export function stall_watchdog(doc: Document = document, now: () => number = () => performance.now()): () => void {
  let expected = now() + WATCHDOG_MS;
  const id = setInterval(() => {
    const late = now() - expected;
    expected = now() + WATCHDOG_MS;
    if (late > STALL_MS) {
      const msg = `main thread stalled ${Math.round(late)} ms (page ${doc.hidden ? 'hidden' : 'visible'}, focus ${doc.hasFocus()})`;
      invoke_command('ui_log', { msg }).catch(() => {});
    }
  }, WATCHDOG_MS);
  return () => clearInterval(id);
}
