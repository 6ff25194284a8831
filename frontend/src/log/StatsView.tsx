import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { core_api } from '../api';
import { listen_event } from '../core_bridge';
import { EntityFlag } from '../geo/flags';
import { entity_name } from '../geo/flag_codes';
import { i18n } from '../i18n';
import { awards, bar_widths, cont_chip, stat_cards, WAC_CONTINENTS } from './stats';

type Rec = Record<string, any>;

function Breakdown({ title, rows, flags, label = (n) => n }: { title: string; rows: Rec[]; flags?: boolean; label?: (name: string) => string }) {
  const { t } = useTranslation();
  if (!rows?.length) return null;
  const widths = bar_widths(rows);
  return (
    <div className="stats-table">
      <div className="section-title">{title}</div>
      <table className="qsos">
        <thead>
          <tr><th /><th>{t('stats.colQsos')}</th><th>{t('stats.colEntities')}</th><th>{t('stats.colGrids')}</th><th>{t('stats.colQsl')}</th><th /></tr>
        </thead>
        <tbody>
          {rows.map((r, i) => (
            <tr key={`${r.name}|${i}`}>
              <td>{flags && <EntityFlag entity={r.name} />} {label(String(r.name ?? ''))}</td>
              <td className="num">{r.qsos}</td>
              <td className="num">{r.entities}</td>
              <td className="num">{r.grids}</td>
              <td className="num">{Number(r.confirmed) ? r.confirmed : ''}</td>
              <td className="barcell"><span className="bar" style={{ width: `${widths[i]}%` }} /></td>
            </tr>
          ))}
        </tbody>
      </table>
    </div>
  );
}

export function StatsView() {
  const { t } = useTranslation();
  const [stats, setStats] = useState<Rec | null>(null);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let live = true;
    const load = () =>
      core_api.logStats().then(
        (s) => live && setStats(s),
        (e) => live && setError(String(e)),
      );
    void load();
    let off: (() => Promise<void>) | null = null;
    listen_event('log:changed', () => void load()).then((u) => (live ? (off = u) : void u().catch(() => {})), () => {});
    return () => {
      live = false;
      off?.().catch(() => {});
    };
  }, []);

  if (error) return <div className="empty log-scroll">{error}</div>;
  if (!stats) return <div className="log-scroll" />;
  if (!Number(stats.total)) return <div className="empty log-scroll">{t('stats.empty')}</div>;
  return (
    <div className="log-scroll stats">
      <div className="stat-cards">
        {stat_cards(stats, (k, v) => String(t(k, (v ?? {}) as any))).map((c) => (
          <div key={c.key} className="stat-card">
            <div className="label">{t(c.key)}</div>
            <div className="stat-value mono">{c.value}</div>
            <div className="faint">{c.sub}</div>
          </div>
        ))}
      </div>
      <div className="section-title">{t('stats.awards')}</div>
      <div className="stat-cards awards">
        {awards(stats).map((a) => (
          <div key={a.name} className="stat-card award">
            <div className="label">{a.name === 'GRID' ? t('stats.awardGrids') : a.name}</div>
            <div className="stat-value mono">{a.value} <span className="dim">/ {a.target}</span></div>
            <div className="faint">
              {a.name === 'DXCC' && t('stats.awardConfirmed', { n: stats.confirmed_entities ?? 0 })}
              {a.name === 'GRID' && t('stats.awardConfirmed', { n: stats.confirmed_grids ?? 0 })}
              {a.name === 'WAZ' && t('stats.awardZones')}
              {a.name === 'WAC' && WAC_CONTINENTS.map((c) => {
                const chip = cont_chip(stats.conts, c);
                return <span key={c} className={`chip ${chip.cls}`} title={chip.title}>{c}</span>;
              })}
            </div>
            <div className="award-bar"><span style={{ width: `${a.bar}%` }} /></div>
          </div>
        ))}
      </div>
      <Breakdown title={t('stats.byBand')} rows={stats.bands} />
      <Breakdown title={t('stats.byMode')} rows={stats.modes} />
      <Breakdown title={t('stats.byCont')} rows={stats.conts} label={(c) => t(`dx.cont_${c}`, { defaultValue: c })} />
      <Breakdown title={t('stats.byYear')} rows={stats.years} />
      <Breakdown title={t('stats.byCountry')} rows={stats.countries} flags label={(c) => entity_name(c, i18n.language)} />
    </div>
  );
}
