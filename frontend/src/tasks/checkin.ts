// Keeps the installation known to the site: registration, the full ping
// every 10 minutes with the usage counters, the light ping every minute,
// the site's short messages and the diagnostics reports it or a failure asks for.
import { createStore } from 'zustand/vanilla';
import { app_info_once } from '../app_info';
import { invoke_command } from '../core_bridge';
import { readable_error } from '../errors';
import { t } from '../i18n';
import { app_store } from '../store';
import type { Settings } from '../tables';
import { usage_counters } from '../usage';

export const REGISTER_PATH = '/api/v1/app/register';
export const PING_PATH = '/api/v1/app/ping';
export const FIRST_PING_MS = 3000;
export const PING_MS = 600_000;
export const RETRY_MS = 30_000;
export const NO_IDENTITY_MS = 60_000;
export const LIGHT_MS = 60_000;
export const RX_MIN_MS = 60_000;
export const TICK_MS = 15_000;
export const DIAG_GAP_MS = 30 * 60_000;
export const DIAG_DAY_MAX = 4;
export const DIAG_DELAY_MS = 4000;
const DAY_MS = 86_400_000;
const MSG_SEEN_MAX = 30;

type Rec = Record<string, any>;

let started = false;
let pingTimer: ReturnType<typeof setTimeout> | null = null;
let pingInFlight = false;
let lastPingOk = 0;
let lastTick = 0;
const shownSinceStart = new Set<string>();
let diagTimes: number[] = [];

const settings = (): Settings => app_store.getState().settings;

export function has_site_identity(s: Settings): boolean {
  return Boolean(s.my_call) || s.swl === '1';
}

// Sharing counts only once the user said so: "I accept" in the setup's
// closing page, or the switch in Settings. The core asks the same: exactly "1".
export const sharing = (s: Settings) => s.site_share === '1';

function random_id(): string {
  const c = globalThis.crypto as Crypto | undefined;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  return Math.random().toString(36).slice(2) + Date.now().toString(36);
}

/** The installation's id; made once and saved at once. */
export function ensure_install_id(): string {
  const have = settings().install_id;
  if (have) return have;
  const id = random_id();
  app_store.getState().saveSettings({ install_id: id }).catch(() => {});
  return id;
}

const field = (info: Record<string, string>, k: string) => String(info[k] ?? '');

/** A short line naming the station's radio, for the site's statistics. */
export function rig_summary(s: Settings, rx: Rec | null): { rig: string; rig_on: boolean } {
  const rigRunning = Boolean(rx?.running) && rx?.source === 'rig' && Boolean(rx?.rig_connected);
  if (s.rx_kiwi === 'sdr:') {
    const on = rigRunning && Boolean(rx?.rig_receiver);
    const host = String(s.sdr_host ?? '').trim();
    const rig = on && rx?.rig_name ? String(rx.rig_name) : host ? `SDR ${host}` : 'USB';
    return { rig: rig.slice(0, 120), rig_on: on };
  }
  const port = String(s.rig_port ?? '').trim();
  const protocol = String(s.rig_protocol ?? '').trim();
  if (!port && !protocol) return { rig: '', rig_on: false };
  const link = protocol === 'rigctld' ? 'rigctld' : port.startsWith('tcp:') ? 'TCP' : port ? 'USB' : '';
  const parts = [s.rig_name || protocol || 'rig', link, s.rig_audio_in ? `audio: ${s.rig_audio_in}` : ''];
  return { rig: parts.filter(Boolean).join(' · ').slice(0, 120), rig_on: rigRunning && !rx?.air };
}

function seen_list(): string[] {
  const stored = String(settings().msg_seen ?? '').split(',').filter(Boolean);
  return [...new Set([...stored, ...shownSinceStart])];
}

