// Files the page loads by fixed path rather than through the bundle: the
// country outlines, made at build time from the Natural Earth atlas on npm,
// the map's label glyphs, made from Debian's Open Sans, and the font licence
// texts. The page's content policy is written here too, from the one table of
// outside hosts.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Plugin } from 'vite';
import { feature } from 'topojson-client';
import { outside_csp } from '../src/outside.ts';
import { split_geometry } from '../src/map/antimeridian.ts';

const require = createRequire(import.meta.url);

// The atlas names countries by their ISO 3166-1 numeric code; the page wants
// the two-letter code.
const ISO_NUMERIC: Record<string, string> = {
  '004': 'AF', '008': 'AL', '010': 'AQ', '012': 'DZ', '024': 'AO', '031': 'AZ', '032': 'AR', '036': 'AU',
  '040': 'AT', '044': 'BS', '050': 'BD', '051': 'AM', '056': 'BE', '064': 'BT', '068': 'BO', '070': 'BA',
  '072': 'BW', '076': 'BR', '084': 'BZ', '090': 'SB', '096': 'BN', '100': 'BG', '104': 'MM', '108': 'BI',
  '112': 'BY', '116': 'KH', '120': 'CM', '124': 'CA', '140': 'CF', '144': 'LK', '148': 'TD', '152': 'CL',
  '156': 'CN', '158': 'TW', '170': 'CO', '178': 'CG', '180': 'CD', '188': 'CR', '191': 'HR', '192': 'CU',
  '196': 'CY', '203': 'CZ', '204': 'BJ', '208': 'DK', '214': 'DO', '218': 'EC', '222': 'SV', '226': 'GQ',
  '231': 'ET', '232': 'ER', '233': 'EE', '238': 'FK', '242': 'FJ', '246': 'FI', '250': 'FR', '260': 'TF',
  '262': 'DJ', '266': 'GA', '268': 'GE', '270': 'GM', '275': 'PS', '276': 'DE', '288': 'GH', '300': 'GR',
  '304': 'GL', '320': 'GT', '324': 'GN', '328': 'GY', '332': 'HT', '340': 'HN', '348': 'HU', '352': 'IS',
  '356': 'IN', '360': 'ID', '364': 'IR', '368': 'IQ', '372': 'IE', '376': 'IL', '380': 'IT', '384': 'CI',
  '388': 'JM', '392': 'JP', '398': 'KZ', '400': 'JO', '404': 'KE', '408': 'KP', '410': 'KR', '414': 'KW',
  '417': 'KG', '418': 'LA', '422': 'LB', '426': 'LS', '428': 'LV', '430': 'LR', '434': 'LY', '440': 'LT',
  '442': 'LU', '450': 'MG', '454': 'MW', '458': 'MY', '466': 'ML', '478': 'MR', '484': 'MX', '496': 'MN',
  '498': 'MD', '499': 'ME', '504': 'MA', '508': 'MZ', '512': 'OM', '516': 'NA', '524': 'NP', '528': 'NL',
  '540': 'NC', '548': 'VU', '554': 'NZ', '558': 'NI', '562': 'NE', '566': 'NG', '578': 'NO', '586': 'PK',
  '591': 'PA', '598': 'PG', '600': 'PY', '604': 'PE', '608': 'PH', '616': 'PL', '620': 'PT', '624': 'GW',
  '626': 'TL', '630': 'PR', '634': 'QA', '642': 'RO', '643': 'RU', '646': 'RW', '682': 'SA', '686': 'SN',
  '688': 'RS', '694': 'SL', '703': 'SK', '704': 'VN', '705': 'SI', '706': 'SO', '710': 'ZA', '716': 'ZW',
  '724': 'ES', '728': 'SS', '729': 'SD', '732': 'EH', '740': 'SR', '748': 'SZ', '752': 'SE', '756': 'CH',
  '760': 'SY', '762': 'TJ', '764': 'TH', '768': 'TG', '780': 'TT', '784': 'AE', '788': 'TN', '792': 'TR',
  '795': 'TM', '800': 'UG', '804': 'UA', '807': 'MK', '818': 'EG', '826': 'GB', '834': 'TZ', '840': 'US',
  '854': 'BF', '858': 'UY', '860': 'UZ', '862': 'VE', '887': 'YE', '894': 'ZM',
};

