// The chosen satellite's ground track and footprint as map lines.
import { split_at_antimeridian } from '../map/antimeridian';

const D = Math.PI / 180;

/** 73 points around a centre at a ground distance in km (bearings 0°, 5° … 360°), as [latitude, longitude]. */
export function footprint_ring(lat: number, lon: number, radiusKm: number): [number, number][] {
  const d = radiusKm / 6371;
  const p1 = lat * D;
  const l1 = lon * D;
  const out: [number, number][] = [];
  for (let i = 0; i <= 72; i++) {
    const th = i * 5 * D;
    const p2 = Math.asin(Math.sin(p1) * Math.cos(d) + Math.cos(p1) * Math.sin(d) * Math.cos(th));
    const l2 = l1 + Math.atan2(Math.sin(th) * Math.sin(d) * Math.cos(p1), Math.cos(d) - Math.sin(p1) * Math.sin(p2));
    out.push([p2 / D, (((l2 / D + 540) % 360) + 360) % 360 - 180]);
  }
  return out;
}

const multi = (points: [number, number][], properties: Record<string, unknown>): GeoJSON.Feature => ({
  type: 'Feature', properties, geometry: { type: 'MultiLineString', coordinates: split_at_antimeridian(points) },
});

/** Past (up to and including now) and next parts of a track. */
export function track_collection(points: [number, number][], nowIndex: number): GeoJSON.FeatureCollection {
  return {
    type: 'FeatureCollection',
    features: [multi(points.slice(0, nowIndex + 1), { part: 'past' }), multi(points.slice(nowIndex), { part: 'next' })],
  };
}

export function foot_collection(lat: number, lon: number, radiusKm: number): GeoJSON.FeatureCollection {
  return { type: 'FeatureCollection', features: [multi(footprint_ring(lat, lon, radiusKm), {})] };
}
