// The world map of the log screen, drawn on a canvas of its own.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { spot_status, spot_status_rank, wanted_reasons, type SpotStatus } from '../alerts';
import { find_country, load_countries, type CountryCollection } from '../geo/countries';
import { entity_flag_code, region_display_name } from '../geo/flag_codes';
import { gc_bearing_deg, gc_distance_km, gc_path, square_bounds } from '../geo/locator';
import { region_of_call } from '../geo/regions';
import { app_store, useApp } from '../store';
import { ft8_dials_hf } from '../tables';
import { clamp_view, country_box, draw, draw_dashes, draw_fx, fit_box, zoom_box, project, read_layers, unproject, WORLD, type Layers, type Link, type Scene, type SpotMark, type View } from './draw';

type Rec = Record<string, any>;
const has = (v: unknown) => v !== null && v !== undefined && v !== '';

export function spot_marks(spots: Record<string, Rec>, myCall: string, settings: Rec, worked: any): SpotMark[] {
  const out: SpotMark[] = [];
  for (const sp of Object.values(spots)) {
    let lat = Number(sp.lat);
    let lon = Number(sp.lon);
    if (!sp.grid && sp.primary_prefix) {
      const r = region_of_call(String(sp.call), String(sp.primary_prefix));
      if (r) [lat, lon] = [r.lat, r.lon];
    }
    if (!has(sp.lat) && !Number.isFinite(lat)) continue;
    if (!Number.isFinite(lat) || !Number.isFinite(lon)) continue;
    const square = sp.grid ? square_bounds(String(sp.grid).slice(0, 4)) : null;
    out.push({ call: String(sp.call), lat, lon, square, status: spot_status(sp, myCall, settings, worked), cq: Boolean(sp.is_cq) });
  }
  return out;
}

export type PathMode = 'all' | 'watch' | 'off';
export const path_mode = (v: string | undefined): PathMode => (v === 'watch' || v === 'off' ? v : 'all');

/** Lines between stations working each other, one per pair, younger age wins. */
export function spot_links(spots: Record<string, Rec>, myCall: string, me: { lat: number; lon: number } | null,
  mode: PathMode, watch: string | null, now: number): Link[] {
  if (mode === 'off') return [];
  const out = new Map<string, Link>();
  const w = (watch ?? '').toUpperCase();
  if (mode === 'watch' && !w) return [];
  const pos = (sp: Rec | undefined) => (sp && has(sp.lat) && has(sp.lon) ? { lat: Number(sp.lat), lon: Number(sp.lon) } : null);
  for (const sp of Object.values(spots)) {
    const call = String(sp.call ?? '').toUpperCase();
    const to = String(sp.to ?? '').toUpperCase();
    if (!to || now - Number(sp.seen) > 180_000) continue;
    if (mode === 'watch' && call !== w && to !== w) continue;
    const key = [call, to].sort().join('|');
    if (out.has(key)) continue;
    const a = pos(sp);
    if (!a) continue;
    if (myCall && to === myCall) {
      if (!me) continue;
      out.set(key, { points: gc_path(a.lat, a.lon, me.lat, me.lon, 64), qrz: true, age: (now - Number(sp.seen)) / 60000 });
      continue;
    }
    const other = spots[to] ?? Object.values(spots).find((x) => String(x.call).toUpperCase() === to);
    const b = pos(other);
    if (!b) continue;
    let age = now - Number(sp.seen);
    if (String(other!.to ?? '').toUpperCase() === call) age = Math.min(age, now - Number(other!.seen));
    out.set(key, { points: gc_path(a.lat, a.lon, b.lat, b.lon, 64), qrz: false, age: age / 60000 });
  }
  return [...out.values()];
}

export interface SquareLine {
  call: string;
  status: string;
  wanted: string[];
  to: string;
  park: string;
  snr: string;
  age: number;
  seen: number;
}

