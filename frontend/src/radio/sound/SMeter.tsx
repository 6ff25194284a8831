// The analogue S-meter: a needle that eases towards the level on every frame.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { needle_step, smeter_angle, smeter_position, smeter_reading } from './waterfall';

const MARKS: { dbm: number; label?: string }[] = [
  ...[1, 2, 3, 4, 5, 6, 7, 8, 9].map((k) => ({ dbm: -121 + 6 * (k - 1), label: k % 2 === 1 ? String(k) : undefined })),
  { dbm: -53, label: '+20' }, { dbm: -33, label: '+40' }, { dbm: -13, label: '+60' },
];

export function SMeter({ dbm, active, width = 240 }: { dbm: number | null; active: boolean; width?: number }) {
  const { t } = useTranslation();
  const target = active && dbm !== null && Number.isFinite(dbm) ? dbm : -127;
  const [needle, setNeedle] = useState(target);
  const valueRef = useRef(needle);
  // The needle animates only while it moves, and not while the page is hidden.
  useEffect(() => {
    let raf = 0;
    const tick = () => {
      raf = 0;
      if (document.hidden) return;
      const next = needle_step(valueRef.current, target);
      valueRef.current = next;
      setNeedle(next);
      if (next !== target) raf = requestAnimationFrame(tick);
    };
    const start = () => {
      if (!raf && valueRef.current !== target && typeof requestAnimationFrame === 'function') raf = requestAnimationFrame(tick);
    };
    start();
    document.addEventListener('visibilitychange', start);
    return () => {
      if (raf) cancelAnimationFrame(raf);
      document.removeEventListener('visibilitychange', start);
    };
  }, [target]);
  const h = Math.round(width * 0.5);
  const cx = width / 2;
  const cy = h * 1.05;
  const r = h * 0.85;
  const at = (deg: number, rr: number) => [cx + rr * Math.sin((deg * Math.PI) / 180), cy - rr * Math.cos((deg * Math.PI) / 180)];
  const arc = (p0: number, p1: number) => {
    const [x0, y0] = at(-52 + 104 * p0, r);
    const [x1, y1] = at(-52 + 104 * p1, r);
    return `M ${x0} ${y0} A ${r} ${r} 0 0 1 ${x1} ${y1}`;
  };
  const [nx, ny] = at(smeter_angle(needle), r * 1.02);
  return (
    <svg className="smeter" width={width} height={h} viewBox={`0 0 ${width} ${h}`} role="img" aria-label={t('units.smeter')}>
      <defs>
        <linearGradient id="smeter-face" x1="0" y1="0" x2="0" y2="1">
          <stop offset="0" stopColor="#f3e9cf" />
          <stop offset="1" stopColor="#d9c9a0" />
        </linearGradient>
      </defs>
      <rect x="0" y="0" width={width} height={h} rx="6" fill="url(#smeter-face)" />
      <path d={arc(0, 0.6)} stroke="#222" strokeWidth="2" fill="none" />
      <path d={arc(0.6, 1)} stroke="#c0392b" strokeWidth="2.5" fill="none" />
      {MARKS.map((m) => {
        const p = smeter_position(m.dbm);
        const deg = -52 + 104 * p;
        const long = Boolean(m.label);
        const [x0, y0] = at(deg, r);
        const [x1, y1] = at(deg, r - (long ? 9 : 5));
        const [lx, ly] = at(deg, r - 17);
        const color = p > 0.6 ? '#c0392b' : '#222';
        return (
          <g key={m.dbm}>
            <line x1={x0} y1={y0} x2={x1} y2={y1} stroke={color} strokeWidth={long ? 1.6 : 1} />
            {m.label && <text x={lx} y={ly + 3} fontSize="9" textAnchor="middle" fill={color}>{m.label}</text>}
          </g>
        );
      })}
      <text x={cx} y={h * 0.62} fontSize="9" textAnchor="middle" fill="#555">{t('units.smeter')}</text>
      {active && dbm !== null && Number.isFinite(dbm) && (
        <text className="smeter-reading" x={cx} y={h * 0.8} fontSize="10" textAnchor="middle" fill="#333">{smeter_reading(dbm)}</text>
      )}
      <line x1={cx} y1={cy} x2={nx} y2={ny} stroke="#b02a1e" strokeWidth="2" />
    </svg>
  );
}
