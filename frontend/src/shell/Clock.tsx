import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { utc_clock } from './layout';

export function Clock() {
  const { t } = useTranslation();
  const [now, setNow] = useState(() => new Date());
  useEffect(() => {
    const id = setInterval(() => setNow(new Date()), 1000);
    return () => clearInterval(id);
  }, []);
  const { date, time } = utc_clock(now);
  return (
    <div className="clock mono" title={t('app.utc')}>
      <span className="clock-date">{date}</span> <b className="clock-time">{time}</b>{' '}
      <span className="clock-utc">UTC</span>
    </div>
  );
}