/** The heard stations of one square, highest status first, then newest. */
export function square_lines(spots: Record<string, Rec>, grid: string, settings: Rec, worked: any, pota: Record<string, Rec>, now: number): SquareLine[] {
  const my = String(settings.my_call ?? '').toUpperCase();
  return Object.values(spots)
    .filter((sp) => String(sp.grid ?? '').slice(0, 4).toUpperCase() === grid)
    .map((sp) => {
      const status = spot_status(sp, my, settings, worked);
      return {
        call: String(sp.call), status, wanted: status === 'wanted' ? wanted_reasons(sp, settings, worked) : [],
        to: String(sp.to ?? ''), park: String(pota[String(sp.call).split('/')[0]]?.reference ?? ''),
        snr: sp.snr === undefined || sp.snr === null ? '' : `${Number(sp.snr) >= 0 ? '+' : ''}${sp.snr}`,
        age: Math.round((now - Number(sp.seen)) / 60000), seen: Number(sp.seen),
      };
    })
    .sort((a, b) => spot_status_rank[b.status as SpotStatus] - spot_status_rank[a.status as SpotStatus] || b.seen - a.seen);
}

/** Worked squares: the core's set, and the squares of the contacts at hand. */
export function worked_squares(grids: Set<string>, confirmed: Set<string>, qsos: Rec[]): { grid: string; qsl: boolean }[] {
  const all = new Set(grids);
  for (const q of qsos) {
    const g = String(q.gridsquare ?? '').slice(0, 4).toUpperCase();
    if (square_bounds(g)) all.add(g);
  }
  return [...all].sort().map((grid) => ({ grid, qsl: confirmed.has(grid) }));
}

declare module '../bridge' {
  interface PageBridge {
    map?: { squares(): string[]; heard(): string[]; view(): View; benchSpots(n: number): number };
  }
}

