// The page's one state store: settings, lists, what the core reports through
// events, and the polls and timers that keep them fresh.
import { createStore } from 'zustand/vanilla';
import { useStore } from 'zustand';
import { core_api, heard_api, is_not_built, pota_api, site_api, type Qso } from './api';
import { listen_event } from './core_bridge';
import { readable_error } from './errors';
import { alert_reasons, beep, empty_worked, prune_alert_memory, wanted_reasons, type Worked } from './alerts';
import { locator_center } from './geo/locator';
import { region_of_call } from './geo/regions';
import { entity_name } from './geo/flag_codes';
import { change_language, i18n, pick_language, t } from './i18n';
import { mask_secrets } from './secrets';
import type { Settings } from './tables';
import { count_usage } from './usage';

export type Tab = 'log' | 'sdr' | 'both' | 'forecast' | 'sats' | 'dx' | 'phone';
export type LogView = 'qsos' | 'heard' | 'roster' | 'stats';
type Rec = Record<string, any>;

export interface Filter {
  search: string;
  band: string;
  mode: string;
}

export interface AppState {
  settings: Settings;
  settingsLoaded: boolean;
  qsos: Qso[];
  filter: Filter;
  callInfo: Rec | null;
  lookup: Rec | null;
  dx: Rec | null;
  editing: Qso | null;
  // Set when the edited contact was deleted: the entry form drops it.
  editGone: boolean;
  // More contacts than the first page exist for the filter.
  qsosMore: boolean;
  // The first list of contacts has arrived: an empty list means an empty log.
  qsosLoaded: boolean;
  toast: string | null;
  settingsOpen: boolean;
  settingsSection: string;
  setupOpen: boolean;
  serverMsg: { id: string; title: string; text: string; url: string; repeat: boolean } | null;
  update: Rec | null;
  updated: Rec | null;
  logPrompt: (Qso & { _source?: string }) | null;
  myPos: { lat: number; lon: number; exact: boolean } | null;
  spots: Record<string, Rec>;
  wsjtx: { lastSeen: number };
  detect: { at: number; band: string; mode: string; source: string };
  signal: Rec | null;
  alerts: Record<string, { at: number; reasons: string[] }>;
  pota: Record<string, Rec>;
  fillCall: string | null;
  fillQuiet: boolean;
  fillExtra: Rec | null;
  rxStatus: Rec | null;
  remoteApi: Rec | null;
  phoneOn: string;
  rxDecodes: Rec[];
  aprs: Record<string, Rec>;
  aprsLog: Rec[];
  tab: Tab;
  logView: LogView;
  cloudInfo: Rec | null;
  logupState: Record<string, Rec>;
  dxLive: Rec[];
  dxLast: number;
  dxState: 'off' | 'ok' | 'err';
  heard: Rec[];
  heardCount: number;
  worked: Worked;
  watchCall: string | null;
  tuneRequest: Rec | null;

  init(): Promise<void>;
  saveSettings(map: Settings): Promise<void>;
  reload(): Promise<void>;
  reloadHeard(): Promise<void>;
  setFilter(partial: Partial<Filter>): Promise<void>;
  setLogView(view: LogView): void;
  resolveMyPos(): Promise<void>;
  setFillCall(call: string | null, quiet?: boolean, extra?: Rec | null): void;
  setTab(tab: Tab): void;
  setTuneRequest(req: Rec | null): void;
  setWatchCall(call: string | null): void;
  clearSpots(): void;
  setCallInfo(v: Rec | null): void;
  setDx(v: Rec | null): void;
  setEditing(v: Qso | null): void;
  setEditGone(v: boolean): void;
  loadMoreQsos(): Promise<void>;
  setLookup(v: Rec | null): void;
  showToast(text: string): void;
  openSettings(open: boolean, section?: string): void;
  openSetup(open: boolean): void;
  setServerMsg(v: AppState['serverMsg']): void;
  setUpdate(v: Rec | null): void;
  setUpdated(v: Rec | null): void;
  setLogPrompt(v: AppState['logPrompt']): void;
  setRemoteApi(v: Rec | null): void;
  setPhoneOn(v: string): void;
}

