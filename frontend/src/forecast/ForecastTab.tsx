// Propagation pages of public services inside the program. The frames may run
// their own scripts but can never navigate the program's window away.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { forecast_views, type ForecastView } from '../outside';
import './forecast.css';
import { open_link } from '../links';

export const FRAME_SANDBOX = 'allow-scripts allow-same-origin allow-popups allow-forms';

/** Changes every 15 minutes, so the banner is fetched again. */
export const refresh_period = (nowMs: number) => Math.floor(nowMs / 900_000);

export const shown_url = (url: string) => url.replace(/^https:\/\//, '').replace(/\/$/, '');

export const banner_src = (v: ForecastView, period: number) => `${v.image}?t=${period}`;

const open = (url: string) => open_link(url);

/**
 * Whether a page's host answers at all. A frame that cannot load shows the
 * browser's own error picture and tells the page nothing, so the tab asks
 * first; an opaque answer is enough.
 */
export async function reachable(url: string, get: typeof fetch = fetch): Promise<boolean> {
  try {
    await get(url, { mode: 'no-cors', cache: 'no-store', credentials: 'omit', referrerPolicy: 'no-referrer' });
    return true;
  } catch {
    return false;
  }
}

export function ForecastTab() {
  const { t } = useTranslation();
  const [key, setKey] = useState<ForecastView['key']>('muf');
  const [period, setPeriod] = useState(() => refresh_period(Date.now()));
  useEffect(() => {
    const id = setInterval(() => setPeriod(refresh_period(Date.now())), 60_000);
    return () => clearInterval(id);
  }, []);
  const view = forecast_views.find((v) => v.key === key) ?? forecast_views[0];
  // 'wait' while the host is asked, then 'ok' or 'off'; Retry asks again.
  const [reach, setReach] = useState<'wait' | 'ok' | 'off'>('wait');
  const [attempt, setAttempt] = useState(0);
  useEffect(() => {
    let live = true;
    setReach('wait');
    if (view.kind === 'image') setReach('ok');
    else void reachable(view.url).then((ok) => live && setReach(ok ? 'ok' : 'off'));
    return () => {
      live = false;
    };
  }, [view.url, view.kind, attempt]);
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
              {t(`forecast.v_${v.key}`)}
            </button>
          ))}
        </span>
        <span className="dim">
          {t('forecast.credit')}: <a href={view.url} onClick={link}>{shown_url(view.url)}</a>
        </span>
        <button type="button" className="mini" onClick={() => open(view.url)}>{t('forecast.openBrowser')}</button>
      </div>
      {reach === 'off' ? (
        <div className="offline-note" role="status">
          <span>{t('forecast.offline', { host: new URL(view.url).host })}</span>
          <button type="button" onClick={() => setAttempt((n) => n + 1)}>{t('forecast.retry')}</button>
        </div>
      ) : reach === 'wait' ? null : view.kind === 'frame' ? (
        <iframe key={view.url} className="forecast-frame" src={view.url} title={view.name} referrerPolicy="no-referrer" sandbox={FRAME_SANDBOX} />
      ) : (
        <div className="forecast-image">
          <a href={view.url} onClick={link} title={t('forecast.bannerHint')}>
            <img src={banner_src(view, period)} alt={view.name} referrerPolicy="no-referrer" onError={() => setReach('off')} />
          </a>
        </div>
      )}
    </div>
  );
}