export function MapView() {
  const { t, i18n } = useTranslation();
  const settings = useApp((s) => s.settings);
  const myPos = useApp((s) => s.myPos);
  const dx = useApp((s) => s.dx);
  const spots = useApp((s) => s.spots);
  const worked = useApp((s) => s.worked);
  const qsos = useApp((s) => s.qsos);
  const watchCall = useApp((s) => s.watchCall);
  const aprs = useApp((s) => s.aprs);
  const [keyOpen, setKeyOpen] = useState(false);
  const [aprsTip, setAprsTip] = useState<{ x: number; y: number; name: string } | null>(null);
  const [tip, setTip] = useState<{ x: number; y: number; grid: string; lines: SquareLine[] } | null>(null);
  const wrap = useRef<HTMLDivElement>(null);
  const canvas = useRef<HTMLCanvasElement>(null);
  const fx = useRef<HTMLCanvasElement>(null);
  const tab = useApp((s) => s.tab);
  const [countries, setCountries] = useState<CountryCollection | null>(null);
  const [view, setView] = useState<View>(WORLD);
  const [size, setSize] = useState({ w: 800, h: 400 });
  const [now, setNow] = useState(Date.now());
  const [layers, setLayers] = useState<Layers>(() => read_layers(settings.map_layers));
  const layersTaken = useRef(false);
  const sceneRef = useRef<Scene | null>(null);

  useEffect(() => {
    let live = true;
    void load_countries().then((c) => live && setCountries(c));
    const id = setInterval(() => setNow(Date.now()), 60_000);
    return () => {
      live = false;
      clearInterval(id);
    };
  }, []);

  useEffect(() => {
    if (layersTaken.current || !Object.keys(settings).length) return;
    layersTaken.current = true;
    setLayers(read_layers(settings.map_layers));
  }, [settings]);

  useEffect(() => {
    const el = wrap.current;
    if (!el) return;
    const measure = () => setSize({ w: Math.max(50, el.clientWidth), h: Math.max(50, el.clientHeight) });
    measure();
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(measure) : null;
    ro?.observe(el);
    return () => ro?.disconnect();
  }, []);

  const home = useMemo(() => (countries && myPos ? find_country(countries, myPos.lon, myPos.lat)?.properties.name ?? '' : ''), [countries, myPos]);
  const dxFeature = useMemo(
    () => (countries && dx ? find_country(countries, dx.lon, dx.lat, entity_flag_code(dx.country)) : null),
    [countries, dx],
  );
  const dxLabel = dxFeature
    ? /^[A-Z]{2}$/.test(dxFeature.properties.iso) ? region_display_name(dxFeature.properties.iso, i18n.language) : dxFeature.properties.name
    : dx?.country ?? '';

  // Zoom to the DX station when it changes; back to the world without one.
  const autozoom = settings.map_autozoom !== '0';
  useEffect(() => {
    if (!autozoom) return;
    if (!dx) return setView(WORLD);
    if (dxFeature) setView(fit_box(zoom_box(country_box(dxFeature, dx.lon, dx.lat), dx.lon, dx.lat), size.w, size.h, 40, 4.5));
    else setView(fit_box([dx.lon - 6, dx.lat - 4, dx.lon + 6, dx.lat + 4], size.w, size.h, 40, 4));
  }, [dx?.lat, dx?.lon, autozoom, dxFeature]); // eslint-disable-line react-hooks/exhaustive-deps

  const squares = useMemo(() => worked_squares(worked.grids, worked.confirmed, qsos), [worked, qsos]);
  const qsoPoints = useMemo(
    () => qsos.filter((q) => has(q.lat) && has(q.lon)).map((q) => ({ lat: Number(q.lat), lon: Number(q.lon) })),
    [qsos],
  );
  const marks = useMemo(
    () => spot_marks(spots, String(settings.my_call ?? '').toUpperCase(), settings, worked),
    [spots, settings, worked],
  );

  const paths = path_mode(settings.map_paths);
  const links = useMemo(
    () => spot_links(spots, String(settings.my_call ?? '').toUpperCase(), myPos, paths, watchCall, now),
    [spots, settings.my_call, myPos, paths, watchCall, now],
  );
  // Ages on the map move on even without new decodes.
  useEffect(() => {
    const id = setInterval(() => setNow(Date.now()), 10_000);
    return () => clearInterval(id);
  }, []);

  const aprsPoints = useMemo(() => Object.entries(aprs).filter(([, p]) => has(p.lat) && has(p.lon)).map(([name, p]) => ({
    lat: Number(p.lat), lon: Number(p.lon), kind: String(p.kind ?? ''),
    label: p.weather?.temp_c !== undefined && p.weather?.temp_c !== null ? `${name} ${Math.round(p.weather.temp_c)}°` : name,
  })), [aprs]);

  const scene: Scene = {
    countries, home, dxCountry: dxFeature?.properties.name ?? '', dxLabel,
    me: myPos, dx: dx ? { lat: dx.lat, lon: dx.lon, call: dx.call } : null, myGrid: String(settings.my_grid ?? '').slice(0, 4).toUpperCase(),
    worked: squares, qsos: qsoPoints, spots: marks, links, aprs: aprsPoints, layers, now,
  };
  sceneRef.current = scene;
  const v = clamp_view(view, size.w, size.h);

  useEffect(() => {
    const c = canvas.current;
    const ctx = c?.getContext('2d');
    if (!c || !ctx) return;
    const id = requestAnimationFrame(() => draw(ctx, size.w, size.h, v, sceneRef.current!));
    return () => cancelAnimationFrame(id);
  });

  useEffect(() => {
    const bridge = (window as any).__kestrelon;
    if (!bridge) return;
    bridge.map = {
      squares: () => (sceneRef.current?.layers.worked ? sceneRef.current.worked.map((s) => s.grid) : []),
      heard: () => (sceneRef.current?.layers.spots ? sceneRef.current.spots.map((m) => m.call) : []),
      view: () => v,
      // Draws n made-up heard stations once and answers the time it took.
      benchSpots: (n: number) => {
        const ctx = canvas.current?.getContext('2d');
        if (!ctx || !sceneRef.current) return -1;
        const fake: SpotMark[] = [];
        for (let i = 0; i < n; i++) {
          const lat = -60 + ((i * 37) % 130);
          const lon = -180 + ((i * 53) % 360);
          const grid = i % 3 ? null : square_bounds(String.fromCharCode(65 + Math.floor((lon + 180) / 20), 65 + Math.floor((lat + 90) / 10)) + Math.floor(((lon + 180) % 20) / 2) + Math.floor((lat + 90) % 10));
          fake.push({ call: `X${i}`, lat, lon, square: grid, status: ['cq', 'qsx', 'wanted', 'cqdx'][i % 4], cq: i % 2 === 0 });
        }
        const t0 = performance.now();
        draw(ctx, size.w, size.h, v, { ...sceneRef.current, spots: fake, layers: { ...sceneRef.current.layers, spots: true } });
        return performance.now() - t0;
      },
    };
  });

  useEffect(() => {
    if (!keyOpen) return;
    const close = () => setKeyOpen(false);
    window.addEventListener('mousedown', close);
    return () => window.removeEventListener('mousedown', close);
  }, [keyOpen]);

  // The path draws itself in, the rings pulse and the link dashes run, on
  // every second frame, only while the log screen is in front.
  const vKey = `${v.lon}|${v.lat}|${v.zoom}|${size.w}|${size.h}`;
  const dashes = layers.spots && settings.map_paths_anim !== '0' && paths !== 'off' && links.length > 0;
  useEffect(() => {
    const ctx = fx.current?.getContext('2d');
    if (!ctx) return;
    ctx.clearRect(0, 0, size.w, size.h);
    const path = Boolean(myPos && dx);
    if ((!path && !dashes) || (tab !== 'log' && tab !== 'both')) return;
    const line = path ? gc_path(myPos!.lat, myPos!.lon, dx!.lat, dx!.lon, 160) : [];
    const start = performance.now();
    let frame = 0;
    let id = requestAnimationFrame(function tick(now) {
      if (frame++ % 2 === 0) {
        ctx.setTransform(1, 0, 0, 1, 0, 0);
        ctx.clearRect(0, 0, size.w, size.h);
        if (dashes) draw_dashes(ctx, size.w, size.h, v, links, now - start);
        if (path) draw_fx(ctx, size.w, size.h, v, myPos!, { lat: Number(dx!.lat), lon: Number(dx!.lon) }, line, now - start);
      }
      id = requestAnimationFrame(tick);
    });
    return () => cancelAnimationFrame(id);
  }, [myPos, dx, tab, vKey, dashes, links]); // eslint-disable-line react-hooks/exhaustive-deps

  const setLayer = (k: keyof Layers, on: boolean) => {
    const next = { ...layers, [k]: on };
    setLayers(next);
    app_store.getState().saveSettings({ map_layers: JSON.stringify(next) }).catch(() => {});
  };

  const drag = useRef<{ x: number; y: number; v: View; moved: boolean } | null>(null);
  const onDown = (e: React.PointerEvent) => {
    drag.current = { x: e.clientX, y: e.clientY, v, moved: false };
    (e.target as Element).setPointerCapture?.(e.pointerId);
  };
  const hover = (e: React.PointerEvent) => {
    const box = canvas.current!.getBoundingClientRect();
    const x = e.clientX - box.left;
    const y = e.clientY - box.top;
    const [lon, lat] = unproject(v, size.w, size.h, x, y);
    const hit = layers.spots ? marks.find((m) => m.square && lon >= m.square[0] && lon <= m.square[2] && lat >= m.square[1] && lat <= m.square[3]) : null;
    if (!hit) return setTip(null);
    const st = app_store.getState();
    const grid = String(st.spots[hit.call]?.grid ?? '').slice(0, 4).toUpperCase();
    setTip({ x, y, grid, lines: square_lines(st.spots, grid, st.settings, st.worked, st.pota, Date.now()) });
  };
  const onMove = (e: React.PointerEvent) => {
    const d = drag.current;
    if (!d) return hover(e);
    const dxp = e.clientX - d.x;
    const dyp = e.clientY - d.y;
    if (Math.abs(dxp) + Math.abs(dyp) > 3) d.moved = true;
    const k = (size.w / 360) * 2 ** d.v.zoom;
    setView(clamp_view({ ...d.v, lon: d.v.lon - dxp / k, lat: d.v.lat + dyp / k }, size.w, size.h));
  };
  const onUp = (e: React.PointerEvent) => {
    const d = drag.current;
    drag.current = null;
    if (!d || d.moved) return;
    const box = canvas.current!.getBoundingClientRect();
    const x = e.clientX - box.left;
    const y = e.clientY - box.top;
    pick_spot(x, y);
  };
  const pick_spot = (x: number, y: number) => {
    setAprsTip(null);
    for (const [name, p] of Object.entries(aprs)) {
      if (!has(p.lat) || !has(p.lon)) continue;
      const [ax, ay] = project(v, size.w, size.h, Number(p.lon), Number(p.lat));
      if ((ax - x) ** 2 + (ay - y) ** 2 <= 64) return setAprsTip({ x, y, name });
    }
    const [lon, lat] = unproject(v, size.w, size.h, x, y);
    let best: SpotMark | null = null;
    let bestD = 64;
    for (const m of marks) {
      if (m.square && lon >= m.square[0] && lon <= m.square[2] && lat >= m.square[1] && lat <= m.square[3]) {
        if (!best || m.cq) best = m;
        bestD = 0;
        continue;
      }
      const [mx, my] = project(v, size.w, size.h, m.lon, m.lat);
      const dd = (mx - x) ** 2 + (my - y) ** 2;
      if (dd < bestD) {
        bestD = dd;
        best = m;
      }
    }
    if (!best) return;
    const s = app_store.getState();
    s.setFillCall(best.call);
    s.setWatchCall(best.call);
    const sp = s.spots[best.call];
    const dial = ft8_dials_hf.find(([b]) => b === sp?.band);
    if (dial) s.setTuneRequest({ dial_khz: dial[1], df: Number(sp.delta_freq) || null, call: best.call });
  };
  const onWheel = (e: React.WheelEvent) => {
    const box = canvas.current!.getBoundingClientRect();
    const x = e.clientX - box.left;
    const y = e.clientY - box.top;
    const [lon, lat] = unproject(v, size.w, size.h, x, y);
    const zoom = Math.min(6, Math.max(0, v.zoom + (e.deltaY < 0 ? 0.5 : -0.5)));
    const k = (size.w / 360) * 2 ** zoom;
    setView(clamp_view({ zoom, lon: lon - (x - size.w / 2) / k, lat: lat + (y - size.h / 2) / k }, size.w, size.h));
  };

  const dpr = 1;
  const spotsN = Object.keys(spots).length;
  return (
    <div className="map-wrap" ref={wrap}>
      <canvas
        ref={canvas}
        className="map"
        width={size.w * dpr}
        height={size.h * dpr}
        style={{ width: size.w, height: size.h }}
        onPointerDown={onDown}
        onPointerMove={onMove}
        onPointerUp={onUp}
        onWheel={onWheel}
        onPointerLeave={() => setTip(null)}
      />
      <canvas ref={fx} className="map-fx" width={size.w} height={size.h} style={{ width: size.w, height: size.h }} />
      {tip && (
        <div className="sq-popup" style={{ left: tip.x + 8, top: tip.y + 8 }}>
          <div className="t mono">
            {tip.grid}
            {worked.confirmed.has(tip.grid) ? <> · <span className="qsl">QSL</span></> : squares.some((q) => q.grid === tip.grid) ? <> · <span className="qso">QSO</span></> : null}
          </div>
          {tip.lines.map((l) => (
            <div key={l.call}>
              <i className={`sw ${l.status}`} /> <span className="c mono">{l.call}</span>{' '}
              <span className={l.status}>
                {l.status === 'wanted' ? l.wanted.map((w) => t(`map.want_${w}`)).join(', ')
                  : l.status === 'qsx' ? (l.to ? `→ ${l.to}` : '') : t(`map.tag_${l.status}`)}
              </span>
              {l.park && <span className="pota"> POTA {l.park}</span>}
              <span className="d dim"> {l.snr} dB · {l.age === 0 ? t('map.justNow') : t('map.minAgo', { n: l.age })}</span>
            </div>
          ))}
        </div>
      )}
      {aprsTip && aprs[aprsTip.name] && <AprsPopup x={aprsTip.x} y={aprsTip.y} name={aprsTip.name} p={aprs[aprsTip.name]} onClose={() => setAprsTip(null)} />}
      {myPos && dx && (
        <div className="map-path mono">
          <b className="accent">{dx.call}</b> {Math.round(gc_bearing_deg(myPos.lat, myPos.lon, dx.lat, dx.lon))}° ·{' '}
          {Math.round(gc_distance_km(myPos.lat, myPos.lon, dx.lat, dx.lon)).toLocaleString()} km
          {dx.grid ? ` · ${String(dx.grid).toUpperCase()}` : ''}
        </div>
      )}
      {layers.spots && (
        <button type="button" className={`map-key-btn${keyOpen ? ' open' : ''}`} title={t('map.keyHint')} onMouseDown={(e) => e.stopPropagation()} onClick={() => setKeyOpen((o) => !o)}>?</button>
      )}
      {layers.spots && keyOpen && (
        <div className="map-key" onMouseDown={(e) => e.stopPropagation()}>
          {(['qth', 'qsx', 'cq', 'cqdx', 'wanted', 'qrz', 'qso', 'qsl', 'wspr'] as const).map((k) => (
            <div key={k}><i className={`sw ${k}`} /> {t(`map.st_${k}`)}</div>
          ))}
          <div><i className="sw link" /> {t('map.legLink')}</div>
        </div>
      )}
      <div className="map-legend">
        <label>
          <input type="checkbox" name="map_autozoom" checked={autozoom} onChange={(e) => {
            app_store.getState().saveSettings({ map_autozoom: e.target.checked ? '1' : '0' }).catch(() => {});
            if (!e.target.checked) setView(WORLD);
          }} />
          <span>{t('map.autozoom')}</span>
        </label>
        <label>
          <span>{t('map.paths')}</span>
          <select name="map_paths" value={paths} onChange={(e) => app_store.getState().saveSettings({ map_paths: e.target.value }).catch(() => {})}>
            <option value="all">{t('map.pathsAll')}</option>
            <option value="watch">{t('map.pathsWatch')}</option>
            <option value="off">{t('map.pathsOff')}</option>
          </select>
        </label>
        <label title={t('map.animPathsHint')}>
          <input type="checkbox" name="map_paths_anim" checked={settings.map_paths_anim !== '0'} onChange={(e) =>
            app_store.getState().saveSettings({ map_paths_anim: e.target.checked ? '1' : '0' }).catch(() => {})} />
          <span>{t('map.animPaths')}</span>
        </label>
        <span className="sep" />
        {[false, true].map((menu) => {
          const boxes = (['night', 'grid', 'qsos', 'worked', 'spots'] as const).map((k) => (
            <label key={k} data-layer={menu ? undefined : k}>
              <input type="checkbox" name={`layer_${k}`} checked={layers[k]} onChange={(e) => setLayer(k, e.target.checked)} />
              <span>{t(k === 'night' ? 'map.terminator' : `map.${k}`)}</span>
              {k === 'spots' && spotsN > 0 && <span className="faint"> {spotsN}</span>}
            </label>
          ));
          return menu ? (
            <details key="menu" className="map-layers-menu">
              <summary>{t('map.layers')} ▾</summary>
              <div className="map-layers-list">{boxes}</div>
            </details>
          ) : (
            <span key="wide" className="map-layers-wide">{boxes}</span>
          );
        })}
      </div>
    </div>
  );
}

