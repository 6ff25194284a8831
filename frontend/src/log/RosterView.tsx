import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { EntityFlag } from '../geo/flags';
import { app_store, useApp } from '../store';
import { ft8_dials_hf } from '../tables';
import { fmt_age, fmt_snr, pota_word, roster_rows, sort_rows, type QuickFilter, type RosterRow, type SortKey } from './roster';
import { entity_name } from '../geo/flag_codes';
import { i18n, km_text } from '../i18n';

const has = (v: unknown) => v !== null && v !== undefined && v !== '';

function target(spot: Record<string, any>) {
  if (!has(spot.lat) || !has(spot.lon)) return;
  app_store.getState().setDx({ call: spot.call, lat: Number(spot.lat), lon: Number(spot.lon), grid: spot.grid ?? null, country: spot.entity ?? null });
}

export function RosterView() {
  const { t } = useTranslation();
  const spots = useApp((s) => s.spots);
  const filter = useApp((s) => s.filter);
  const worked = useApp((s) => s.worked);
  const settings = useApp((s) => s.settings);
  const myPos = useApp((s) => s.myPos);
  const watchCall = useApp((s) => s.watchCall);
  const alerts = useApp((s) => s.alerts);
  const pota = useApp((s) => s.pota);
  const [quick, setQuick] = useState<QuickFilter>('all');
  const [follow, setFollow] = useState(true);
  const [selected, setSelected] = useState<string | null>(null);
  const [sort, setSort] = useState<{ key: SortKey; dir: 1 | -1 }>({ key: 'age', dir: 1 });
  const [, setTick] = useState(0);
  const followed = useRef('');

  useEffect(() => {
    const id = setInterval(() => setTick((n) => n + 1), 5000);
    return () => clearInterval(id);
  }, []);

  useEffect(() => {
    if (!follow) return;
    let newest: Record<string, any> | null = null;
    for (const sp of Object.values(spots)) if (!newest || Number(sp.seen) > Number(newest.seen)) newest = sp;
    if (!newest || newest.call === followed.current) return;
    followed.current = String(newest.call);
    setSelected(followed.current);
    app_store.getState().setFillCall(followed.current, true);
    target(newest);
  }, [spots, follow]);

  const rows = useMemo(
    () => sort_rows(roster_rows({ spots, filter, worked, settings, myPos, now: Date.now() }, quick), sort.key, sort.dir),
    [spots, filter, worked, settings, myPos, quick, sort],
  );

  const head = (key: SortKey, label: string) => (
    <th
      className={`sortable${sort.key === key ? ' sorted' : ''}`}
      onClick={() => setSort((s) => (s.key === key ? { key, dir: s.dir === 1 ? -1 : 1 } : { key, dir: 1 }))}
    >
      {label}
      {sort.key === key ? (sort.dir === 1 ? ' ▾' : ' ▴') : ''}
    </th>
  );

  const click = (r: RosterRow) => {
    setFollow(false);
    setSelected(r.call);
    const s = app_store.getState();
    s.setFillCall(r.call, false);
    s.setWatchCall(r.call);
    target(r.spot);
    const dial = ft8_dials_hf.find(([b]) => b === r.spot.band);
    if (dial) s.setTuneRequest({ dial_khz: dial[1], df: Number(r.spot.delta_freq) ? Number(r.spot.delta_freq) : null, call: r.call });
  };

  return (
    <div className="log-scroll roster-wrap">
      <div className="roster-bar">
        {(['all', 'cq', 'new', 'me'] as const).map((f) => (
          <button key={f} type="button" className={`mini${quick === f ? ' active' : ''}`} onClick={() => setQuick(f)}>
            {t(`roster.f_${f}`)}
          </button>
        ))}
        <span className="faint">{t('roster.count', { n: rows.length })}</span>
        <button type="button" className={`mini follow${follow ? ' primary on' : ''}`} title={t('roster.followHint')} onClick={() => setFollow((f) => !f)}>
          {follow ? '●' : '○'} {t('roster.follow')}
        </button>
      </div>
      {rows.length === 0 ? (
        <div className="empty">{t('roster.empty')}</div>
      ) : (
        <table className="qsos roster">
          <thead>
            <tr>
              {head('status', t('roster.status'))}{head('call', t('log.call'))}<th />{head('country', t('log.country'))}
              {head('grid', t('log.grid'))}{head('band', t('log.band'))}<th>{t('log.mode')}</th>{head('snr', t('units.db'))}
              {head('az', t('roster.az'))}{head('dist', t('roster.dist'))}{head('age', t('roster.age'))}<th>POTA</th><th>{t('log.message')}</th>
            </tr>
          </thead>
          <tbody>
            {rows.map((r) => {
              const sp = r.spot;
              const alert = alerts[r.call];
              const park = pota[r.call.split('/')[0]];
              const cls = [r.status, r.wanted.length ? 'wanted' : '', r.newCountry ? 'newc' : r.newGrid ? 'newg' : '',
                watchCall === r.call ? 'watch' : '', alert ? 'alert' : '', selected === r.call ? 'selected' : ''].filter(Boolean).join(' ');
              return (
                <tr key={r.call} className={cls} title={alert ? alert.reasons.map((x) => t(`alerts.${x}`)).join(', ') : undefined} onClick={() => click(r)}>
                  <td><span className={`st-chip ${r.status}`}>{t(`roster.s_${r.status}`)}</span></td>
                  <td className="mono call">{r.call}</td>
                  <td className="flagcell"><EntityFlag entity={sp.entity} /></td>
                  <td>{entity_name(sp.entity, i18n.language)}{r.newCountry && <span className="badge new mini">{t('info.newCountry')}</span>}</td>
                  <td className="mono">{sp.grid ? String(sp.grid).toUpperCase() : ''}{r.newGrid && <span className="badge grid mini">{t('info.newGrid')}</span>}</td>
                  <td>{sp.band}</td>
                  <td>{sp.mode}</td>
                  <td className="mono">{fmt_snr(sp.snr)}</td>
                  <td className="mono">{r.az === null ? '' : `${Math.round(r.az)}°`}</td>
                  <td className="mono">{r.dist === null ? '' : km_text(r.dist)}</td>
                  <td className="mono">{fmt_age(r.age)}</td>
                  <td>
                    {park ? (
                      <span className="badge pota mini" title={`${park.name ?? ''} · ${park.locationDesc ?? ''}`}>{park.reference}</span>
                    ) : pota_word(sp.message) ? <span className="badge pota mini">POTA</span> : null}
                  </td>
                  <td className="mono dim">{sp.message}</td>
                </tr>
              );
            })}
          </tbody>
        </table>
      )}
    </div>
  );
}