export const TOAST_MS = 4000;
export const DX_TICK_MS = 3000;
export const DX_FIRST_MS = 4000;
export const POTA_MS = 120_000;
export const SWEEP_MS = 30_000;
export const HEARD_DEBOUNCE_MS = 3000;
export const SETTINGS_RETRY_MS = 5000;
const DECODES_MAX = 200;
const DX_MAX = 2000;
const HEARD_LIMIT = 2000;

let toastTimer: ReturnType<typeof setTimeout> | null = null;
let started = false;
let settingsRetry: ReturnType<typeof setTimeout> | null = null;
let dxBusy = false;
let dxTicks = 0;
let heardTimer: ReturnType<typeof setTimeout> | null = null;
let listSeq = 0;
let moreBusy = false;
let keepPages = true;
// Work that starts once the first settings and lists are in. boot.ts hands
// the background tasks over, so the store knows none of them.
const starters: (() => void)[] = [];

export function when_started(start: () => void): void {
  if (started) start();
  else starters.push(start);
}
// The core's page size when no limit is sent.
export const QSO_PAGE = 5000;

const to_set = (v: unknown) => new Set(Array.isArray(v) ? v.map(String) : []);

export const app_store = createStore<AppState>()((set, get) => ({
  settings: {},
  settingsLoaded: false,
  qsos: [],
  filter: { search: '', band: '', mode: '' },
  callInfo: null,
  lookup: null,
  dx: null,
  editing: null,
  editGone: false,
  qsosMore: false,
  qsosLoaded: false,
  toast: null,
  settingsOpen: false,
  settingsSection: '',
  setupOpen: false,
  serverMsg: null,
  update: null,
  updated: null,
  logPrompt: null,
  myPos: null,
  spots: {},
  wsjtx: { lastSeen: 0 },
  detect: { at: 0, band: '', mode: '', source: '' },
  signal: null,
  alerts: {},
  pota: {},
  fillCall: null,
  fillQuiet: false,
  fillExtra: null,
  rxStatus: null,
  remoteApi: null,
  phoneOn: '',
  rxDecodes: [],
  aprs: {},
  aprsLog: [],
  tab: 'log',
  logView: 'qsos',
  cloudInfo: null,
  logupState: {},
  dxLive: [],
  dxLast: 0,
  dxState: 'off',
  heard: [],
  heardCount: 0,
  worked: empty_worked(),
  watchCall: null,
  tuneRequest: null,

  async init() {
    let settings: Settings;
    try {
      settings = (await core_api.getSettings()) ?? {};
    } catch {
      // Without settings nothing else can start; ask again rather than
      // leaving the page dead for the rest of its life.
      if (!settingsRetry) {
        settingsRetry = setTimeout(() => {
          settingsRetry = null;
          void get().init();
        }, SETTINGS_RETRY_MS);
      }
      return;
    }
    change_language(pick_language(settings.language, globalThis.navigator?.language));
    set({ settings, settingsLoaded: true });
    await Promise.all([get().reload(), get().resolveMyPos()]);
    if (!settings.my_call && settings.setup_done !== '1') set({ setupOpen: true });

    if (started) return;
    started = true;
    for (const start of starters) start();
    subscribe_events();
    setTimeout(() => void dx_tick(true), DX_FIRST_MS);
    setInterval(() => void dx_tick(false), DX_TICK_MS);
    void load_pota();
    setInterval(() => void load_pota(), POTA_MS);
    setInterval(sweep, SWEEP_MS);
  },

  async saveSettings(map) {
    await core_api.saveSettings(map);
    const before = get().settings;
    // A typed secret is kept only as the mask the core answers for it.
    set((s) => ({ settings: { ...s.settings, ...mask_secrets(map) } }));
    if ('language' in map && map.language && map.language !== before.language) change_language(map.language);
    if ('my_grid' in map || 'my_call' in map) await get().resolveMyPos();
  },

  async reload() {
    const ticket = ++listSeq;
    // A refresh keeps the pages already scrolled through, so the table does
    // not jump back; a new filter starts again from the first page.
    const have = keepPages ? get().qsos.length : 0;
    keepPages = true;
    const filter = have > QSO_PAGE ? { ...get().filter, limit: have, offset: 0 } : get().filter;
    const [qsos, worked, count] = await Promise.allSettled([
      core_api.listQsos(filter),
      heard_api.workedSets(),
      heard_api.count(),
    ]);
    const fresh = ticket === listSeq && qsos.status === 'fulfilled' && Array.isArray(qsos.value);
    set((s) => ({
      qsos: fresh ? qsos.value : s.qsos,
      qsosMore: fresh ? qsos.value.length >= Math.max(QSO_PAGE, have) : s.qsosMore,
      qsosLoaded: s.qsosLoaded || fresh,
      worked: worked.status === 'fulfilled' && worked.value
        ? {
            countries: to_set(worked.value.countries),
            grids: to_set(worked.value.grids),
            confirmed: to_set(worked.value.confirmed),
            conts: to_set(worked.value.conts),
            cqz: to_set(worked.value.cqz),
          }
        : s.worked,
      heardCount: count.status === 'fulfilled' && typeof count.value === 'number' ? count.value : s.heardCount,
    }));
    if (get().logView === 'heard') await get().reloadHeard();
  },

  async reloadHeard() {
    const f = get().filter;
    const [list, count] = await Promise.allSettled([
      heard_api.list({ search: f.search, band: f.band, mode: f.mode, limit: HEARD_LIMIT }),
      heard_api.count(),
    ]);
    set((s) => ({
      heard: list.status === 'fulfilled' && Array.isArray(list.value) ? list.value : s.heard,
      heardCount: count.status === 'fulfilled' && typeof count.value === 'number' ? count.value : s.heardCount,
    }));
  },

  async setFilter(partial) {
    set((s) => ({ filter: { ...s.filter, ...partial } }));
    keepPages = false;
    await get().reload();
  },

  setLogView(view) {
    set({ logView: view });
    if (view === 'heard') void get().reloadHeard();
  },

  async resolveMyPos() {
    const s = get().settings;
    const c = locator_center(s.my_grid);
    if (c) return set({ myPos: { lat: c[0], lon: c[1], exact: true } });
    if (!s.my_call) return set({ myPos: null });
    try {
      const info = await core_api.callInfo(s.my_call, null);
      const cty = info?.cty;
      if (!cty) return set({ myPos: null });
      const region = region_of_call(String(s.my_call).toUpperCase(), String(cty.primary_prefix ?? ''));
      const pos = region ?? cty;
      set({ myPos: { lat: Number(pos.lat), lon: Number(pos.lon), exact: false } });
    } catch {
      set({ myPos: null });
    }
  },

  setFillCall(call, quiet = false, extra = null) {
    set({ fillCall: call || null, fillQuiet: Boolean(quiet), fillExtra: call ? extra ?? null : null });
  },
  setTab: (tab) => set({ tab }),
  setTuneRequest: (tuneRequest) => set({ tuneRequest }),
  setWatchCall: (watchCall) => set({ watchCall }),
  clearSpots: () => set({ spots: {}, rxDecodes: [], aprs: {}, aprsLog: [], watchCall: null }),
  setCallInfo: (callInfo) => set({ callInfo }),
  setDx: (dx) => set({ dx }),
  setEditing: (editing) => set({ editing }),
  setEditGone: (editGone) => set({ editGone }),

  // Long logs arrive page by page as the table scrolls towards their end.
  async loadMoreQsos() {
    const s = get();
    if (!s.qsosMore || moreBusy) return;
    moreBusy = true;
    const ticket = listSeq;
    try {
      const page = await core_api.listQsos({ ...s.filter, limit: QSO_PAGE, offset: s.qsos.length });
      if (ticket !== listSeq || !Array.isArray(page)) return;
      set((st) => ({ qsos: [...st.qsos, ...page], qsosMore: page.length >= QSO_PAGE }));
    } catch {
      // The next scroll asks again.
    } finally {
      moreBusy = false;
    }
  },

  setLookup(lookup) {
    set((s) => {
      const call = lookup?.call ? String(lookup.call).toUpperCase() : '';
      const spot = call ? s.spots[call] : undefined;
      const grid = String(lookup?.gridsquare ?? '').toUpperCase();
      const c = grid ? locator_center(grid) : null;
      if (!spot || spot.grid || !c) return { lookup };
      return { lookup, spots: { ...s.spots, [call]: { ...spot, grid, lat: c[0], lon: c[1] } } };
    });
  },

  showToast(text) {
    if (toastTimer) clearTimeout(toastTimer);
    set({ toast: readable_error(text) });
    toastTimer = setTimeout(() => {
      toastTimer = null;
      set({ toast: null });
    }, TOAST_MS);
  },

  openSettings: (open, section = '') => set({ settingsOpen: open, settingsSection: section || '' }),
  openSetup: (setupOpen) => set({ setupOpen }),
  setServerMsg: (serverMsg) => set({ serverMsg }),
  setUpdate: (update) => set({ update }),
  setUpdated: (updated) => set({ updated }),
  setLogPrompt: (logPrompt) => set({ logPrompt }),
  setRemoteApi: (remoteApi) => set({ remoteApi }),
  setPhoneOn: (phoneOn) => set({ phoneOn }),
}));

