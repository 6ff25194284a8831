// The world map of the log screen on MapLibre GL JS. The style's sources are
// the page's own GeoJSON, refilled from the store; only paint properties
// change per animation frame.
import { useEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { GeoJSONSource, LngLatBoundsLike, Map as GlMap, MapMouseEvent } from 'maplibre-gl';
import { find_country, load_countries, type CountryCollection } from '../geo/countries';
import { entity_flag_code, entity_name, region_display_name } from '../geo/flag_codes';
import { gc_bearing_deg, gc_distance_km, gc_path } from '../geo/locator';
import { app_store, useApp } from '../store';
import { ft8_dials_hf } from '../tables';
import { make_map, maplibre } from './gl';
import { aprs_lines, path_mode, spot_links, spot_marks, square_lines, worked_squares, type SquareLine } from './heard';
import { aprs_layers, map_style } from './style';
import {
  aprs_collection, country_box, DASH_STEPS, empty_collection, field_grid, label_point, links_collection, markers_collection,
  night_collection, path_frame, qsos_collection, qth_collection, read_layers, ring_frame, spots_collection, spotsq_collection,
  square_grid, worked_collection, zoom_box, type Layers, type SpotMark,
} from './view';
import { km_text } from '../i18n';

type Rec = Record<string, any>;

export const WORLD_BOX: LngLatBoundsLike = [[-168, -56], [180, 78]];

const LAYER_GROUPS: Record<keyof Layers, string[]> = {
  night: ['night', 'night-edge'],
  grid: ['fields', 'squares', 'field-labels', 'square-labels'],
  qsos: ['qsos'],
  worked: ['worked', 'qth'],
  spots: ['spots', 'spot-labels', 'links', 'spot-squares', 'spot-squares-line'],
};

declare module '../core_bridge' {
  interface PageBridge {
    map?: {
      ready(): boolean;
      squares(): string[];
      heard(): string[];
      view(): { lon: number; lat: number; zoom: number };
      benchSpots(n: number): number;
      benchFrames(spots: number, links: number, frames: number): Promise<number>;
    };
  }
}

/** The system's "reduce motion" choice stops the map's animations (and spares a software renderer). */
const reduced_motion = () => typeof matchMedia === 'function' && matchMedia('(prefers-reduced-motion: reduce)').matches;

/** How long the path and the rings move after the markers changed: the draw-in and one round of the loop. */
export const MOTION_MS = 1100 + 5200;

/** The picture the markers rest on: the whole path, no rings, the DX marker at its plain size. */
function still_frame(map: GlMap, withPath: boolean) {
  for (const layer of ['me-ring-1', 'me-ring-2', 'dx-ring-1', 'dx-ring-2']) map.setPaintProperty(layer, 'circle-stroke-opacity', 0);
  map.setPaintProperty('markers', 'circle-radius', 6);
  map.setPaintProperty('markers', 'circle-stroke-width', 1.5);
  if (!withPath) return;
  map.setPaintProperty('path', 'line-gradient', ['interpolate', ['linear'], ['line-progress'], 0, 'rgba(233,162,59,0.55)', 1, 'rgba(233,162,59,0.55)']);
  map.setPaintProperty('path-glow', 'line-opacity', 0.3);
}

function set_data(map: GlMap, id: string, data: GeoJSON.FeatureCollection) {
  (map.getSource(id) as GeoJSONSource | undefined)?.setData(data);
}

function fit_world(map: GlMap, duration: number) {
  map.fitBounds(WORLD_BOX, { padding: 6, duration });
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
  const tab = useApp((s) => s.tab);
  const [keyOpen, setKeyOpen] = useState(false);
  const [aprsTip, setAprsTip] = useState<{ x: number; y: number; name: string } | null>(null);
  const [tip, setTip] = useState<{ x: number; y: number; grid: string; lines: SquareLine[] } | null>(null);
  const [qsoTip, setQsoTip] = useState<{ x: number; y: number; calls: string[] } | null>(null);
  const box = useRef<HTMLDivElement>(null);
  const mapRef = useRef<GlMap | null>(null);
  const [ready, setReady] = useState(false);
  // The map could not be made (no WebGL 2): a sentence stands in for it.
  const [failed, setFailed] = useState(false);
  const [countries, setCountries] = useState<CountryCollection | null>(null);
  const [tick, setTick] = useState(0);
  const [layers, setLayers] = useState<Layers>(() => read_layers(settings.map_layers));
  const layersTaken = useRef(false);
  const zoomSeq = useRef(0);
  const marksRef = useRef<SpotMark[]>([]);

  // The map, made once; the country collection loads beside it.
  useEffect(() => {
    let live = true;
    void load_countries().then((c) => live && setCountries(c));
    const el = box.current;
    if (!el) return;
    const map = make_map({
      // A low, wide pane (the log below it) holds the whole world only at a zoom
      // where the world is narrower than the pane, which a map without world
      // copies refuses; the copies fill the few pixels at the sides.
      container: el, style: map_style(), center: [20, 20], zoom: 1.3, minZoom: 0, maxZoom: 10,
      renderWorldCopies: true, attributionControl: false, dragRotate: false, pitchWithRotate: false,
      touchPitch: false, bearing: 0, pitch: 0, maxPitch: 0, fadeDuration: reduced_motion() ? 0 : 300,
    });
    if (!map) {
      setFailed(true);
      return;
    }
    map.touchZoomRotate.disableRotation();
    map.keyboard.disableRotation();
    map.addControl(new maplibre.NavigationControl({ showCompass: false }), 'top-left');
    mapRef.current = map;
    map.on('load', () => {
      fit_world(map, 0);
      set_data(map, 'fields', field_grid());
      set_data(map, 'squares', square_grid());
      set_data(map, 'night', night_collection(Date.now()));
      map.addSource('aprs', { type: 'geojson', data: empty_collection() });
      for (const l of aprs_layers) map.addLayer(l);
      setReady(true);
    });
    // Until the user moves the map or a DX station is shown, the whole world
    // stays in view whatever size the pane takes (the window settles its
    // size after the map is made).
    let moved = false;
    map.on('movestart', (e) => {
      if ((e as { originalEvent?: unknown }).originalEvent) moved = true;
    });
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(() => {
      map.resize();
      if (!moved && !app_store.getState().dx) fit_world(map, 0);
    }) : null;
    ro?.observe(el);
    return () => {
      live = false;
      ro?.disconnect();
      map.remove();
      mapRef.current = null;
      setReady(false);
    };
  }, []);

  useEffect(() => {
    if (layersTaken.current || !Object.keys(settings).length) return;
    layersTaken.current = true;
    setLayers(read_layers(settings.map_layers));
  }, [settings]);

  // The night side every minute, the ages of heard stations every 10 s.
  useEffect(() => {
    if (!ready) return;
    const night = setInterval(() => mapRef.current && set_data(mapRef.current, 'night', night_collection(Date.now())), 60_000);
    // Without stations there are no ages to move on, and nothing to draw again.
    const ages = setInterval(() => Object.keys(app_store.getState().spots).length && setTick((n) => n + 1), 10_000);
    return () => {
      clearInterval(night);
      clearInterval(ages);
    };
  }, [ready]);

  const paths = path_mode(settings.map_paths);
  const anim = settings.map_paths_anim !== '0';
  const myCall = String(settings.my_call ?? '').toUpperCase();
  const marks = useMemo(() => spot_marks(spots, myCall, settings, worked), [spots, myCall, settings, worked]);
  marksRef.current = marks;
  // Ages count from the latest tick or the latest change of the stations.
  const now = useMemo(() => Date.now(), [spots, tick]); // eslint-disable-line react-hooks/exhaustive-deps
  const links = useMemo(() => spot_links(spots, myCall, myPos, paths, watchCall, now), [spots, myCall, myPos, paths, watchCall, now]);
  const squares = useMemo(() => worked_squares(worked.grids, worked.confirmed, qsos), [worked, qsos]);

  // Layer switches.
  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    for (const [k, ids] of Object.entries(LAYER_GROUPS))
      for (const id of ids) map.setLayoutProperty(id, 'visibility', layers[k as keyof Layers] ? 'visible' : 'none');
    map.setLayoutProperty('links-dash', 'visibility', layers.spots && anim ? 'visible' : 'none');
  }, [ready, layers, anim]);

  useEffect(() => {
    if (ready && mapRef.current) set_data(mapRef.current, 'qth', qth_collection(String(settings.my_grid ?? '')));
  }, [ready, settings.my_grid]);
  useEffect(() => {
    if (ready && mapRef.current) set_data(mapRef.current, 'worked', worked_collection(squares));
  }, [ready, squares]);
  useEffect(() => {
    if (ready && mapRef.current) set_data(mapRef.current, 'qsos', qsos_collection(qsos));
  }, [ready, qsos]);
  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    set_data(map, 'spots', spots_collection(marks, now));
    set_data(map, 'spotsq', spotsq_collection(marks, worked.grids, worked.confirmed, now));
    set_data(map, 'links', links_collection(links));
  }, [ready, marks, links, worked, now]);
  useEffect(() => {
    if (ready && mapRef.current) set_data(mapRef.current, 'aprs', aprs_collection(aprs, Date.now()));
  }, [ready, aprs]);

  // Home country outline.
  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    const home = countries && myPos ? find_country(countries, myPos.lon, myPos.lat)?.properties.name ?? '' : '';
    map.setFilter('home-line', ['==', ['get', 'name'], home]);
  }, [ready, countries, myPos]);

  // Markers and the path.
  const region = dx?.region ? String(dx.region) : '';
  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    const d = dx && Number.isFinite(Number(dx.lat)) && Number.isFinite(Number(dx.lon))
      ? { lat: Number(dx.lat), lon: Number(dx.lon), call: String(dx.call ?? ''), region } : null;
    set_data(map, 'markers', markers_collection(myPos, String(settings.my_call ?? ''), d));
    if (myPos && d) {
      const line = gc_path(myPos.lat, myPos.lon, d.lat, d.lon, 160);
      set_data(map, 'path', { type: 'FeatureCollection', features: [{ type: 'Feature', properties: {}, geometry: { type: 'LineString', coordinates: line } }] });
    } else {
      set_data(map, 'path', empty_collection());
      map.setPaintProperty('path-glow', 'line-opacity', 0);
    }
  }, [ready, myPos, dx, region, settings.my_call]);

  // After a change of the markers the path draws itself in and the rings
  // pulse for one round, on every second frame, only on the log screens; then
  // the map rests on a still picture and draws nothing until something changes.
  useEffect(() => {
    const map = mapRef.current;
    // Nothing to animate without a marker; every paint change costs a whole frame.
    if (!ready || !map || (tab !== 'log' && tab !== 'both') || (!myPos && !dx)) return;
    const withPath = Boolean(myPos && dx);
    if (reduced_motion()) {
      // Asked for no motion: the path shows whole and still, the rings stay hidden.
      still_frame(map, withPath);
      return;
    }
    const start = performance.now();
    let frame = 0;
    let id = requestAnimationFrame(function tick(at) {
      // A frame's time stamp can lie just before the start.
      const n = Math.max(0, at - start);
      if (n >= MOTION_MS) return still_frame(map, withPath);
      id = requestAnimationFrame(tick);
      if (frame++ % 2) return;
      for (const [layer, second, isDx] of [['me-ring-1', false, false], ['me-ring-2', true, false], ['dx-ring-1', false, true], ['dx-ring-2', true, true]] as const) {
        const r = ring_frame(n, second, isDx);
        map.setPaintProperty(layer, 'circle-radius', r.radius);
        map.setPaintProperty(layer, 'circle-stroke-opacity', r.opacity);
      }
      if (!withPath) return;
      const p = path_frame(n);
      map.setPaintProperty('path', 'line-gradient', ['interpolate', ['linear'], ['line-progress'], ...p.stops.flat()]);
      map.setPaintProperty('path-glow', 'line-opacity', p.glow);
      map.setPaintProperty('markers', 'circle-radius', ['case', ['==', ['get', 'kind'], 'dx'], 6 + 2 * p.pulse, 6]);
      map.setPaintProperty('markers', 'circle-stroke-width', ['case', ['==', ['get', 'kind'], 'dx'], 1.5 + 1.2 * p.pulse, 1.5]);
    });
    return () => cancelAnimationFrame(id);
  }, [ready, myPos, dx, settings.my_call, tab]);

  // Running dashes on the links.
  const dashes = ready && anim && paths !== 'off' && tab !== 'sdr' && links.length > 0 && !reduced_motion();
  useEffect(() => {
    const map = mapRef.current;
    if (!dashes || !map) return;
    let step = 0;
    const id = setInterval(() => map.setPaintProperty('links-dash', 'line-dasharray', DASH_STEPS[(step = (step + 1) % DASH_STEPS.length)]), 80);
    return () => clearInterval(id);
  }, [dashes]);

  // The DX country, its label and the automatic zoom.
  const autozoom = settings.map_autozoom !== '0';
  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    const seq = ++zoomSeq.current;
    const hl = (name: string) => {
      map.setFilter('country-hl', ['==', ['get', 'name'], name]);
      map.setFilter('country-hl-line', ['==', ['get', 'name'], name]);
    };
    const lat = Number(dx?.lat);
    const lon = Number(dx?.lon);
    if (!dx || !Number.isFinite(lat) || !Number.isFinite(lon)) {
      hl('');
      set_data(map, 'label', empty_collection());
      if (autozoom) fit_world(map, 700);
      return;
    }
    const zoomTo = (b: [number, number, number, number], maxZoom = 5) => {
      if (!autozoom) return;
      const last = () => seq === zoomSeq.current && map.fitBounds([[b[0], b[1]], [b[2], b[3]]], { padding: 80, maxZoom, duration: 900 });
      if (!myPos) return last();
      const both: LngLatBoundsLike = [[Math.min(lon, myPos.lon), Math.min(lat, myPos.lat)], [Math.max(lon, myPos.lon), Math.max(lat, myPos.lat)]];
      map.fitBounds(both, { padding: { top: 90, bottom: 90, left: 120, right: 120 }, maxZoom: 5, duration: 800 });
      map.once('moveend', () => setTimeout(last, 350));
    };
    const feature = countries ? find_country(countries, lon, lat, entity_flag_code(dx.country)) : null;
    const labelAt = (x: number, y: number, text: string) =>
      set_data(map, 'label', text ? { type: 'FeatureCollection', features: [{ type: 'Feature', properties: { text }, geometry: { type: 'Point', coordinates: [x, y] } }] } : empty_collection());
    if (feature) {
      hl(feature.properties.name);
      const cbox = country_box(feature, lon, lat);
      const z = zoom_box(cbox, lon, lat);
      const text = /^[A-Z]{2}$/.test(feature.properties.iso) ? region_display_name(feature.properties.iso, i18n.language) : feature.properties.name;
      labelAt(...label_point(cbox, z), text);
      zoomTo(z);
    } else {
      hl('');
      labelAt(lon, lat + 1.5, entity_name(dx.country, i18n.language));
      zoomTo([lon - 6, lat - 4, lon + 6, lat + 4], 4);
    }
  }, [ready, dx?.lat, dx?.lon, dx?.country, region, autozoom, countries, i18n.language]); // eslint-disable-line react-hooks/exhaustive-deps

  // Clicks and hovers.
  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    const have = (ids: string[]) => ids.filter((id) => map.getLayer(id));
    const click = (e: MapMouseEvent) => {
      const ap = map.queryRenderedFeatures(e.point, { layers: have(['aprs']) });
      if (ap.length) return setAprsTip({ x: e.point.x, y: e.point.y, name: String(ap[0].properties?.name) });
      setAprsTip(null);
      const feats = map.queryRenderedFeatures(e.point, { layers: have(['spots', 'spot-labels', 'spot-squares']) });
      const s = app_store.getState();
      let call = '';
      for (const f of feats) {
        if (f.properties?.call) {
          call = String(f.properties.call);
          break;
        }
        if (f.properties?.grid) {
          const grid = String(f.properties.grid);
          const inSq = Object.values(s.spots).filter((sp: Rec) => String(sp.grid ?? '').slice(0, 4).toUpperCase() === grid);
          const pick = inSq.find((sp: Rec) => sp.is_cq) ?? [...inSq].sort((a: Rec, b: Rec) => Number(b.seen) - Number(a.seen))[0];
          if (pick) call = String(pick.call);
          break;
        }
      }
      if (!call) return;
      s.setFillCall(call);
      s.setWatchCall(call);
      const sp = s.spots[call];
      const dial = ft8_dials_hf.find(([b]) => b === sp?.band);
      if (dial) s.setTuneRequest({ dial_khz: dial[1], df: sp.delta_freq ?? null, call });
    };
    const move = (e: MapMouseEvent) => {
      const sq = map.queryRenderedFeatures(e.point, { layers: have(['spot-squares']) })[0];
      const q = map.queryRenderedFeatures(e.point, { layers: have(['qsos']) });
      const st = app_store.getState();
      setQsoTip(q.length ? { x: e.point.x, y: e.point.y, calls: [...new Set(q.map((f) => String(f.properties?.call ?? '')))].filter(Boolean) } : null);
      if (!sq) return setTip(null);
      const grid = String(sq.properties?.grid ?? '');
      setTip({ x: e.point.x, y: e.point.y, grid, lines: square_lines(st.spots, grid, st.settings, st.worked, st.pota, Date.now()) });
    };
    const pointer = () => (map.getCanvas().style.cursor = 'pointer');
    const plain = () => (map.getCanvas().style.cursor = '');
    map.on('click', click);
    map.on('mousemove', move);
    const hand = ['spots', 'spot-labels', 'spot-squares', 'aprs', 'qsos'];
    for (const l of hand) {
      map.on('mouseenter', l, pointer);
      map.on('mouseleave', l, plain);
    }
    return () => {
      map.off('click', click);
      map.off('mousemove', move);
      for (const l of hand) {
        map.off('mouseenter', l, pointer);
        map.off('mouseleave', l, plain);
      }
    };
  }, [ready]);

  // The test hook reads what the map shows and measures it.
  useEffect(() => {
    const bridge = (window as any).__kestrelon;
    if (!bridge) return;
    bridge.map = {
      ready: () => Boolean(mapRef.current && mapRef.current.loaded()),
      squares: () => (layers.worked ? squares.map((s) => s.grid) : []),
      heard: () => (layers.spots ? marksRef.current.map((m) => m.call) : []),
      view: () => {
        const m = mapRef.current;
        return m ? { lon: m.getCenter().lng, lat: m.getCenter().lat, zoom: m.getZoom() } : { lon: 0, lat: 0, zoom: 0 };
      },
      // Builds the heard-station sources for n made-up stations and answers the time it took.
      benchSpots: (n: number) => {
        const fake = bench_marks(n);
        const t0 = performance.now();
        spots_collection(fake, Date.now());
        spotsq_collection(fake, new Set(), new Set(), Date.now());
        return performance.now() - t0;
      },
      // Mean frame time in ms over a number of frames with made-up stations and running links.
      benchFrames: (nSpots: number, nLinks: number, frames: number) => bench_frames(mapRef.current, nSpots, nLinks, frames),
    };
  });

  useEffect(() => {
    if (!keyOpen) return;
    const close = () => setKeyOpen(false);
    window.addEventListener('mousedown', close);
    return () => window.removeEventListener('mousedown', close);
  }, [keyOpen]);

  const setLayer = (k: keyof Layers, on: boolean) => {
    const next = { ...layers, [k]: on };
    setLayers(next);
    app_store.getState().saveSettings({ map_layers: JSON.stringify(next) }).catch(() => {});
  };

  const spotsN = Object.keys(spots).length;
  if (failed)
    return (
      <div className="map-wrap">
        <div ref={box} className="map" />
        <div className="map-failed" role="status">{t('map.noWebgl')}</div>
      </div>
    );
  return (
    <div className="map-wrap">
      <div ref={box} className="map" />
      {tip && (
        <div className="sq-popup" style={{ left: tip.x + 8, top: tip.y + 8 }}>
          <div className="t mono">
            {tip.grid}
            {worked.confirmed.has(tip.grid) ? <> · <span className="qsl">QSL</span></> : worked.grids.has(tip.grid) ? <> · <span className="qso">QSO</span></> : null}
          </div>
          {tip.lines.map((l) => (
            <div key={l.call}>
              <i className={`sw ${l.status}`} /> <span className="c mono">{l.call}</span>{' '}
              <span className={l.status}>
                {l.status === 'wanted' ? l.wanted.map((w) => t(`map.want_${w}`)).join(', ')
                  : l.status === 'qsx' ? (l.to ? `→ ${l.to}` : '') : t(`map.tag_${l.status}`)}
              </span>
              {l.park && <span className="pota"> POTA {l.park}</span>}
              <span className="d dim"> {l.snr} {t('units.db')} · {l.age === 0 ? t('map.justNow') : t('map.minAgo', { n: l.age })}</span>
            </div>
          ))}
        </div>
      )}
      {qsoTip && !tip && qsoTip.calls.length > 0 && (
        <div className="sq-popup qso-popup" style={{ left: qsoTip.x + 8, top: qsoTip.y + 8 }}>
          {qsoTip.calls.slice(0, 8).map((c) => <div key={c} className="mono">{c}</div>)}
        </div>
      )}
      {aprsTip && aprs[aprsTip.name] && <AprsPopup x={aprsTip.x} y={aprsTip.y} name={aprsTip.name} p={aprs[aprsTip.name]} onClose={() => setAprsTip(null)} />}
      {myPos && dx && (
        <div className="map-path mono">
          <b className="accent">{dx.call}</b> {Math.round(gc_bearing_deg(myPos.lat, myPos.lon, dx.lat, dx.lon))}° ·{' '}
          {km_text(gc_distance_km(myPos.lat, myPos.lon, dx.lat, dx.lon))}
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
            if (!e.target.checked && mapRef.current) fit_world(mapRef.current, 700);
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
          <input type="checkbox" name="map_paths_anim" checked={anim} onChange={(e) =>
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

function bench_marks(n: number): SpotMark[] {
  const L = 'ABCDEFGHIJKLMNOPQR';
  const out: SpotMark[] = [];
  for (let i = 0; i < n; i++) {
    const lat = -60 + ((i * 37) % 130);
    const lon = -179 + ((i * 53) % 358);
    const grid = `${L[Math.floor((lon + 180) / 20)]}${L[Math.floor((lat + 90) / 10)]}${Math.floor(((lon + 180) % 20) / 2)}${Math.floor((lat + 90) % 10)}`;
    const sq = i % 3 === 0;
    const w = Math.floor((lon + 180) / 2) * 2 - 180;
    const s = Math.floor(lat + 90) - 90;
    out.push({ call: `X${i}`, lat, lon, square: sq ? [w, s, w + 2, s + 1] : null, grid: sq ? grid : '', status: ['cq', 'qsx', 'wanted', 'cqdx'][i % 4], cq: i % 2 === 0, seen: Date.now() - (i % 15) * 60000, snr: -10 });
  }
  return out;
}

async function bench_frames(map: GlMap | null, nSpots: number, nLinks: number, frames: number): Promise<number> {
  if (!map) return -1;
  const marks = bench_marks(nSpots);
  const now = Date.now();
  set_data(map, 'spots', spots_collection(marks, now));
  set_data(map, 'spotsq', spotsq_collection(marks, new Set(), new Set(), now));
  const links = Array.from({ length: nLinks }, (_, i) => {
    const a = marks[i % marks.length] ?? { lat: 0, lon: 0 };
    const b = marks[(i * 7 + 3) % marks.length] ?? { lat: 10, lon: 10 };
    return { points: gc_path(a.lat, a.lon, b.lat, b.lon, 64), qrz: i % 5 === 0, age: 0.5, a: `A${i}`, b: `B${i}` };
  });
  set_data(map, 'links', links_collection(links));
  if (nSpots || nLinks) map.setLayoutProperty('links-dash', 'visibility', 'visible');
  await new Promise<void>((r) => (map.loaded() ? r() : map.once('idle', () => r())));
  let step = 0;
  const t0 = performance.now();
  for (let i = 0; i < frames; i++) {
    await new Promise<void>((r) => {
      map.once('render', () => r());
      if (nLinks) map.setPaintProperty('links-dash', 'line-dasharray', DASH_STEPS[(step = (step + 1) % DASH_STEPS.length)]);
      map.triggerRepaint();
    });
  }
  return (performance.now() - t0) / frames;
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
