// The root of the page: header, panes of the shown tab, dialogs, the toast
// and the window-wide keys.
import { useCallback, useEffect, useRef, useState, type CSSProperties } from 'react';
import { useTranslation } from 'react-i18next';
import { app_info_once } from '../app_info';
import { mark_seen, read_reminders, reminder_blinks } from '../sats/reminders';
import { app_store, useApp, type Tab } from '../store';
import { is_mac } from '../tables';
import { Clock } from './Clock';
import { hotkey_action, is_editing, tab_order } from './hotkeys';
import { KeysDialog } from './KeysDialog';
import { drag_split, next_map_mode, read_split, type MapMode } from './layout';
import { LogQsoDialog } from './LogQsoDialog';
import {
  DxTab, EntryPanel, ForecastTab, LogPane, MapPane, PhoneTab, RadioTab, SatsTab, SettingsDialog, SetupDialog,
} from './screens';
import { ServerMessageDialog, UpdateDialog, UpdatedDialog } from './SiteDialogs';
import { maybe_guess_grid, run_reminder_check } from './watchers';

const NARROW_QUERY = '(max-width: 1719px)';
const REMINDER_MS = 15_000;

const TAB_LABEL: Record<Tab, string> = {
  log: 'nav.tabLog', sdr: 'nav.tabSdr', both: 'nav.tabBoth', forecast: 'nav.tabForecast',
  sats: 'nav.tabSats', dx: 'nav.tabDx', phone: 'nav.tabPhone',
};
const TAB_HINT: Partial<Record<Tab, string>> = {
  both: 'nav.tabBothHint', forecast: 'nav.tabForecastHint', sats: 'nav.tabSatsHint', dx: 'nav.tabDxHint',
  phone: 'nav.tabPhoneHint',
};

function useNarrow(): boolean {
  const query = () => (typeof window.matchMedia === 'function' ? window.matchMedia(NARROW_QUERY) : null);
  const [narrow, setNarrow] = useState(() => query()?.matches ?? false);
  useEffect(() => {
    const mq = query();
    if (!mq) return;
    const on = () => setNarrow(mq.matches);
    on();
    mq.addEventListener('change', on);
    return () => mq.removeEventListener('change', on);
  }, []);
  return narrow;
}

function AppVersion() {
  const [v, setV] = useState('');
  useEffect(() => {
    let live = true;
    void app_info_once().then((info) => live && setV(info.app_version || info.version || ''));
    return () => {
      live = false;
    };
  }, []);
  return (
    <span id="app-version" className="brand-ver mono faint">
      {v}
    </span>
  );
}