export function useApp<T>(selector: (s: AppState) => T): T {
  return useStore(app_store, selector);
}

const get = () => app_store.getState();
const set = app_store.setState;

function toast_event(e: { payload: unknown }) {
  get().showToast(typeof e.payload === 'string' ? e.payload : JSON.stringify(e.payload));
}

function alert_check(spot: Rec) {
  const s = get();
  const myCall = String(s.settings.my_call ?? '').toUpperCase();
  const reasons = alert_reasons(spot, s.settings, s.worked, myCall, s.pota);
  if (!reasons) return;
  const call = String(spot.call);
  set((st) => ({ alerts: { ...st.alerts, [call]: { at: Date.now(), reasons } } }));
  const text = [call, spot.band, reasons.map((r) => t(`alerts.${r}`)).join(', ')].filter(Boolean).join(' · ');
  s.showToast(spot.entity ? `${text} · ${entity_name(spot.entity, i18n.language)}` : text);
  const sound = s.settings.alert_sound;
  if (sound === '1' || (reasons.includes('me') && sound !== '0')) beep();
}

// Spots come in bursts (a slot's decodes, WSJT-X catching up): one after a
// quiet spell is shown at once, those right behind it together a moment
// later, so that the page draws once a burst instead of once a spot.
export const SPOT_BATCH_MS = 150;
let spotBatch: Rec[] = [];
let spotTimer: ReturnType<typeof setTimeout> | null = null;