async function common_fields(): Promise<Rec> {
  const s = settings();
  const info = await app_info_once();
  const diag = await invoke_command('diag_last_error').catch(() => '');
  return {
    install_id: ensure_install_id(),
    app_version: field(info, 'app_version'),
    os: field(info, 'os'),
    lang: s.language ?? '',
    seen: seen_list(),
    ...rig_summary(s, app_store.getState().rxStatus),
    diag_err: typeof diag === 'string' ? diag : '',
  };
}

const post = (path: string, body: Rec): Promise<any> => invoke_command('site_post', { path, body });

// Why the last registration did not go through, as a sentence; null once one has.
export const registration = createStore<{ failure: string | null; offline: boolean }>()(() => ({ failure: null, offline: false }));

// The site's address did not resolve or answer: this machine is offline.
const UNREACHABLE = /could not resolve|failed to connect|couldn't connect|timed out|timeout was reached|network is unreachable|no route to host/i;

/** The sentence for a registration that failed with this error. */
export function registration_failure_text(err: unknown): string {
  return UNREACHABLE.test(String(err)) ? t('setup.regOffline') : t('setup.regFailed', { e: readable_error(err) });
}

function identity_of(s: Settings, id: string, build: string): string {
  return [id, s.my_call ?? '', s.swl || '0', build].join('|');
}

/**
 * Registers the installation when it is not yet (or `force`). Answers the
 * failure as a sentence, or null. A failure leaves `site_reg` as it was, so
 * the next full ping tries again.
 */
export async function register_install(force = false): Promise<string | null> {
  const s = settings();
  if (!has_site_identity(s) || !sharing(s)) return null;
  const info = await app_info_once();
  const id = ensure_install_id();
  const identity = identity_of(s, id, field(info, 'build'));
  if (!force && identity === s.site_reg) return null;
  try {
    const answer = await post(REGISTER_PATH, {
      install_id: id,
      callsign: s.my_call ?? '',
      swl: s.swl === '1',
      os: field(info, 'os'),
      os_version: field(info, 'os_version'),
      arch: field(info, 'arch'),
      app_version: field(info, 'app_version'),
      build: field(info, 'build'),
      lang: s.language ?? '',
    });
    const save: Settings = { site_reg: identity };
    if (typeof answer?.swl_id === 'string' && answer.swl_id) save.swl_id = answer.swl_id;
    if (typeof answer?.token === 'string' && answer.token) save.site_token = answer.token;
    await app_store.getState().saveSettings(save);
    registration.setState({ failure: null, offline: false });
    if (started) schedule_ping(1000);
    return null;
  } catch (e) {
    console.warn('site registration', e);
    const failure = registration_failure_text(e);
    registration.setState({ failure, offline: UNREACHABLE.test(String(e)) });
    return failure;
  }
}

export function schedule_ping(delay: number): void {
  if (pingTimer) clearTimeout(pingTimer);
  pingTimer = setTimeout(() => {
    pingTimer = null;
    void send_ping();
  }, delay);
}

export async function send_ping(): Promise<void> {
  const s = settings();
  if (!has_site_identity(s)) return schedule_ping(NO_IDENTITY_MS);
  if (!sharing(s)) return schedule_ping(PING_MS);
  if (pingInFlight) return;
  // A registration that failed (offline at the setup's end) is tried again
  // with each full ping; once it goes through, it schedules the ping itself.
  if (!s.site_reg || registration.getState().failure) {
    const info = await app_info_once();
    if (identity_of(s, ensure_install_id(), field(info, 'build')) !== s.site_reg && (await register_install()) === null) return;
  }
  pingInFlight = true;
  const counts = { ...usage_counters };
  for (const k of Object.keys(usage_counters) as (keyof typeof usage_counters)[]) usage_counters[k] = 0;
  try {
    const tx = await invoke_command('tx_counters').catch(() => null);
    const info = await app_info_once();
    const body: Rec = {
      ...(await common_fields()),
      build: field(info, 'build'),
      tab: app_store.getState().tab,
      rx: Boolean(app_store.getState().rxStatus?.running),
      ...counts,
      tx_n: Number(tx?.tx_n ?? tx?.[0] ?? 0) || 0,
      tx_sec: Number(tx?.tx_sec ?? tx?.[1] ?? 0) || 0,
      tx_err: Number(tx?.tx_err ?? tx?.[2] ?? 0) || 0,
    };
    let answer: any;
    try {
      answer = await post(PING_PATH, body);
    } catch {
      for (const [k, v] of Object.entries(counts)) usage_counters[k as keyof typeof usage_counters] += v;
      schedule_ping(RETRY_MS);
      return;
    }
    lastPingOk = Date.now();
    take_server_message(answer, body.seen);
    if (answer?.diag === true) send_diag(null);
    schedule_ping(PING_MS);
  } finally {
    pingInFlight = false;
  }
}