export default function App() {
  const { t } = useTranslation();
  const tab = useApp((s) => s.tab);
  const settings = useApp((s) => s.settings);
  const setupOpen = useApp((s) => s.setupOpen);
  const settingsOpen = useApp((s) => s.settingsOpen);
  const serverMsg = useApp((s) => s.serverMsg);
  const toast = useApp((s) => s.toast);
  const narrow = useNarrow();
  const [mapMode, setMapMode] = useState<MapMode>('split');
  const [keysOpen, setKeysOpen] = useState(false);
  const [split, setSplit] = useState(() => read_split(settings.both_split));
  const [, setTick] = useState(0);
  const rootRef = useRef<HTMLDivElement>(null);
  const dragging = useRef(false);

  useEffect(() => {
    void app_store.getState().init();
  }, []);

  // The combined tab needs a wide window, whichever way it was asked for.
  useEffect(() => {
    if (narrow && tab === 'both') app_store.getState().setTab('log');
  }, [narrow, tab]);

  useEffect(() => setSplit(read_split(settings.both_split)), [settings.both_split]);

  useEffect(() => maybe_guess_grid(), [settings]);

  // The tab buttons are drawn again only when the blinking changes: a render
  // of the root renders every pane below it.
  useEffect(() => {
    let blinking = reminder_blinks(read_reminders(app_store.getState().settings.sats_alerts), Date.now());
    const id = setInterval(() => {
      run_reminder_check();
      const now = reminder_blinks(read_reminders(app_store.getState().settings.sats_alerts), Date.now());
      if (now !== blinking) setTick((n) => n + 1);
      blinking = now;
    }, REMINDER_MS);
    return () => clearInterval(id);
  }, []);

  // Showing the Satellites tab counts as seeing its reminders.
  useEffect(() => {
    if (tab !== 'sats') return;
    const { list, changed } = mark_seen(read_reminders(app_store.getState().settings.sats_alerts));
    if (changed) app_store.getState().saveSettings({ sats_alerts: JSON.stringify(list) }).catch(() => {});
  }, [tab, settings.sats_alerts]);

  const onKey = useCallback(
    (e: KeyboardEvent) => {
      const s = app_store.getState();
      const r = hotkey_action(e, { mac: is_mac(), wide: !narrow, tab: s.tab, editing: is_editing(document.activeElement) });
      if (r.preventDefault) e.preventDefault();
      const a = r.action;
      if (!a) return;
      if (a.kind === 'tab') s.setTab(a.tab);
      else if (a.kind === 'keys') setKeysOpen((o) => !o);
      else if (a.kind === 'logView') s.setLogView(a.view);
      else if (a.kind === 'mapView') setMapMode(next_map_mode);
      else if (a.kind === 'focusCall') document.querySelector<HTMLInputElement>('.sidebar input')?.focus();
    },
    [narrow],
  );

  useEffect(() => {
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onKey]);

  useEffect(() => {
    if (!keysOpen) return;
    const esc = (e: KeyboardEvent) => e.key === 'Escape' && setKeysOpen(false);
    window.addEventListener('keydown', esc);
    return () => window.removeEventListener('keydown', esc);
  }, [keysOpen]);

  const startDrag = (e: React.MouseEvent) => {
    e.preventDefault();
    dragging.current = true;
    let share = split;
    const move = (ev: MouseEvent) => {
      const box = rootRef.current?.getBoundingClientRect();
      if (!box) return;
      share = drag_split(ev.clientY, box.top, box.height);
      setSplit(share);
    };
    const up = () => {
      dragging.current = false;
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', up);
      app_store.getState().saveSettings({ both_split: share.toFixed(3) }).catch(() => {});
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', up);
  };

  const both = tab === 'both';
  const logSide = tab === 'log' || both;
  const satsBlink = tab !== 'sats' && reminder_blinks(read_reminders(settings.sats_alerts), Date.now());
  const station = settings.my_call || settings.swl_id || '—';
  const rootStyle = both ? ({ '--upper': `${(split * 100).toFixed(2)}%` } as CSSProperties) : undefined;

  return (
    <div ref={rootRef} className={`app tab-${tab}${both ? ' both' : ''}`} style={rootStyle}>
      <header className="header">
        <div className="brand">
          <img src="/brand-mark.svg" alt="" className="brand-mark" />
          <span className="brand-name">Kestrelon</span>
          <AppVersion />
        </div>
        <nav className="view-toggle tabs">
          {tab_order.map((id) => (
            <button
              key={id}
              type="button"
              data-tab={id}
              className={[id === tab ? 'active' : '', id === 'both' ? 'tab-both' : '', id === 'sats' && satsBlink ? 'blink' : '']
                .filter(Boolean)
                .join(' ')}
              title={TAB_HINT[id] ? t(TAB_HINT[id]!) : undefined}
              onClick={() => app_store.getState().setTab(id)}
            >
              {t(TAB_LABEL[id])}
            </button>
          ))}
        </nav>
        {tab !== 'sdr' && (
          <div className="station">
            <b className="mono">{station}</b>
            {settings.my_grid && <span className="station-grid mono dim">{settings.my_grid}</span>}
          </div>
        )}
        <Clock />
        {logSide && (
          <div className="view-toggle map-switch">
            <button type="button" className={mapMode === 'map' ? 'active' : ''} onClick={() => setMapMode('map')}>
              {t('nav.map')}
            </button>
            <button
              type="button"
              className={mapMode === 'split' ? 'active' : ''}
              title={`${t('nav.map')} + ${t('nav.log')}`}
              aria-label="⫿"
              onClick={() => setMapMode('split')}
            >
              {/* Drawn rather than typed: the split sign is missing from most fonts. */}
              <svg className="split-icon" viewBox="0 0 12 12" aria-hidden="true">
                <rect x="1" y="1" width="10" height="4" rx="1" />
                <rect x="1" y="7" width="10" height="4" rx="1" />
              </svg>
            </button>
            <button type="button" className={mapMode === 'log' ? 'active' : ''} onClick={() => setMapMode('log')}>
              {t('nav.log')}
            </button>
          </div>
        )}
        <button type="button" className="mini keys-btn" title={t('keys.title')} onClick={() => setKeysOpen(true)}>
          ?
        </button>
        <button type="button" className="settings-btn" onClick={() => app_store.getState().openSettings(true)}>
          <svg className="gear" viewBox="0 0 16 16" aria-hidden="true">
            <circle cx="8" cy="8" r="5.2" strokeWidth="2.6" strokeDasharray="2.05 2.03" />
            <circle cx="8" cy="8" r="3.2" strokeWidth="1.6" />
          </svg>
          <span className="settings-text">{t('nav.settings')}</span>
        </button>
      </header>

      <aside className="sidebar" hidden={!logSide}>
        <EntryPanel />
      </aside>
      <main className={`main${mapMode === 'map' ? ' map-only' : mapMode === 'log' ? ' log-only' : ''}`} hidden={!logSide}>
        {mapMode !== 'log' && <MapPane />}
        {mapMode !== 'map' && <LogPane />}
      </main>
      {both && <div className="splitter" title={t('nav.splitHint')} onMouseDown={startDrag} />}
      <RadioTab active={tab === 'sdr' || both} compact={both} />
      {tab === 'forecast' && <ForecastTab />}
      <SatsTab active={tab === 'sats'} />
      <DxTab active={tab === 'dx'} />
      <PhoneTab active={tab === 'phone'} />

      {setupOpen && <SetupDialog />}
      <UpdateDialog />
      <UpdatedDialog />
      {settingsOpen && <SettingsDialog />}
      {keysOpen && <KeysDialog onClose={() => setKeysOpen(false)} />}
      {serverMsg && !setupOpen && <ServerMessageDialog />}
      <LogQsoDialog />

      {toast && (
        <div className="toast" role="status">
          {toast}
        </div>
      )}
    </div>
  );
}