function take_spots(batch: Rec[]) {
  const now = Date.now();
  set((s) => {
    const spots = { ...s.spots };
    for (const p of batch) {
      const call = String(p.call);
      spots[call] = { ...p, grid: p.grid || spots[call]?.grid || null, seen: now };
    }
    const last = batch[batch.length - 1];
    return { spots, detect: { at: now, band: last.band ?? '', mode: last.mode ?? '', source: s.rxStatus?.running ? 'SDR' : 'WSJT-X' } };
  });
  for (const call of new Set(batch.map((p) => String(p.call)))) alert_check(get().spots[call]);
}

function spot_arrived(p: Rec) {
  if (spotTimer) {
    spotBatch.push(p);
    return;
  }
  take_spots([p]);
  spotTimer = setTimeout(() => {
    spotTimer = null;
    const batch = spotBatch;
    spotBatch = [];
    if (batch.length) take_spots(batch);
  }, SPOT_BATCH_MS);
}

const handlers: Record<string, (e: { payload: any }) => void> = {
  'wsjtx:decode': ({ payload }) => {
    if (!payload || !payload.call) return;
    count_usage('decodes');
    spot_arrived(payload);
  },
  'wsjtx:status': () => set({ wsjtx: { lastSeen: Date.now() } }),
  'wsjtx:heartbeat': () => set({ wsjtx: { lastSeen: Date.now() } }),
  'wsjtx:close': () => set({ wsjtx: { lastSeen: 0 } }),
  'wsjtx:error': toast_event,
  'wsjtx:lost': ({ payload }) => get().showToast(t('wsjtx.lost', { n: Number(payload?.qsos ?? 0) })),
  'wsjtx:refused': ({ payload }) =>
    get().showToast(t('wsjtx.refused', { from: String(payload?.from ?? ''), call: String(payload?.call ?? '') })),
  'log:changed': () => void get().reload().catch(() => {}),
  'log:heard': () => {
    if (heardTimer) return;
    heardTimer = setTimeout(async () => {
      heardTimer = null;
      try {
        const n = await heard_api.count();
        if (typeof n === 'number') set({ heardCount: n });
      } catch {
        // A later event tries again.
      }
      if (get().logView === 'heard') void get().reloadHeard();
    }, HEARD_DEBOUNCE_MS);
  },
  'rx:status': ({ payload }) => set({ rxStatus: payload }),
  'rx:error': toast_event,
  'rx:notice': toast_event,
  'rx:detect': ({ payload }) => set({ signal: { ...payload, at: Date.now() } }),
  'rx:aprs': ({ payload }) => {
    if (!payload) return;
    const p = { ...payload, at: Date.now() };
    const key = String((p.kind === 'object' || p.kind === 'item') && p.target ? p.target : p.src);
    set((s) => {
      const aprsLog = [p, ...s.aprsLog].slice(0, DECODES_MAX);
      const hasPos = p.lat !== null && p.lat !== undefined && p.lon !== null && p.lon !== undefined;
      if (hasPos) return { aprsLog, aprs: { ...s.aprs, [key]: p } };
      if (s.aprs[key]) return { aprsLog, aprs: { ...s.aprs, [key]: { ...s.aprs[key], at: p.at } } };
      return { aprsLog };
    });
  },
  'rx:decode': ({ payload }) => {
    if (!payload) return;
    const s = get();
    if (s.rxDecodes.some((d) => d.slot_utc === payload.slot_utc && d.text === payload.text)) return;
    count_usage('decodes');
    set((st) => ({ rxDecodes: [payload, ...st.rxDecodes].slice(0, DECODES_MAX) }));
  },
  'cloud:info': ({ payload }) => {
    const p = payload ?? {};
    set((s) => {
      if (p.at === undefined || p.at === null || p.error) return { cloudInfo: p };
      const extra: Settings = { cloud_last: String(p.at), cloud_last_n: String(p.qsos ?? '') };
      if (p.code) extra.cloud_code = String(p.code);
      return { cloudInfo: p, settings: { ...s.settings, ...extra } };
    });
  },
  'logup:state': ({ payload }) => {
    if (!payload?.service) return;
    set((s) => ({ logupState: { ...s.logupState, [payload.service]: payload } }));
  },
};

