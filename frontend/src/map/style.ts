// The two map styles. Every source is the page's own GeoJSON; labels come from
// the glyphs built with the page. Only the satellite map's raster looks reach
// outside, and only once the user picks one.
import type { StyleSpecification } from 'maplibre-gl';
import { raster_looks } from '../outside';
import { empty_collection } from './view';

export const FONT = ['Open Sans Semibold'];
export const GLYPHS = '/fonts/{fontstack}/{range}.pbf';

const byAge = (...stops: number[]): any => ['interpolate', ['linear'], ['get', 'age'], ...stops];
const empty = () => ({ type: 'geojson' as const, data: empty_collection() });

export const status_colours: [string, string][] = [
  ['qrz', '#ff5a5a'], ['wanted', '#c77dff'], ['cqdx', '#2ec4b6'], ['cq', '#4cc26b'], ['wspr', '#f08a3c'],
  ['qso', '#e8c547'], ['qsl', '#e05252'],
];
const byStatus = (): any => ['match', ['get', 'st'], ...status_colours.flat(), '#4f8fd6'];
const byStatusNoWorked = (): any => ['match', ['get', 'st'], ...status_colours.slice(0, 5).flat(), '#4f8fd6'];
const polygons: any = ['==', ['geometry-type'], 'Polygon'];
const points: any = ['==', ['geometry-type'], 'Point'];
const ring = (id: string, kind: string, colour: string): any => ({
  id, type: 'circle', source: 'markers', filter: ['==', ['get', 'kind'], kind],
  paint: {
    'circle-radius': 6, 'circle-color': 'rgba(0,0,0,0)', 'circle-stroke-color': colour, 'circle-stroke-width': 1.2,
    'circle-stroke-opacity': 0, 'circle-pitch-alignment': 'map',
  },
});

