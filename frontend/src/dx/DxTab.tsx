// The spots that the program's installations share through the site, with
// filters, wanted marks, the alert switch and click-to-tune.
import { useEffect, useMemo, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { EntityFlag } from '../geo/flags';
import { entity_name } from '../geo/flag_codes';
import { app_store, useApp } from '../store';
import {
  age_text, dx_bands, dx_conts, dx_countries, dx_modes, dx_rows, dx_tune, fresh_until, is_fresh, no_filter, receiver_text, snr_text,
  type DxFilter,
} from './dx';

import { sharing } from '../tasks/checkin';
import { Switch } from '../ui/Switch';
import type { Settings } from '../tables';
import './dx.css';

/** What keeps the feed away: sharing switched off, no registration yet, or no connection. */
export function dx_notice(state: 'off' | 'ok' | 'err', s: Settings, t: (k: string) => string): string | null {
  if (state === 'err') return t('dx.offHint');
  if (s.site_token) return null;
  return sharing(s) ? t('dx.noSite') : t('dx.sharingOff');
}

type Rec = Record<string, any>;

export function DxTab({ active }: { active: boolean }) {
  const { t, i18n } = useTranslation();
  const rows = useApp((s) => s.dxLive);
  const state = useApp((s) => s.dxState);
  const settings = useApp((s) => s.settings);
  const worked = useApp((s) => s.worked);
  const [f, setF] = useState<DxFilter>(() => no_filter());
  const [, setTick] = useState(0);
  const hours = settings.dx_hours === '1' ? 1 : 24;

  // The highlight of new rows ends 5 s after they came.
  useEffect(() => {
    if (!active) return;
    const until = fresh_until(rows, Date.now());
    if (until === null) return;
    const id = setTimeout(() => setTick((n) => n + 1), until - Date.now() + 50);
    return () => clearTimeout(id);
  }, [rows, active]);

  const shown = useMemo(() => dx_rows(rows, { ...f, hours }, settings, worked, Date.now()), [rows, f, hours, settings, worked]);
  if (!active) return <div className="tab-pane dx" hidden />;

  const save = (map: Record<string, string>) => app_store.getState().saveSettings(map).catch(() => {});
  // Without the site's feed the tab says in one line what is missing and what to do.
  const notice = dx_notice(state, settings, t);
  const pick = (row: Rec) => {
    const s = app_store.getState();
    s.setFillCall(String(row.call ?? ''));
    s.setTuneRequest(dx_tune(row));
    s.setTab('both');
  };
  const contText = (c: string) => t(`dx.cont_${c}`, { defaultValue: c });
  const set = (k: keyof DxFilter) => (e: React.ChangeEvent<HTMLSelectElement>) => setF({ ...f, [k]: e.target.value });
  const now = Date.now();

  return (
    <div className={notice ? 'tab-pane dx with-notice' : 'tab-pane dx'}>
      <div className="roster-bar dx-bar">
        <select name="dx_band" value={f.band} onChange={set('band')}>
          <option value="">{t('log.allBands')}</option>
          {dx_bands(rows).map((b) => <option key={b} value={b}>{b}</option>)}
        </select>
        <select name="dx_mode" value={f.mode} onChange={set('mode')}>
          <option value="">{t('log.allModes')}</option>
          {dx_modes(rows).map((m) => <option key={m} value={m}>{m}</option>)}
        </select>
        <select name="dx_cont" value={f.cont} onChange={set('cont')}>
          <option value="">{t('dx.allConts')}</option>
          {dx_conts(rows, 'cont').map((c) => <option key={c} value={c}>{contText(c)}</option>)}
        </select>
        <select name="dx_entity" value={f.entity} onChange={set('entity')}>
          <option value="">{t('dx.allCountries')}</option>
          {dx_countries(rows).map((c) => <option key={c} value={c}>{entity_name(c, i18n.language)}</option>)}
        </select>
        <select name="dx_spotter_cont" value={f.spotterCont} onChange={set('spotterCont')}>
          <option value="">{t('dx.spotterAnywhere')}</option>
          {dx_conts(rows, 'spotter_cont').map((c) => <option key={c} value={c}>{t('dx.spotterFrom', { c: contText(c) })}</option>)}
        </select>
        <select name="dx_hours" value={String(hours)} onChange={(e) => void save({ dx_hours: e.target.value === '1' ? '1' : '24' })}>
          <option value="1">{t('dx.lastHour')}</option>
          <option value="24">{t('dx.lastDay')}</option>
        </select>
        <label>
          <input type="checkbox" name="dx_wanted" checked={f.wantedOnly} onChange={(e) => setF({ ...f, wantedOnly: e.target.checked })} />
          <span>{t('dx.onlyWanted')}</span>
        </label>
        <Switch name="dx_alert" checked={settings.dx_alert === '1'} label={t('dx.alert')} on={t('settings.cloudOnWord')} off={t('settings.cloudOffWord')}
          title={t('dx.alertHint')} onChange={(v) => void save({ dx_alert: v ? '1' : '0' })} />
        {/* Without the feed the notice below says why; "off" here would read as the alert's state. */}
        {state === 'ok' && <span className="rxstate on">{t('dx.live')}</span>}
        <span className="faint">{t('roster.count', { n: shown.length })}</span>
      </div>
      {notice && <div className="offline-line dx-notice" role="status">{notice}</div>}
      <div className="dx-scroll">
        <table className="qsos roster dx-table">
          <thead>
            <tr>
              <th>UTC</th><th>{t('dx.freq')}</th><th>{t('log.call')}</th><th /><th>{t('log.country')}</th><th>{t('log.band')}</th>
              <th>{t('log.mode')}</th><th>{t('units.db')}</th><th>{t('dx.spotter')}</th><th>{t('dx.receiver')}</th><th>{t('dx.heardBy')}</th><th>{t('roster.age')}</th>
            </tr>
          </thead>
          <tbody>
            {shown.map(({ row, reasons }) => {
              const others = (Array.isArray(row.spotters) ? row.spotters : []).filter((c: string) => c !== row.spotter);
              const cls = [reasons.length ? 'wanted' : '', is_fresh(row, now) ? 'fresh' : ''].filter(Boolean).join(' ');
              return (
                <tr key={row.id} className={cls || undefined} title={t('dx.clickHint')} onClick={() => pick(row)} data-id={row.id}>
                  <td className="mono">{row.utc}</td>
                  <td className="mono">{Number(row.khz).toFixed(1)}</td>
                  <td className="call mono">{row.call}{row.grid ? <> <span className="dim">{row.grid}</span></> : null}</td>
                  <td><EntityFlag entity={row.entity} /></td>
                  <td>
                    {entity_name(row.entity, i18n.language)}
                    {reasons.length > 0 && <> <span className="badge new mini">{reasons.map((r) => t(`map.want_${r}`)).join(', ')}</span></>}
                  </td>
                  <td>{row.band}</td>
                  <td>{row.mode}</td>
                  <td className="mono">{snr_text(row.snr)}</td>
                  <td className="mono">{row.spotter}{others.length > 0 && <span className="dim"> +{others.join(', ')}</span>}</td>
                  <td>{receiver_text(row, t('dx.ownRig'))}</td>
                  <td>{row.n}</td>
                  <td className="mono">{age_text(Number(row.ts), now)}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
        {shown.length === 0 && !notice && <div className="empty hint">{t('dx.empty')}</div>}
      </div>
    </div>
  );
}
