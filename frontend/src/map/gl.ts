// MapLibre GL JS with its worker served from the page's own assets. A map
// that cannot be made (no WebGL 2) leaves its pane empty and says so on the
// console; the rest of the page goes on.
import 'maplibre-gl/dist/maplibre-gl.css';
import * as maplibre from 'maplibre-gl';
import workerUrl from 'maplibre-gl/dist/maplibre-gl-worker.mjs?url';

let workerSet = false;

export function make_map(options: maplibre.MapOptions): maplibre.Map | null {
  if (!workerSet) {
    maplibre.setWorkerUrl(workerUrl);
    workerSet = true;
  }
  try {
    const map = new maplibre.Map(options);
    map.on('error', (e) => console.warn('map:', e.error?.message ?? e));
    return map;
  } catch (err) {
    console.error('map unavailable:', err instanceof Error ? `${err.name}: ${err.message}` : String(err));
    return null;
  }
}

export { maplibre };