/** The world map of the log screen. */
export function map_style(): StyleSpecification {
  return {
    version: 8,
    glyphs: GLYPHS,
    sources: {
      countries: { type: 'geojson', data: '/data/countries.geojson' },
      night: empty(), fields: empty(), squares: empty(), worked: empty(), qsos: empty(),
      path: { type: 'geojson', data: empty_collection(), lineMetrics: true },
      markers: empty(), label: empty(), spots: empty(), spotsq: empty(), qth: empty(), links: empty(),
    },
    layers: [
      { id: 'bg', type: 'background', paint: { 'background-color': '#0e1a2b' } },
      { id: 'land', type: 'fill', source: 'countries', paint: { 'fill-color': '#1f2a36' } },
      { id: 'borders', type: 'line', source: 'countries', paint: { 'line-color': '#4a6078', 'line-width': 0.8 } },
      { id: 'home-line', type: 'line', source: 'countries', filter: ['==', ['get', 'name'], ''],
        paint: { 'line-color': '#8fb4e3', 'line-width': 1.4, 'line-opacity': 0.85 } },
      { id: 'country-hl', type: 'fill', source: 'countries', filter: ['==', ['get', 'name'], ''],
        paint: { 'fill-color': '#e9a23b', 'fill-opacity': 0.22 } },
      { id: 'country-hl-line', type: 'line', source: 'countries', filter: ['==', ['get', 'name'], ''],
        paint: { 'line-color': '#f3c76b', 'line-width': 1.6 } },
      { id: 'worked', type: 'fill', source: 'worked',
        paint: { 'fill-color': ['case', ['get', 'qsl'], '#e05252', '#e8c547'], 'fill-opacity': 0.3 } },
      { id: 'qth', type: 'line', source: 'qth',
        paint: { 'line-color': '#ffffff', 'line-width': 1.6, 'line-dasharray': [2, 1.5], 'line-opacity': 0.9 } },
      { id: 'squares', type: 'line', source: 'squares', minzoom: 3, filter: ['==', ['geometry-type'], 'LineString'],
        paint: { 'line-color': '#5a6c82', 'line-width': 0.4, 'line-opacity': 0.5 } },
      { id: 'fields', type: 'line', source: 'fields', filter: ['==', ['geometry-type'], 'LineString'],
        paint: { 'line-color': '#7b8fa8', 'line-width': 0.8, 'line-opacity': 0.55 } },
      { id: 'field-labels', type: 'symbol', source: 'fields', filter: points,
        layout: { 'text-field': ['get', 'name'], 'text-size': 13, 'text-font': FONT },
        paint: { 'text-color': '#8ea2bb', 'text-opacity': 0.7 } },
      { id: 'square-labels', type: 'symbol', source: 'squares', filter: points, minzoom: 4.5,
        layout: { 'text-field': ['get', 'name'], 'text-size': 10, 'text-font': FONT },
        paint: { 'text-color': '#8ea2bb', 'text-opacity': 0.6 } },
      { id: 'country-label', type: 'symbol', source: 'label',
        layout: {
          'text-field': ['get', 'text'], 'text-size': 22, 'text-font': FONT,
          'text-variable-anchor': ['center', 'top', 'bottom', 'left', 'right'], 'text-radial-offset': 1.2,
          'text-justify': 'auto', 'text-max-width': 14, 'symbol-sort-key': 2,
        },
        paint: { 'text-color': '#f6d58a', 'text-halo-color': '#0e1a2b', 'text-halo-width': 2 } },
      { id: 'night', type: 'fill', source: 'night', paint: { 'fill-color': '#000', 'fill-opacity': 0.38 } },
      { id: 'night-edge', type: 'line', source: 'night', paint: { 'line-color': '#f3c76b', 'line-width': 1, 'line-opacity': 0.35 } },
      { id: 'links', type: 'line', source: 'links',
        paint: {
          'line-color': ['case', ['get', 'qrz'], '#c77dff', '#7ee8a2'], 'line-width': ['case', ['get', 'qrz'], 2, 1.4],
          'line-opacity': byAge(0, 0.9, 3, 0.1),
        } },
      { id: 'links-dash', type: 'line', source: 'links',
        paint: {
          'line-color': '#ffffff', 'line-width': ['case', ['get', 'qrz'], 2, 1.4], 'line-opacity': byAge(0, 0.85, 3, 0.1),
          'line-dasharray': [0, 4, 3],
        } },
      { id: 'spot-squares', type: 'fill', source: 'spotsq', filter: polygons,
        paint: { 'fill-color': byStatus(), 'fill-opacity': byAge(0, 0.55, 5, 0.4, 15, 0.15) } },
      { id: 'spot-squares-line', type: 'line', source: 'spotsq', filter: polygons,
        paint: {
          'line-color': ['case', ['get', 'qsl'], '#e05252', ['get', 'qso'], '#e8c547', byStatusNoWorked()],
          'line-width': ['case', ['any', ['get', 'qsl'], ['get', 'qso']], 2.5, 1], 'line-opacity': 0.95,
        } },
      { id: 'spots', type: 'circle', source: 'spots', filter: ['!', ['get', 'sq']],
        paint: {
          'circle-radius': ['case', ['get', 'cq'], 5.5, 4], 'circle-color': ['case', ['get', 'cq'], '#ffb347', '#6fb7ff'],
          'circle-opacity': byAge(0, 0.95, 5, 0.6, 15, 0.25), 'circle-stroke-color': '#0e1a2b', 'circle-stroke-width': 1,
        } },
      { id: 'spot-labels', type: 'symbol', source: 'spots', filter: ['!', ['get', 'sq']], minzoom: 2.2,
        layout: {
          'text-field': ['get', 'call'], 'text-size': 11, 'text-font': FONT, 'text-offset': [0, 0.9], 'text-anchor': 'top',
          'text-optional': true, 'symbol-sort-key': ['case', ['get', 'cq'], 0, 1],
        },
        paint: {
          'text-color': ['case', ['get', 'cq'], '#ffd59a', '#c9dcf2'], 'text-halo-color': '#0e1a2b', 'text-halo-width': 1.2,
          'text-opacity': byAge(0, 1, 10, 0.5, 15, 0.2),
        } },
      { id: 'qsos', type: 'circle', source: 'qsos',
        paint: { 'circle-radius': 3, 'circle-color': '#5aa9e6', 'circle-opacity': 0.85, 'circle-stroke-color': '#0e1a2b', 'circle-stroke-width': 0.5 } },
      { id: 'path-glow', type: 'line', source: 'path', layout: { 'line-cap': 'round', 'line-join': 'round' },
        paint: { 'line-color': '#e9a23b', 'line-width': 9, 'line-blur': 6, 'line-opacity': 0 } },
      { id: 'path', type: 'line', source: 'path', layout: { 'line-cap': 'round', 'line-join': 'round' },
        paint: {
          'line-width': 2.5,
          'line-gradient': ['interpolate', ['linear'], ['line-progress'], 0, 'rgba(233,162,59,0)', 1, 'rgba(233,162,59,0)'],
        } },
      { id: 'markers', type: 'circle', source: 'markers',
        paint: {
          'circle-radius': 6, 'circle-color': ['case', ['==', ['get', 'kind'], 'me'], '#5fc77a', '#e9a23b'],
          'circle-stroke-color': '#fff', 'circle-stroke-width': 1.5,
        } },
      ring('me-ring-1', 'me', '#5fc77a'), ring('me-ring-2', 'me', '#5fc77a'),
      ring('dx-ring-1', 'dx', '#f3c76b'), ring('dx-ring-2', 'dx', '#f3c76b'),
      { id: 'marker-guard', type: 'symbol', source: 'markers',
        layout: { 'text-field': '      \n      ', 'text-size': 14, 'text-font': FONT, 'text-allow-overlap': true, 'symbol-sort-key': 0 },
        paint: { 'text-opacity': 0 } },
      { id: 'marker-labels', type: 'symbol', source: 'markers',
        layout: {
          'text-field': ['get', 'label'], 'text-size': 12, 'text-font': FONT, 'text-offset': [0, 1.2], 'text-anchor': 'top',
          'text-allow-overlap': true, 'symbol-sort-key': 1,
        },
        paint: { 'text-color': '#ffffff', 'text-halo-color': '#0e1a2b', 'text-halo-width': 1.5 } },
    ],
  } as StyleSpecification;
}

