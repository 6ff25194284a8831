// The lower pane of the log screen: contacts, roster, heard stations and
// statistics, with the filter toolbar and ADIF import and export.
import { memo, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { core_api, heard_api, type Qso } from '../api';
import { invoke_command, open_file_dialog, PAGE_DIALOGS, save_file_dialog } from '../core_bridge';
import { save_error_text } from '../errors';
import { EntityFlag } from '../geo/flags';
import { entity_name } from '../geo/flag_codes';
import { region_key_for_entity, region_name, region_of_call } from '../geo/regions';
import { i18n, mhz_text } from '../i18n';
import { app_store, useApp, type LogView } from '../store';
import { band_list, mode_list } from '../tables';
import { FOCUS_CALL_EVENT } from './QsoEntry';
import { RosterView } from './RosterView';
import { fmt_date, fmt_time, shown_mode } from './rules';
import { StatsView } from './StatsView';

export const ROW_PX = 26;
const OVERSCAN = 12;
const MORE_AHEAD = 200;

/** The slice of rows a scroll position shows, with some rows either side. */
export function visible_range(scrollTop: number, height: number, total: number, row = ROW_PX, over = OVERSCAN) {
  const first = Math.max(0, Math.floor(scrollTop / row) - over);
  const last = Math.min(total, Math.ceil((scrollTop + height) / row) + over);
  return { first, last: Math.max(first, last) };
}

async function confirm_box(message: string): Promise<boolean> {
  try {
    const a = await invoke_command('plugin:dialog|message', { message, buttons: 'OkCancel', kind: 'warning' });
    return a === true || a === 'Ok';
  } catch (err) {
    if (err === PAGE_DIALOGS) return window.confirm(message);
    throw err;
  }
}

export async function delete_contact(q: Qso): Promise<void> {
  const s = app_store.getState();
  if (q.id === null || q.id === undefined) return;
  let ok = false;
  try {
    ok = await confirm_box(i18n.t('log.confirmDelete', { call: q.call }));
  } catch (err) {
    s.showToast(String(err));
    return;
  }
  if (!ok) return;
  try {
    await core_api.deleteQso(q.id);
  } catch (err) {
    s.showToast(String(err));
    return;
  }
  if (app_store.getState().editing?.id === q.id) {
    app_store.setState({ editGone: true });
    app_store.getState().setEditing(null);
  }
  await app_store.getState().reload().catch(() => {});
}

export async function import_adif(): Promise<void> {
  const s = app_store.getState();
  try {
    const path = await open_file_dialog({ multiple: false, filters: [{ name: 'ADIF', extensions: ['adi', 'adif', 'txt'] }] });
    if (!path) return;
    const r = await core_api.importAdif(String(path));
    s.showToast(i18n.t('log.imported', { imported: r?.imported ?? 0, duplicates: r?.duplicates ?? 0, skipped: r?.skipped ?? 0 }));
    await s.reload().catch(() => {});
  } catch (err) {
    s.showToast(String(err) === NOT_ADIF ? i18n.t('log.notAdif') : String(err));
  }
}

// The core's answer for a file that holds no ADIF at all.
const NOT_ADIF = 'not an ADIF file';

export async function export_adif(heard = false): Promise<void> {
  const s = app_store.getState();
  let path = '';
  try {
    path = String((await save_file_dialog({
      defaultPath: heard ? 'kestrelon-swl.adi' : 'kestrelon.adi',
      filters: [{ name: 'ADIF', extensions: ['adi'] }],
    })) ?? '');
    if (!path) return;
    const n = heard ? await heard_api.exportAdif(path) : await core_api.exportAdif(path);
    // The export is the whole log: with a filter set the toast says so.
    const filtered = filter_set(app_store.getState().filter);
    s.showToast(i18n.t(heard ? 'log.exportedSwl' : filtered ? 'log.exportedAll' : 'log.exported', { n }));
  } catch (err) {
    s.showToast(path ? save_error_text(err, path) : String(err));
  }
}

/** Whether a search or filter narrows the list. */
export const filter_set = (f: { search: string; band: string; mode: string }) => Boolean(f.search.trim() || f.band || f.mode);

function pick_row(q: Qso) {
  const s = app_store.getState();
  s.setEditing(q);
  if (q.lat === null || q.lat === undefined || q.lon === null || q.lon === undefined) return;
  const region = region_of_call(String(q.call), region_key_for_entity(q.country ?? null));
  s.setDx({
    call: q.call, lat: Number(q.lat), lon: Number(q.lon), grid: q.gridsquare ?? null, country: q.country ?? null,
    region: region ? region_name(region, i18n.language) : null,
  });
}

/** Both reports as "sent/rcvd"; nothing at all when neither is known. */
export const rst_pair = (sent?: string | null, rcvd?: string | null) => (sent || rcvd ? `${sent ?? ''}/${rcvd ?? ''}` : '');

const QsoRow = memo(function QsoRow({ q, selected }: { q: Qso; selected: boolean }) {
  const { t, i18n } = useTranslation();
  const inet = q.prop_mode === 'INTERNET';
  return (
    <tr
      className={selected ? 'selected' : undefined}
      data-id={q.id ?? undefined}
      onClick={() => pick_row(q)}
      onDoubleClick={() => {
        app_store.getState().setEditing(q);
        window.dispatchEvent(new Event(FOCUS_CALL_EVENT));
      }}
    >
      <td className="mono">{fmt_date(String(q.qso_date ?? ''))}</td>
      <td className="mono">{fmt_time(String(q.time_on ?? ''))}</td>
      <td className="mono call">{q.call}</td>
      <td className="flagcell"><EntityFlag entity={q.country} /></td>
      <td className="cut country">{entity_name(q.country, i18n.language)}</td>
      <td className="mono">{q.gridsquare}</td>
      {inet ? (
        <td className="num inet" title={t('log.viaInternet')}>
          ⌁ {t('log.internetBand')} <span className="dim">{q.band}</span>
        </td>
      ) : (
        <td className="num" title={typeof q.freq === 'number' ? mhz_text(q.freq) : ''}>{q.band}</td>
      )}
      {/* FT4 and others travel as a mode with a submode: the submode is what the operator calls it. */}
      <td title={q.submode ? `${q.mode} · ${q.submode}` : undefined}>{shown_mode(q)}</td>
      <td className="mono">{rst_pair(q.rst_sent, q.rst_rcvd)}</td>
      <td className="cut">{q.name}</td>
      <td className="cut">{q.qth}</td>
      <td className="cut dim">{q.comment}</td>
      <td className="acts">
        <button type="button" className="mini edit-btn" title={t('log.edit')} onClick={(e) => { e.stopPropagation(); app_store.getState().setEditing(q); }}>✎</button>
        <button type="button" className="mini ghost danger del-btn" title={t('log.delete')} onClick={(e) => { e.stopPropagation(); void delete_contact(q); }}>×</button>
      </td>
    </tr>
  );
});

function QsoTable() {
  const { t } = useTranslation();
  const qsos = useApp((s) => s.qsos);
  const loaded = useApp((s) => s.qsosLoaded);
  const narrowed = useApp((s) => filter_set(s.filter));
  const editingId = useApp((s) => s.editing?.id ?? null);
  const box = useRef<HTMLDivElement>(null);
  const [view, setView] = useState({ top: 0, height: 600 });

  useLayoutEffect(() => {
    const el = box.current;
    if (!el) return;
    const measure = () => setView({ top: el.scrollTop, height: el.clientHeight || 600 });
    measure();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);

  const { first, last } = visible_range(view.top, view.height, qsos.length);
  useEffect(() => {
    if (last + MORE_AHEAD >= qsos.length) void app_store.getState().loadMoreQsos();
  }, [last, qsos.length]);

  if (!qsos.length) {
    return <div className="empty log-scroll">{t(!loaded ? 'log.loading' : narrowed ? 'log.noMatch' : 'log.empty')}</div>;
  }
  return (
    <div
      className="log-scroll"
      ref={box}
      onScroll={(e) => {
        const el = e.currentTarget;
        setView({ top: el.scrollTop, height: el.clientHeight || 600 });
      }}
    >
      <table className="qsos fixed">
        {/* Fixed widths: the columns must not jump as other rows scroll in. */}
        <colgroup>
          {[100, 60, 100, 30, 174, 70, 70, 58, 72, 90, 96, null, 58].map((w, i) => <col key={i} style={w ? { width: w } : undefined} />)}
        </colgroup>
        <thead>
          <tr>
            <th>{t('log.date')}</th><th>{t('log.time')}</th><th>{t('log.call')}</th><th />
            <th>{t('log.country')}</th><th>{t('log.grid')}</th><th>{t('log.band')}</th><th>{t('log.mode')}</th>
            <th>{t('log.rst')}</th><th>{t('log.name')}</th><th>{t('log.qth')}</th><th>{t('log.comment')}</th><th />
          </tr>
        </thead>
        <tbody>
          {first > 0 && <tr className="spacer" style={{ height: first * ROW_PX }} />}
          {qsos.slice(first, last).map((q, i) => (
            <QsoRow key={q.id ?? `i${first + i}`} q={q} selected={editingId !== null && q.id === editingId} />
          ))}
          {last < qsos.length && <tr className="spacer" style={{ height: (qsos.length - last) * ROW_PX }} />}
        </tbody>
      </table>
    </div>
  );
}

export function HeardList() {
  const { t } = useTranslation();
  const heard = useApp((s) => s.heard);
  const worked = useApp((s) => s.worked);
  if (!heard.length) return <div className="empty log-scroll">{t('log.emptyHeard')}</div>;
  return (
    <div className="log-scroll">
      <table className="qsos heard">
        <thead>
          <tr>
            <th>{t('log.date')}</th><th>{t('log.time')}</th><th>{t('log.call')}</th><th /><th>{t('log.country')}</th>
            <th>{t('log.grid')}</th><th>{t('log.band')}</th><th>{t('log.mode')}</th><th>{t('log.snr')}</th>
            <th>{t('log.times')}</th><th>{t('log.message')}</th><th>{t('log.receiver')}</th>
          </tr>
        </thead>
        <tbody>
          {heard.map((h, i) => {
            const grid = String(h.gridsquare ?? '');
            const snr = h.snr_best;
            const last = String(h.last_utc ?? '');
            return (
              <tr
                key={h.id ?? i}
                onClick={() => {
                  const s = app_store.getState();
                  const extra: Record<string, unknown> = { grid: h.gridsquare, snr: h.snr_best };
                  if (h.band) extra.band = h.band;
                  if (h.mode) extra.mode = h.mode;
                  s.setFillCall(String(h.call), false, extra);
                  s.setWatchCall(String(h.call));
                  if (h.lat !== null && h.lat !== undefined && h.lon !== null && h.lon !== undefined)
                    s.setDx({ call: h.call, lat: h.lat, lon: h.lon, grid: h.gridsquare, country: h.country });
                }}
              >
                <td className="mono">{last.slice(0, 10)}</td>
                <td className="mono">{last.slice(11, 16)}</td>
                <td className="mono call">{h.call}</td>
                <td className="flagcell"><EntityFlag entity={h.country} /></td>
                <td>
                  {entity_name(h.country, i18n.language)}
                  {h.country && !worked.countries.has(h.country) && <span className="badge new mini">{t('info.newCountry')}</span>}
                </td>
                <td className="mono">
                  {grid}
                  {grid && !worked.grids.has(grid.slice(0, 4).toUpperCase()) && <span className="badge grid mini">{t('info.newGrid')}</span>}
                </td>
                <td>{h.band}</td>
                <td>{h.mode}</td>
                <td className="mono">{snr === null || snr === undefined ? '' : `${snr >= 0 ? '+' : ''}${snr}`}</td>
                <td className="num">{h.count}</td>
                <td className="mono dim">{h.message}</td>
                <td>{h.receiver}</td>
              </tr>
            );
          })}
        </tbody>
      </table>
    </div>
  );
}

const CloudIcon = () => (
  <svg viewBox="0 0 16 16" width="14" height="14" aria-hidden="true">
    <path d="M4.5 12.5h7a3 3 0 0 0 .4-6 4 4 0 0 0-7.7 1A2.5 2.5 0 0 0 4.5 12.5z" fill="none" stroke="currentColor" strokeWidth="1.3" />
  </svg>
);

export function LogTab() {
  const { t } = useTranslation();
  const view = useApp((s) => s.logView);
  const filter = useApp((s) => s.filter);
  const n = useApp((s) => s.qsos.length);
  const more = useApp((s) => s.qsosMore);
  const heardCount = useApp((s) => s.heardCount);
  const spots = useApp((s) => s.spots);
  const cloudOn = useApp((s) => s.settings.cloud_on);
  const cloudLast = useApp((s) => s.settings.cloud_last);
  const live = Object.keys(spots).length;
  const hadLive = useRef(false);
  const rosterSeen = useRef(0);
  let newest = 0;
  for (const k in spots) newest = Math.max(newest, Number(spots[k].seen) || 0);

  useEffect(() => {
    const s = app_store.getState();
    if (live > 0 && !hadLive.current) s.setLogView('roster');
    else if (live === 0 && s.logView === 'roster') s.setLogView('qsos');
    hadLive.current = live > 0;
  }, [live]);
  if (view === 'roster') rosterSeen.current = Math.max(rosterSeen.current, newest);
  const blink = view !== 'roster' && newest > rosterSeen.current && Date.now() - newest < 60_000;

  const setView = (v: LogView) => app_store.getState().setLogView(v);
  const cloudTitle = cloudOn !== '1'
    ? t('log.cloudOff')
    : cloudLast ? `${t('log.cloudAt', { at: cloudLast.slice(0, 16) })}. ${t('log.cloudHint')}` : t('log.cloudHint');
  const btn = (v: LogView, label: string, extra?: React.ReactNode) => (
    <button type="button" data-view={v} className={[view === v ? 'active' : '', v === 'roster' && blink ? 'blink' : ''].filter(Boolean).join(' ')} onClick={() => setView(v)}>
      {label}
      {extra}
    </button>
  );

  return (
    <section className="log">
      <div className="log-toolbar">
        <div className="view-toggle">
          {btn('qsos', t('log.viewQsos'))}
          {btn('roster', t('log.viewRoster'), live > 0 ? <span className="faint"> {live}</span> : null)}
          {btn('heard', t('log.viewHeard'), heardCount > 0 ? <span className="faint"> {heardCount}</span> : null)}
          {btn('stats', t('log.viewStats'))}
        </div>
        <input
          type="search"
          name="search"
          placeholder={t('log.search')}
          value={filter.search}
          onChange={(e) => void app_store.getState().setFilter({ search: e.target.value }).catch(() => {})}
        />
        <select name="band" value={filter.band} onChange={(e) => void app_store.getState().setFilter({ band: e.target.value }).catch(() => {})}>
          <option value="">{t('log.allBands')}</option>
          {band_list.map((b) => <option key={b} value={b}>{b}</option>)}
        </select>
        <select name="mode" value={filter.mode} onChange={(e) => void app_store.getState().setFilter({ mode: e.target.value }).catch(() => {})}>
          <option value="">{t('log.allModes')}</option>
          {mode_list.map((m) => <option key={m} value={m}>{m}</option>)}
        </select>
        {view === 'qsos' && (
          <span className="log-actions">
            <span className="log-count log-wide faint">{t('log.shown', { n })}{more ? '+' : ''}</span>
            <details className="log-more">
              <summary title={t('log.more')}>⋯</summary>
              <div className="log-more-menu">
                <button type="button" onClick={() => void import_adif()}>{t('log.import')}</button>
                <button type="button" onClick={() => void export_adif()}>{t('log.export')}</button>
              </div>
            </details>
            <button type="button" className="log-wide import-btn" onClick={() => void import_adif()}>{t('log.import')}</button>
            <button type="button" className="log-wide export-btn" onClick={() => void export_adif()}>{t('log.export')}</button>
            <button type="button" className="cloud-btn icon-only" aria-label={t('log.cloud')} title={cloudTitle} onClick={() => app_store.getState().openSettings(true, 'cloud')}>
              <CloudIcon />
            </button>
          </span>
        )}
        {view === 'heard' && (
          <button type="button" onClick={() => void export_adif(true)}>{t('log.exportSwl')}</button>
        )}
      </div>
      {view === 'stats' ? <StatsView /> : view === 'roster' ? <RosterView /> : view === 'heard' ? <HeardList /> : <QsoTable />}
    </section>
  );
}