/** The lines of an APRS station's popup, all plain text. */
export function aprs_lines(name: string, p: Rec, kind: string): { head: string; kindLine: string; weather: string; comment: string; foot: string } {
  const parts = [kind];
  if (Number(p.speed_kmh)) parts.push(`${Math.round(Number(p.speed_kmh))} km/h`);
  if (has(p.altitude_m)) parts.push(`${Math.round(Number(p.altitude_m))} m`);
  const w = p.weather ?? {};
  const wx: string[] = [];
  if (has(w.temp_c)) wx.push(`${Number(w.temp_c).toFixed(1)} °C`);
  if (has(w.wind_dir) || has(w.wind_kmh)) wx.push(`${w.wind_dir ?? ''}° ${Math.round(Number(w.wind_kmh ?? 0))} km/h`);
  if (has(w.humidity)) wx.push(`${w.humidity} %`);
  if (has(w.pressure_hpa)) wx.push(`${Number(w.pressure_hpa).toFixed(1)} hPa`);
  if (Number(w.rain_1h_mm)) wx.push(`${Number(w.rain_1h_mm).toFixed(1)} mm/h`);
  const at = has(p.at) ? new Date(Number(p.at)).toISOString().slice(11, 16) : '';
  return {
    head: (p.kind === 'object' || p.kind === 'item') && p.src ? `${name} (${p.src})` : name,
    kindLine: parts.join(' · '),
    weather: wx.join(' · '),
    comment: String(p.comment ?? '').slice(0, 80),
    foot: `${at} UTC · ${(Array.isArray(p.path) ? p.path : []).join(',')}`,
  };
}

function AprsPopup({ x, y, name, p, onClose }: { x: number; y: number; name: string; p: Rec; onClose: () => void }) {
  const { t } = useTranslation();
  const l = aprs_lines(name, p, t(`aprs.k_${p.kind}`, { defaultValue: t('aprs.k_other') }));
  return (
    <div className="sq-popup aprs-popup" style={{ left: x + 8, top: y + 8 }}>
      <button type="button" className="mini ghost close" onClick={onClose}>×</button>
      <b>{l.head}</b>
      <div>{l.kindLine}</div>
      {l.weather && <div>{l.weather}</div>}
      {l.comment && <div className="dim">{l.comment}</div>}
      <div className="dim">{l.foot}</div>
    </div>
  );
}