export const store_events = Object.keys(handlers);

function subscribe_events() {
  for (const [event, handler] of Object.entries(handlers)) {
    listen_event(event, handler).catch(() => {});
  }
}

async function dx_tick(forced: boolean) {
  const s = get();
  // The feed is the site's: asked for only while the user shares with it.
  if (dxBusy || !s.settings.site_token || s.settings.site_share !== '1') return;
  if (!forced && s.tab !== 'dx') {
    dxTicks++;
    if (dxTicks % 10 !== 0) return;
  }
  dxBusy = true;
  try {
    const since = s.dxLast;
    const answer = await site_api.get(`/api/v1/dx?since=${since}&limit=${since > 0 ? 1000 : 500}&hours=24`);
    const now = Date.now();
    const known = new Map(get().dxLive.map((r) => [r.id, r]));
    const fresh: Rec[] = [];
    for (const row of Array.isArray(answer?.rows) ? answer.rows : []) {
      const old = known.get(row.id);
      const merged = { ...row, seen: old ? old.seen : since > 0 ? now : 0 };
      if (!old && since > 0) fresh.push(merged);
      known.set(row.id, merged);
    }
    const cutoff = now / 1000 - 86400;
    const rows = [...known.values()]
      .filter((r) => Number(r.ts) >= cutoff)
      .sort((a, b) => Number(b.ts) - Number(a.ts) || Number(b.id) - Number(a.id))
      .slice(0, DX_MAX);
    set((st) => ({ dxLive: rows, dxLast: Math.max(st.dxLast, Number(answer?.last) || 0), dxState: 'ok' }));
    if (fresh.length && get().settings.dx_alert === '1') dx_alert(fresh);
  } catch (err) {
    set({ dxState: 'err' });
    if (!is_not_built(err)) console.warn('dx feed poll failed');
  } finally {
    dxBusy = false;
  }
}

