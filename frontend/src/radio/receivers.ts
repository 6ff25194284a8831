// The receiver directory as the Radio tab uses it: load, find one for a
// frequency, make one the source. The list view, favourites, stepping and
// the station catalogue build on these.
import { rx_api } from '../api';
import { app_store } from '../store';
import { bands_cover, host_key } from './tuning';

type Rec = Record<string, any>;

let list: Rec[] | null = null;

const free = (e: Rec) => !(Number(e.users) >= Number(e.users_max) && Number(e.users_max) > 0);

export const receivers = {
  loaded(): Rec[] | null {
    return list;
  },

  async load(): Promise<Rec[]> {
    if (list) return list;
    try {
      const got = await rx_api.list();
      list = Array.isArray(got) ? got : [];
    } catch {
      return [];
    }
    return list;
  },

  /** A receiver with a free channel that has `khz`; the asked-for host first. */
  async for_request(khz: number, req: Rec): Promise<Rec | null> {
    const all = await receivers.load();
    const rx = host_key(String(req.rx ?? ''));
    const fit = all.filter((e) => free(e) && bands_cover(e.bands, khz));
    fit.sort((a, b) => Number(host_key(b.url) === rx) - Number(host_key(a.url) === rx)
      || Number(b.users_max ?? 0) - Number(b.users ?? 0) - (Number(a.users_max ?? 0) - Number(a.users ?? 0))
      || String(a.name ?? '').localeCompare(String(b.name ?? '')));
    return fit[0] ?? null;
  },

  /** Makes the entry the tab's source (the caller decides about starting). */
  async pick(entry: Rec): Promise<void> {
    const { radio_store } = await import('./state');
    const url = String(entry.url ?? '');
    const source = entry.kind === 'owrx' ? url : host_key(url);
    const info = { host: host_key(url).split('/')[0], iso: String(entry.iso ?? ''), name: String(entry.name ?? ''), loc: String(entry.loc ?? '') };
    const bands = String(entry.bands ?? '');
    radio_store.setState({ source, rxInfo: info, rxBands: bands, lastGood: null, bandMemory: {}, listOpen: false });
    await app_store.getState().saveSettings({ rx_kiwi: source, rx_src: JSON.stringify(info), rx_bands: bands }).catch(() => {});
  },

  /** Forgets the loaded list (tests, a directory refresh). */
  reset(): void {
    list = null;
  },
};
