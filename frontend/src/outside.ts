// Every outside host the page may show or fetch from, in one table: the
// forecast pages and banner and the raster looks of the satellite map. The
// build writes the page's content policy from it, so a host that is not here
// cannot be reached. Nothing here is fetched before the user opens the
// forecast tab or picks a raster look.

export interface ForecastView {
  key: 'muf' | 'dxmaps' | 'solar';
  name: string;
  url: string;
  kind: 'frame' | 'image';
  image?: string;
}

export const forecast_views: ForecastView[] = [
  { key: 'muf', name: 'MUF · KC2G', url: 'https://prop.kc2g.com/', kind: 'frame' },
  { key: 'dxmaps', name: 'DX spots · DXMAPS', url: 'https://www.dxmaps.com/spots/mapg.php', kind: 'frame' },
  {
    key: 'solar', name: 'Solar · N0NBH', url: 'https://www.hamqsl.com/solar.html', kind: 'image',
    image: 'https://www.hamqsl.com/solar101vhf.php',
  },
];

export interface RasterLook {
  look: 'satellite' | 'streets' | 'night' | 'topo';
  tiles: string[];
  maxzoom: number;
  attribution: string;
}

export const raster_looks: RasterLook[] = [
  {
    look: 'satellite',
    tiles: ['https://server.arcgisonline.com/ArcGIS/rest/services/World_Imagery/MapServer/tile/{z}/{y}/{x}'],
    maxzoom: 19,
    attribution: 'Imagery: Esri, Maxar, Earthstar Geographics',
  },
  {
    look: 'streets',
    tiles: ['https://tile.openstreetmap.org/{z}/{x}/{y}.png'],
    maxzoom: 19,
    attribution: '© OpenStreetMap contributors',
  },
  {
    look: 'night',
    tiles: ['https://gibs.earthdata.nasa.gov/wmts/epsg3857/best/VIIRS_Black_Marble/default/2016-01-01/GoogleMapsCompatible_Level8/{z}/{y}/{x}.png'],
    maxzoom: 8,
    attribution: 'NASA GIBS, VIIRS Black Marble',
  },
  {
    look: 'topo',
    tiles: ['a', 'b', 'c'].map((m) => `https://${m}.tile.opentopomap.org/{z}/{x}/{y}.png`),
    maxzoom: 17,
    attribution: 'Map: © OpenTopoMap (CC-BY-SA), data: © OpenStreetMap contributors',
  },
];

const origin = (url: string) => new URL(url.replace(/[{}]/g, '')).origin;
const uniq = (xs: string[]) => [...new Set(xs)];

/** Origins allowed in frames, images and fetches (the map's worker fetches tiles). */
export function outside_origins(): { frames: string[]; images: string[] } {
  return {
    frames: uniq(forecast_views.filter((v) => v.kind === 'frame').map((v) => origin(v.url))),
    images: uniq([
      ...forecast_views.flatMap((v) => (v.image ? [origin(v.image)] : [])),
      ...raster_looks.flatMap((l) => l.tiles.map(origin)),
    ]),
  };
}

/** The page's content policy with the outside hosts of the table and nothing more. */
export function outside_csp(): string {
  const { frames, images } = outside_origins();
  const tiles = uniq(raster_looks.flatMap((l) => l.tiles.map(origin)));
  return [
    "default-src 'self'",
    "script-src 'self' 'unsafe-eval'",
    // The forecast tab asks its pages' hosts first whether they can be reached.
    ['connect-src', "'self'", 'ws://127.0.0.1:*', ...tiles, ...frames].join(' '),
    ['img-src', "'self'", 'data:', 'blob:', ...images].join(' '),
    "style-src 'self' 'unsafe-inline'",
    // The fonts are inlined in the style sheet.
    "font-src 'self' data:",
    "worker-src 'self' blob:",
    // The publish dialog plays its recording from an object URL.
    "media-src 'self' blob:",
    ['frame-src', ...frames].join(' '),
    "object-src 'none'",
    "base-uri 'self'",
    "form-action 'none'",
  ].join('; ');
}