function dx_alert(fresh: Rec[]) {
  const s = get();
  for (const row of fresh) {
    const reasons = wanted_reasons({ entity: row.entity, grid: row.grid, cont: row.cont }, s.settings, s.worked);
    if (!reasons.length) continue;
    const text = [row.call, row.band, row.mode, reasons.map((r) => t(`map.want_${r}`)).join(', ')]
      .filter(Boolean)
      .join(' · ');
    s.showToast(row.entity ? `${text} · ${entity_name(row.entity, i18n.language)}` : text);
    if (s.settings.alert_sound !== '0') beep();
    return;
  }
}

async function load_pota() {
  try {
    const spots = await pota_api.spots();
    if (!Array.isArray(spots)) return;
    const pota: Record<string, Rec> = {};
    for (const spot of spots) {
      const key = String(spot?.activator ?? '').toUpperCase().split('/')[0];
      if (key) pota[key] = spot;
    }
    set({ pota });
  } catch {
    // The old map stays.
  }
}

export function spot_ttl_ms(settings: Settings): number {
  const n = Number(settings.spot_ttl_min);
  return (Number.isFinite(n) && n > 0 ? n : 2) * 60_000;
}

export function sweep(now = Date.now()) {
  // A map with nothing to drop stays the same object, so nothing that shows
  // it draws again on an idle page.
  const keep = <T extends Rec>(m: Record<string, T>, field: string, ms: number) => {
    const kept = Object.entries(m).filter(([, v]) => now - Number(v[field]) <= ms);
    return kept.length === Object.keys(m).length ? m : Object.fromEntries(kept);
  };
  set((s) => ({
    spots: keep(s.spots, 'seen', spot_ttl_ms(s.settings)),
    aprs: keep(s.aprs, 'at', 3_600_000),
    alerts: keep(s.alerts, 'at', 600_000),
  }));
  prune_alert_memory(now);
}

// Setting keys whose values must not be readable from the page's globals.
const SECRET_KEY = /(^site_token$|pass|password|token|secret|_key$|^qrz_key|api|cloud_code)/i;

export function redact_settings(s: Settings): Settings {
  return Object.fromEntries(Object.entries(s).map(([k, v]) => [k, SECRET_KEY.test(k) && v ? '•••' : v]));
}

/** The store for inspection (main.tsx hands it to window.__quorin): the state with secrets masked. */
export const store_inspector = {
  getState: () => {
    const s = app_store.getState();
    return { ...s, settings: redact_settings(s.settings) };
  },
  subscribe: app_store.subscribe,
};
