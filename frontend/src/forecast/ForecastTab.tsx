// Propagation pages of public services inside the program. The frames may run
// their own scripts but can never navigate the program's window away.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { core_api } from '../api';
import { forecast_views, type ForecastView } from '../outside';
import './forecast.css';

export const FRAME_SANDBOX = 'allow-scripts allow-same-origin allow-popups allow-forms';

/** Changes every 15 minutes, so the banner is fetched again. */
export const refresh_period = (nowMs: number) => Math.floor(nowMs / 900_000);

export const shown_url = (url: string) => url.replace(/^https:\/\//, '').replace(/\/$/, '');

export const banner_src = (v: ForecastView, period: number) => `${v.image}?t=${period}`;

const open = (url: string) => void core_api.openUrl(url).catch(() => {});

export function ForecastTab() {
  const { t } = useTranslation();
  const [key, setKey] = useState<ForecastView['key']>('muf');
  const [period, setPeriod] = useState(() => refresh_period(Date.now()));
  useEffect(() => {
    const id = setInterval(() => setPeriod(refresh_period(Date.now())), 60_000);
    return () => clearInterval(id);
  }, []);
  const view = forecast_views.find((v) => v.key === key) ?? forecast_views[0];
  const link = (e: React.MouseEvent) => {
    e.preventDefault();
    open(view.url);
  };
  return (
    <div className="tab-pane forecast">
      <div className="forecast-bar">
        <span className="group">
          {forecast_views.map((v) => (
            <button key={v.key} type="button" data-view={v.key} className={v.key === key ? 'active' : undefined} onClick={() => setKey(v.key)}>
              {v.name}
            </button>
          ))}
        </span>
        <span className="dim">
          {t('forecast.credit')}: <a href={view.url} onClick={link}>{shown_url(view.url)}</a>
        </span>
        <button type="button" className="mini" onClick={() => open(view.url)}>{t('forecast.openBrowser')}</button>
      </div>
      {view.kind === 'frame' ? (
        <iframe key={view.url} className="forecast-frame" src={view.url} title={view.name} referrerPolicy="no-referrer" sandbox={FRAME_SANDBOX} />
      ) : (
        <div className="forecast-image">
          <a href={view.url} onClick={link} title={t('forecast.bannerHint')}>
            <img src={banner_src(view, period)} alt={view.name} referrerPolicy="no-referrer" />
          </a>
        </div>
      )}
    </div>
  );
}
