// The receivers a first start offers: the default source, three favourite
// receivers and one of the QO-100 downlink. Only the first-run defaults use
// this table; a user changes everything here from the receiver list.
// The hosts are placeholders until the project settles on public receivers.
import type { KiwiEntry } from './receivers';

const hf = '0-30000000';

export const default_receivers: { station: string; source: KiwiEntry; favourites: KiwiEntry[] } = {
  // The catalogue station of the default favourite.
  station: 'UVB-76 «Жужжалка»',
  source: { kind: 'kiwi', url: 'hf1.kiwisdr.example.net:8073', name: 'KiwiSDR HF 1', loc: '', users: 0, users_max: 4, bands: hf },
  favourites: [
    { kind: 'owrx', url: 'http://owrx.example.net:8073/', name: 'OpenWebRX 2 m / 70 cm / HF', loc: '', users: 0, users_max: 20,
      bands: '1800000-30000000,144000000-146000000,430000000-440000000', bands_exact: true },
    { kind: 'kiwi', url: 'hf1.kiwisdr.example.net:8073', name: 'KiwiSDR HF 1', loc: '', users: 0, users_max: 4, bands: hf },
    { kind: 'kiwi', url: 'hf2.kiwisdr.example.net:8073', name: 'KiwiSDR HF 2', loc: '', users: 0, users_max: 4, bands: hf },
    { kind: 'kiwi', url: 'qo100.kiwisdr.example.net:8073', name: 'QO-100 KiwiSDR', loc: '', users: 0, users_max: 4,
      bands: '10489500000-10490000000', restricted: true, restriction: 'time limit' },
  ],
};