// Countries the atlas lists without a numeric code.
const ISO_BY_NAME: Record<string, string> = { Kosovo: 'XK' };

const round6 = (x: number) => Math.round(x * 1e6) / 1e6;

function roundCoords(c: unknown): unknown {
  return typeof c === 'number' ? round6(c) : (c as unknown[]).map(roundCoords);
}

/** The country collection as the page reads it from /data/countries.geojson. */
export function build_countries(): string {
  const topo = require('world-atlas/countries-110m.json');
  const fc = feature(topo, topo.objects.countries) as unknown as GeoJSON.FeatureCollection<GeoJSON.Geometry, { name: string }>;
  const features = fc.features.map((f, i) => {
    const name = String(f.properties?.name ?? '');
    const iso = (f.id !== undefined ? ISO_NUMERIC[String(f.id)] : undefined) ?? ISO_BY_NAME[name] ?? '';
    if (f.id !== undefined && !ISO_NUMERIC[String(f.id)]) throw new Error(`no ISO code for atlas id ${f.id} (${name})`);
    // Shapes over the 180° meridian (Russia, Fiji) are cut so the map draws no band across the world.
    const g = split_geometry(f.geometry as GeoJSON.Polygon | GeoJSON.MultiPolygon);
    return {
      type: 'Feature',
      id: i,
      properties: { name, iso },
      geometry: { type: g.type, coordinates: roundCoords(g.coordinates) },
    };
  });
  return JSON.stringify({ type: 'FeatureCollection', features });
}

function fileOf(module: string): Buffer {
  return readFileSync(require.resolve(module));
}

// Map labels: Latin (with Latin-1) and Cyrillic.
export const GLYPH_FONT = '/usr/share/fonts/truetype/open-sans/OpenSans-Semibold.ttf';
export const GLYPH_STACK = 'Open Sans Semibold';
export const GLYPH_RANGES: [number, number][] = [[0, 255], [256, 511], [1024, 1279]];

export function build_glyphs(start: number, end: number, fontFile = GLYPH_FONT): Promise<Buffer> {
  const fontnik = require('fontnik');
  const font = readFileSync(fontFile);
  return new Promise((resolve, reject) =>
    fontnik.range({ font, start, end }, (err: Error | null, pbf: Buffer) => (err ? reject(err) : resolve(Buffer.from(pbf)))));
}

const GLYPH_FILES = Object.fromEntries(
  GLYPH_RANGES.map(([a, b]) => [`fonts/${GLYPH_STACK}/${a}-${b}.pbf`, () => build_glyphs(a, b)]),
);

const STATIC_FILES: Record<string, () => string | Buffer | Promise<Buffer>> = {
  'data/countries.geojson': build_countries,
  ...GLYPH_FILES,
  'fonts/LICENSE-OpenSans.txt': () => readFileSync('/usr/share/doc/fonts-open-sans/copyright'),
  'fonts/LICENSE-Inter.txt': () => fileOf('@fontsource-variable/inter/LICENSE'),
  'fonts/LICENSE-JetBrainsMono.txt': () => fileOf('@fontsource/jetbrains-mono/LICENSE'),
};

const TYPES: Record<string, string> = {
  geojson: 'application/geo+json', txt: 'text/plain; charset=utf-8', pbf: 'application/x-protobuf', json: 'application/json',
};

export function page_files(): Plugin {
  const cache = new Map<string, Promise<string | Buffer>>();
  const get = (name: string) => {
    if (!cache.has(name)) cache.set(name, Promise.resolve().then(() => STATIC_FILES[name]()));
    return cache.get(name)!;
  };
  return {
    name: 'kestrelon-page-files',
    configureServer(server) {
      server.middlewares.use((req, res, next) => {
        const name = decodeURIComponent((req.url ?? '').split('?')[0]).replace(/^\//, '');
        if (!(name in STATIC_FILES)) return next();
        res.setHeader('content-type', TYPES[name.split('.').pop()!] ?? 'application/octet-stream');
        get(name).then((body) => res.end(body), next);
      });
    },
    transformIndexHtml(html) {
      return html.replace(/(<meta http-equiv="Content-Security-Policy" content=")[^"]*"/, `$1${outside_csp()}"`);
    },
    async generateBundle() {
      for (const fileName of Object.keys(STATIC_FILES)) {
        this.emitFile({ type: 'asset', fileName, source: await get(fileName) });
      }
    },
  };
}
