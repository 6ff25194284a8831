// The program's own world map for picking the station's square in the
// setup: a click gives the 6-character locator of that point.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { GeoJSONSource } from 'maplibre-gl';
import { latlon_to_locator } from '../geo/locator';
import { make_map } from '../map/gl';
import { WORLD_BOX } from '../map/MapView';
import { map_style } from '../map/style';
import { field_grid, qth_collection, square_grid } from '../map/view';

export function PickMap({ grid, onPick }: { grid: string; onPick: (locator: string) => void }) {
  const { t } = useTranslation();
  const box = useRef<HTMLDivElement>(null);
  const pick = useRef(onPick);
  pick.current = onPick;
  const [map, setMap] = useState<ReturnType<typeof make_map>>(null);
  const [failed, setFailed] = useState(false);

  useEffect(() => {
    if (!box.current) return;
    const m = make_map({
      container: box.current, style: map_style(), center: [20, 30], zoom: 0.6, minZoom: 0, maxZoom: 8,
      renderWorldCopies: true, attributionControl: false, dragRotate: false, pitchWithRotate: false, touchPitch: false,
    });
    if (!m) {
      setFailed(true);
      return;
    }
    m.on('load', () => {
      m.fitBounds(WORLD_BOX, { padding: 4, duration: 0 });
      (m.getSource('fields') as GeoJSONSource).setData(field_grid());
      (m.getSource('squares') as GeoJSONSource).setData(square_grid());
      setMap(m);
    });
    m.on('click', (e) => pick.current(latlon_to_locator(e.lngLat.lat, e.lngLat.lng, 6).toUpperCase()));
    m.getCanvas().style.cursor = 'crosshair';
    return () => {
      m.remove();
      setMap(null);
    };
  }, []);

  // The chosen square is outlined as on the log map.
  useEffect(() => {
    (map?.getSource('qth') as GeoJSONSource | undefined)?.setData(qth_collection(grid));
  }, [map, grid]);

  return (
    <div className="wiz-map" ref={box} data-ready={map ? '1' : undefined}>
      {failed && <div className="map-failed" role="status">{t('map.noWebgl')}</div>}
    </div>
  );
}