/** APRS stations, added on top the first time the world map is ready. */
export const aprs_layers: any[] = [
  { id: 'aprs', type: 'circle', source: 'aprs',
    paint: {
      'circle-radius': ['case', ['==', ['get', 'kind'], 'weather'], 6, 5],
      'circle-color': ['match', ['get', 'kind'], 'weather', '#5fd6e8', ['object', 'item'], '#c9b36b', '#7ee081'],
      'circle-opacity': byAge(0, 0.95, 20, 0.6, 60, 0.3), 'circle-stroke-color': '#0e1a2b', 'circle-stroke-width': 1,
    } },
  { id: 'aprs-labels', type: 'symbol', source: 'aprs', minzoom: 4,
    layout: {
      'text-field': ['get', 'label'], 'text-size': 11, 'text-font': FONT, 'text-offset': [0, 0.9], 'text-anchor': 'top',
      'text-optional': true,
    },
    paint: { 'text-color': '#d8e6f5', 'text-halo-color': '#0e1a2b', 'text-halo-width': 1.2 } },
];

export type SatLook = 'scheme' | 'satellite' | 'streets' | 'night' | 'topo';
export const sat_map_looks: SatLook[] = ['scheme', 'satellite', 'streets', 'night', 'topo'];

/** The satellite map: the base looks hidden at first, so nothing outside loads before one is chosen. */
export function sat_map_style(): StyleSpecification {
  const rasters = Object.fromEntries(raster_looks.map((r) => [`base-${r.look}`, {
    type: 'raster', tiles: r.tiles, tileSize: 256, maxzoom: r.maxzoom, attribution: r.attribution,
  }]));
  const brightness: Record<string, number> = { streets: 0.85, topo: 0.9 };
  return {
    version: 8,
    glyphs: GLYPHS,
    sources: {
      countries: { type: 'geojson', data: '/data/countries.geojson' },
      ...rasters,
      night: empty(), track: empty(), foot: empty(), sats: empty(), qth: empty(),
    },
    layers: [
      { id: 'bg', type: 'background', paint: { 'background-color': '#0e1a2b' } },
      ...raster_looks.map((r) => ({
        id: `base-${r.look}`, type: 'raster', source: `base-${r.look}`, layout: { visibility: 'none' },
        paint: brightness[r.look] ? { 'raster-brightness-max': brightness[r.look] } : {},
      })),
      { id: 'land', type: 'fill', source: 'countries', paint: { 'fill-color': '#1f2a36' } },
      { id: 'borders', type: 'line', source: 'countries', paint: { 'line-color': '#4a6078', 'line-width': 0.8 } },
      { id: 'night', type: 'fill', source: 'night', paint: { 'fill-color': '#000', 'fill-opacity': 0.35 } },
      { id: 'track-past', type: 'line', source: 'track', filter: ['==', ['get', 'part'], 'past'],
        paint: { 'line-color': '#e9a23b', 'line-width': 1.2, 'line-opacity': 0.4 } },
      { id: 'track-next', type: 'line', source: 'track', filter: ['==', ['get', 'part'], 'next'],
        paint: { 'line-color': '#e9a23b', 'line-width': 1.8, 'line-opacity': 0.95 } },
      { id: 'foot', type: 'line', source: 'foot',
        paint: { 'line-color': '#5fc77a', 'line-width': 1.2, 'line-opacity': 0.85, 'line-dasharray': [2, 2] } },
      { id: 'qth', type: 'circle', source: 'qth',
        paint: { 'circle-radius': 5, 'circle-color': '#ffffff', 'circle-stroke-color': '#0e1a2b', 'circle-stroke-width': 1.5 } },
      { id: 'sats', type: 'circle', source: 'sats',
        paint: {
          'circle-radius': ['case', ['get', 'sel'], 7, 4],
          'circle-color': ['case', ['get', 'up'], '#5fc77a', ['get', 'sel'], '#e9a23b', '#4f8fd6'],
          'circle-stroke-color': '#0e1a2b', 'circle-stroke-width': 1,
        } },
      { id: 'sat-labels-key', type: 'symbol', source: 'sats', filter: ['any', ['get', 'sel'], ['get', 'up']],
        layout: { 'text-field': ['get', 'name'], 'text-size': 12, 'text-offset': [0, 1.1], 'text-anchor': 'top', 'text-font': FONT },
        paint: { 'text-color': '#f3c76b', 'text-halo-color': '#0e1a2b', 'text-halo-width': 1.5 } },
      { id: 'sat-labels-all', type: 'symbol', source: 'sats', minzoom: 3,
        filter: ['all', ['!', ['get', 'sel']], ['!', ['get', 'up']]],
        layout: { 'text-field': ['get', 'name'], 'text-size': 11, 'text-offset': [0, 1.1], 'text-anchor': 'top', 'text-font': FONT },
        paint: { 'text-color': '#c9d1dc', 'text-halo-color': '#0e1a2b', 'text-halo-width': 1.5 } },
    ],
  } as StyleSpecification;
}

/** What a look shows: one raster layer or none, the land fill, border and night opacity. */
export function look_paint(look: string): { raster: string | null; land: boolean; borders: number; night: number } {
  const l = (sat_map_looks as string[]).includes(look) ? look : 'scheme';
  return {
    raster: l === 'scheme' ? null : `base-${l}`,
    land: l === 'scheme',
    borders: l === 'scheme' ? 1 : 0.5,
    night: l === 'night' ? 0 : 0.35,
  };
}
