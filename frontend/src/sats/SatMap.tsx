// The satellite map: positions, the chosen one's track and footprint, the
// user and the night side over the chosen base look.
import { useTranslation } from 'react-i18next';
import { useEffect, useRef, useState } from 'react';
import type { GeoJSONSource, Map as GlMap } from 'maplibre-gl';
import { make_map, maplibre } from '../map/gl';
import { look_paint, sat_map_style } from '../map/style';
import { empty_collection, night_collection } from '../map/view';
import { raster_looks } from '../outside';
import { foot_collection, track_collection } from './track';

type Rec = Record<string, any>;

export interface SatMapProps {
  active: boolean;
  look: string;
  sats: Rec[];
  chosen: number | null;
  time: number;
  observer: [number, number] | null;
  track: Rec | null;
  onPick(norad: number): void;
}

const set = (map: GlMap, id: string, data: GeoJSON.FeatureCollection) => (map.getSource(id) as GeoJSONSource | undefined)?.setData(data);

export function SatMap({ active, look, sats, chosen, time, observer, track, onPick }: SatMapProps) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const mapRef = useRef<GlMap | null>(null);
  const jumped = useRef(false);
  const pick = useRef(onPick);
  pick.current = onPick;
  const [ready, setReady] = useState(false);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    const el = box.current;
    if (!el) return;
    const map = make_map({
      container: el, style: sat_map_style(), center: [20, 30], zoom: 1.1, dragRotate: false, attributionControl: false,
    });
    if (!map) {
      setFailed(true);
      return;
    }
    map.addControl(new maplibre.AttributionControl({ compact: true }));
    mapRef.current = map;
    map.on('load', () => setReady(true));
    map.on('click', 'sats', (e) => {
      const n = Number(e.features?.[0]?.properties?.norad);
      if (Number.isFinite(n)) pick.current(n);
    });
    map.on('mouseenter', 'sats', () => (map.getCanvas().style.cursor = 'pointer'));
    map.on('mouseleave', 'sats', () => (map.getCanvas().style.cursor = ''));
    const ro = typeof ResizeObserver === 'function' ? new ResizeObserver(() => map.resize()) : null;
    ro?.observe(el);
    return () => {
      ro?.disconnect();
      map.remove();
      mapRef.current = null;
      setReady(false);
    };
  }, []);

  useEffect(() => {
    if (active) mapRef.current?.resize();
  }, [active]);

  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    const p = look_paint(look);
    for (const r of raster_looks) map.setLayoutProperty(`base-${r.look}`, 'visibility', p.raster === `base-${r.look}` ? 'visible' : 'none');
    map.setLayoutProperty('land', 'visibility', p.land ? 'visible' : 'none');
    map.setPaintProperty('borders', 'line-opacity', p.borders);
    map.setPaintProperty('night', 'fill-opacity', p.night);
  }, [ready, look]);

  useEffect(() => {
    const map = mapRef.current;
    if (!ready || !map) return;
    set(map, 'sats', {
      type: 'FeatureCollection',
      features: sats.filter((s) => Number.isFinite(s.lat) && Number.isFinite(s.lon)).map((s) => ({
        type: 'Feature',
        properties: { name: String(s.name), norad: s.norad, sel: s.norad === chosen, up: typeof s.el === 'number' && s.el > 0 },
        geometry: { type: 'Point', coordinates: [s.lon, s.lat] },
      })),
    });
    set(map, 'night', night_collection(time * 1000));
    set(map, 'qth', observer ? { type: 'FeatureCollection', features: [{ type: 'Feature', properties: {}, geometry: { type: 'Point', coordinates: [observer[1], observer[0]] } }] } : empty_collection());
    if (observer && !jumped.current) {
      jumped.current = true;
      map.jumpTo({ center: [observer[1], observer[0]], zoom: 1.6 });
    }
    const sel = sats.find((s) => s.norad === chosen);
    if (sel && track && track.norad === chosen && Array.isArray(track.points)) set(map, 'track', track_collection(track.points, Number(track.now_index) || 0));
    else set(map, 'track', empty_collection());
    if (sel && Number(sel.footprint_km) > 0) set(map, 'foot', foot_collection(sel.lat, sel.lon, Number(sel.footprint_km)));
    else set(map, 'foot', empty_collection());
  }, [ready, sats, chosen, time, observer, track]);

  return (
    <div ref={box} className="map" data-ready={ready ? '1' : undefined}>
      {failed && <div className="map-failed" role="status">{t('map.noWebgl')}</div>}
    </div>
  );
}
