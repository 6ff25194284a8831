// Looking things up in the station catalogue: names per language, the
// station nearest a dial, and the panel's search.
import type { IconName } from '../ui/icons';
import { catalogue_categories, station_catalogue, type CatalogueEntry } from './catalogue_data';

export { catalogue_categories, mode_explanations, station_catalogue, type CatalogueEntry } from './catalogue_data';

export function station_name(entry: CatalogueEntry, lang: string): string {
  return String(lang ?? '').startsWith('ru') ? entry.name : entry.nameEn;
}

const by_name = new Map(station_catalogue.map((e) => [e.name, e]));

/** The entry a stored Russian name refers to. */
export function find_station(name: string | null | undefined): CatalogueEntry | null {
  return (name && by_name.get(name)) || null;
}

/** The entry within 2 kHz of `khz`, nearest first, earlier entries winning ties. */
export function nearest_station(khz: number): CatalogueEntry | null {
  let best: CatalogueEntry | null = null;
  let bestD = Infinity;
  for (const e of station_catalogue) {
    const d = Math.abs(e.khz - khz);
    if (d <= 2 && d < bestD) {
      best = e;
      bestD = d;
    }
  }
  return best;
}

/** The panel's query form: trimmed, lower-cased. */
export const station_query = (text: string) => String(text ?? '').trim().toLowerCase();

export function station_matches(entry: CatalogueEntry, query: string, lang: string): boolean {
  const q = station_query(query);
  if (!q) return true;
  // String(number) is the shortest decimal form, so "7878" finds 7878.1.
  const text = `${station_name(entry, lang)} ${entry.ru} ${entry.en} ${entry.khz} ${entry.mode}`.toLowerCase();
  return text.includes(q);
}

/** Matching entries per shown category (all but "featured"). */
export function category_counts(query: string, lang: string): Record<string, number> {
  const out: Record<string, number> = {};
  for (const [key] of catalogue_categories) if (key !== 'featured') out[key] = 0;
  for (const e of station_catalogue) if (e.cat in out && station_matches(e, query, lang)) out[e.cat] += 1;
  return out;
}

export const category_icons: Record<string, IconName> = {
  favorites: 'star', featured: 'featured', iss: 'satellite', qo100: 'orbit', decoders: 'printer', mystery: 'mystery', time: 'clock',
  beacon: 'beacon', aero: 'plane', military: 'shield', broadcast: 'station', mw: 'moon', ham: 'mic',
};
