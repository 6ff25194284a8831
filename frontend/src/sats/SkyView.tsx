// A polar plot of one pass as seen from the user: north up, east right, the
// horizon at the rim and the zenith in the middle.
type Sky = [number, number, number][];

const CX = 120;
const CY = 118;
const R = 104;

/** Where (azimuth, elevation) lies on the plot. */
export function sky_point(az: number, el: number): [number, number] {
  const r = ((90 - Math.max(el, 0)) / 90) * R;
  const a = (az * Math.PI) / 180;
  return [CX + r * Math.sin(a), CY - r * Math.cos(a)];
}

export function SkyView({ path, now, title }: { path: Sky; now: { az: number; el: number } | null; title: string }) {
  const above = path.filter(([, , el]) => el >= 0).map(([, az, el]) => sky_point(az, el));
  const cur = now && now.el > 0 ? sky_point(now.az, now.el) : null;
  return (
    <svg className="sats-sky" viewBox="0 0 240 252" width={240} height={252}>
      <text x={120} y={11} textAnchor="middle" fill="#9aa1ab" fontSize={11}>{title}</text>
      {[0, 30, 60].map((el) => (
        <circle key={el} cx={CX} cy={CY} r={((90 - el) / 90) * R} fill={el === 0 ? '#121c2a' : 'none'} stroke="#3a404a" strokeWidth={1} />
      ))}
      <line x1={16} y1={118} x2={224} y2={118} stroke="#3a404a" />
      <line x1={120} y1={14} x2={120} y2={222} stroke="#3a404a" />
      <text x={120} y={25} textAnchor="middle" fill="#9aa1ab" fontSize={10}>N</text>
      <text x={220} y={122} textAnchor="end" fill="#9aa1ab" fontSize={10}>E</text>
      <text x={120} y={219} textAnchor="middle" fill="#9aa1ab" fontSize={10}>S</text>
      <text x={20} y={122} textAnchor="start" fill="#9aa1ab" fontSize={10}>W</text>
      {above.length > 0 && (
        <>
          <polyline points={above.map(([x, y]) => `${x.toFixed(1)},${y.toFixed(1)}`).join(' ')} fill="none" stroke="#e9a23b" strokeWidth={2} strokeLinejoin="round" />
          <circle className="aos" cx={above[0][0]} cy={above[0][1]} r={3.5} fill="#e9a23b" />
          <circle className="los" cx={above.at(-1)![0]} cy={above.at(-1)![1]} r={3.5} fill="none" stroke="#e9a23b" strokeWidth={1.5} />
        </>
      )}
      {cur && <circle className="now" cx={cur[0]} cy={cur[1]} r={5.5} fill="#5fc77a" stroke="#0e1a2b" strokeWidth={1.5} />}
    </svg>
  );
}