export async function send_light_ping(): Promise<void> {
  const s = settings();
  if (!has_site_identity(s) || pingInFlight || app_store.getState().serverMsg || !sharing(s)) return;
  try {
    const body: Rec = { ...(await common_fields()), light: true };
    const answer = await post(PING_PATH, body);
    if (answer?.diag === true) send_diag(null);
    take_server_message(answer, body.seen);
  } catch {
    // The next minute tries again.
  }
}

export function take_server_message(answer: any, seen: string[]): void {
  const m = answer?.message;
  if (!m || typeof m !== 'object' || !m.id || !m.text) return;
  const id = String(m.id);
  if (app_store.getState().serverMsg || seen.includes(id)) return;
  app_store.getState().setServerMsg({
    id,
    title: String(m.title ?? ''),
    text: String(m.text),
    url: String(m.url ?? ''),
    repeat: Boolean(m.repeat),
  });
}

export function mark_message_seen(id: string, repeat: boolean): void {
  shownSinceStart.add(id);
  if (!repeat) {
    const old = String(settings().msg_seen ?? '').split(',').filter((x) => x && x !== id);
    const msg_seen = [...old, id].slice(-MSG_SEEN_MAX).join(',');
    app_store.getState().saveSettings({ msg_seen }).catch(() => {});
  }
  if (started) schedule_ping(1000);
}

// What went out is shown: a toast now, the General section later.
export let last_diag_sent = '';

function send_diag(reason: string | null): void {
  invoke_command('diag_send', { reason })
    .then((text) => {
      if (typeof text === 'string' && text) last_diag_sent = text;
      app_store.getState().showToast(t('settings.diagSent'));
    })
    .catch(() => {});
}

/** A report after a receiver or rig failure, at most one per 30 minutes and four a day. */
export function send_auto_diag(reason: string): boolean {
  const s = settings();
  if (!has_site_identity(s) || !sharing(s)) return false;
  const now = Date.now();
  diagTimes = diagTimes.filter((at) => now - at < DAY_MS);
  if (diagTimes.length >= DIAG_DAY_MAX) return false;
  const last = diagTimes.at(-1);
  if (last !== undefined && now - last < DIAG_GAP_MS) return false;
  diagTimes.push(now);
  setTimeout(() => send_diag(String(reason).slice(0, 200)), DIAG_DELAY_MS);
  return true;
}

export function start_site_checkin(): void {
  if (started) return;
  started = true;
  void register_install();
  setInterval(() => {
    if (app_store.getState().rxStatus?.running) usage_counters.rx_min += 1;
  }, RX_MIN_MS);
  lastTick = Date.now();
  setInterval(() => {
    const now = Date.now();
    if (now - lastTick > 90_000) schedule_ping(5000);
    lastTick = now;
  }, TICK_MS);
  setInterval(() => void send_light_ping(), LIGHT_MS);
  globalThis.document?.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && Date.now() - lastPingOk > 630_000) schedule_ping(2000);
  });
  schedule_ping(FIRST_PING_MS);
}
