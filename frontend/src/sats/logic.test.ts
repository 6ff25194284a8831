import { describe, expect, it } from 'vitest';
import {
  chime_step, coming_pass, day_word, doppler_factor, doppler_ppm_text, is_amateur, listen_hz, listen_khz, listen_mode, pass_length,
  receivers_cover, sat_list, sat_search_aliases, sort_transmitters, time_until, toggle_reminder, type Pass, type Transmitter,
} from './logic';
import { footprint_ring, track_collection } from './track';
import { sky_point } from './SkyView';

const sat = (norad: number, name: string, over: Record<string, unknown> = {}) => ({ norad, name, group: 'amateur', groups: ['amateur'], ...over });
const pass = (aos: number, los: number): Pass => ({ norad: 1, aos, los, max_time: (aos + los) / 2, max_el: 40, aos_az: 0, max_az: 90, los_az: 180 });
const tx = (over: Partial<Transmitter>): Transmitter => ({
  norad_cat_id: 1, description: '', type: 'Transmitter', mode: null, uplink_mode: null, downlink_low: 145_800_000, downlink_high: 145_800_000,
  uplink_low: null, uplink_high: null, invert: false, baud: null, service: 'Unknown', ...over,
});

describe('the satellite list', () => {
  const sats = [
    sat(25544, 'ISS (ZARYA)', { group: 'stations', groups: ['stations', 'amateur'], el: 12, next_pass: null }),
    sat(49044, 'ISS (NAUKA)', { group: 'stations', groups: ['stations'], el: -3, next_pass: { aos: 500 } }),
    sat(33591, 'NOAA 19', { group: 'weather', groups: ['weather'], el: null, next_pass: { aos: 100 } }),
    sat(27607, 'SAUDISAT 1C', { el: 40 }),
    sat(7530, 'OSCAR 7', { el: null, next_pass: null }),
  ];
  it('up first by elevation, then by the next AOS, then by name', () =>
    expect(sat_list(sats, 'all', '').map((s) => s.norad)).toEqual([27607, 25544, 33591, 49044, 7530]));
  it.each([
    ['amateur', '', [27607, 25544, 7530]],
    ['weather', '', [33591]],
    ['weather', 'мкс', [25544, 49044]],
    ['stations', '7530', [7530]],
    ['all', '  Noaa ', [33591]],
  ] as const)('group %s, search %j', (g, q, ids) => expect(sat_list(sats, g, q).map((s) => s.norad)).toEqual(ids));
  it('Russian words by name', () => {
    expect(sat_search_aliases('ISS (ZARYA)')).toBe('мкс заря международная космическая станция');
    expect(sat_search_aliases('SZ-17 MODULE')).toBe('шэньчжоу');
    expect(sat_search_aliases('NOAA 19')).toBe('');
  });
});

describe('Doppler and tuning', () => {
  it('145.800 MHz at −7 km/s reads 145.8034 MHz, +23.3 ppm and tunes 145803.4 kHz', () => {
    const s = { el: 20, range_rate: -7 };
    expect((145.8e6 * doppler_factor(-7) / 1e6).toFixed(4)).toBe('145.8034');
    expect(doppler_ppm_text(-7)).toBe('+23.3 ppm');
    expect(doppler_ppm_text(7)).toBe('−23.3 ppm');
    expect(doppler_ppm_text(null)).toBe('');
    expect(listen_khz(listen_hz(145.8e6, s))).toBe(145803.4);
    expect(listen_khz(listen_hz(145.8e6, { el: -1, range_rate: -7 }))).toBe(145800);
  });
  it.each([
    ['APRS digipeater', 'AFSK', 'APRS'], ['SSTV', 'FM', 'SSTV'], ['Telemetry', 'FMN', 'FM'], ['x', 'NFM', 'FM'],
    ['Beacon', 'AFSK', 'FM'], ['Crew voice', 'USB', 'FM'], ['Linear', 'LSB', 'LSB'], ['Beacon', 'CW', 'CW'],
    ['Broadcast', 'AM', 'AM'], ['Telemetry', 'BPSK', 'USB'], ['Telemetry', null, 'USB'],
  ])('%s in %s is heard in %s', (description, mode, want) => expect(listen_mode({ description, mode })).toBe(want));

  it('amateur transmitters first, then by downlink', () => {
    const list = [tx({ description: 'a', downlink_low: 137_100_000 }), tx({ description: 'b', downlink_low: 435_000_000 }),
      tx({ description: 'c', downlink_low: 2_200_000_000, service: 'Amateur' }), tx({ description: 'd', downlink_low: 145_800_000 })];
    expect(sort_transmitters(list).map((t) => t.description)).toEqual(['d', 'b', 'c', 'a']);
    expect(is_amateur(tx({ downlink_low: 29_700_000 }))).toBe(true);
    expect(is_amateur(tx({ downlink_low: 29_700_001 }))).toBe(false);
  });

  it.each([
    ['a range in Hz', [{ bands: '0-30000000' }], 14_100_000, true],
    ['blanks and a tail', [{ bands: ' 144000000 - 146000000 x, 0-1' }], 145_800_000, true],
    ['outside every range', [{ bands: '0-30000000' }], 145_800_000, false],
    ['owrx without an exact list uses the live one', [{ kind: 'owrx', bands: '0-500000000', bands_live: '144000000-146000000' }], 435_000_000, false],
    ['owrx without any live list never counts', [{ kind: 'owrx', bands: '0-500000000' }], 145_800_000, false],
    ['owrx with an exact list', [{ kind: 'owrx', bands: '0-500000000', bands_exact: true }], 435_000_000, true],
  ])('receivers: %s', (_, rx, hz, want) => expect(receivers_cover(rx, hz)).toBe(want));
});

describe('passes and reminders', () => {
  it.each([[119.6, '2:00'], [59.4, '0:59'], [600, '10:00'], [3601, '60:01']])('a pass of %f s lasts %s', (len, text) =>
    expect(pass_length(1000, 1000 + len)).toBe(text));
  it('the coming pass: one in progress counts, one that ended does not', () => {
    const list = [pass(100, 400), pass(1000, 1500), pass(5000, 5600)];
    expect(coming_pass(list, 450)?.aos).toBe(1000);
    expect(coming_pass(list, 1200)?.aos).toBe(1000);
    expect(coming_pass(list, 6000)).toBeNull();
  });
  it('time to a pass and the day word', () => {
    expect(time_until(4000, 100)).toEqual({ h: 1, m: 5 });
    expect(time_until(50, 100)).toEqual({ h: 0, m: 0 });
    const now = new Date(2026, 4, 10, 12, 0).getTime();
    expect(day_word(new Date(2026, 4, 11, 1, 0).getTime() / 1000, now).key).toBe('tomorrow');
    expect(day_word(new Date(2026, 4, 9, 23, 0).getTime() / 1000, now).key).toBe('yesterday');
    expect(day_word(new Date(2026, 4, 13, 8, 0).getTime() / 1000, now)).toEqual({ key: null, date: '13.05' });
  });
  it('the bell adds a reminder and removes the one of the same satellite and AOS', () => {
    const p = pass(1000.4, 1600);
    const a = toggle_reminder([], { norad: 25544, name: 'ISS' }, p);
    expect(a).toEqual({ added: true, list: [{ norad: 25544, name: 'ISS', aos: 1000.4, los: 1600, max_el: 40, before: 10 }] });
    expect(toggle_reminder(a.list, { norad: 25544, name: 'ISS' }, pass(1000, 1600))).toEqual({ added: false, list: [] });
    expect(toggle_reminder(a.list, { norad: 1, name: 'X' }, p).list).toHaveLength(2);
  });
  it('the chime sounds on a change of the up state of the same satellite only', () => {
    let st = chime_step(null, { norad: 1, el: -2 });
    expect(st.chime).toBeNull();
    st = chime_step(st.next, { norad: 1, el: 3 });
    expect(st.chime).toBe('rise');
    expect(chime_step(st.next, { norad: 2, el: -3 }).chime).toBeNull();
    expect(chime_step(st.next, null)).toEqual({ next: null, chime: null });
  });
});

describe('track, footprint and sky plot', () => {
  it('a footprint is 73 points at the radius; near the 180° meridian it splits', () => {
    const ring = footprint_ring(0, 179, 1000);
    expect(ring).toHaveLength(73);
    expect(ring[0][0]).toBeCloseTo((1000 / 6371) * (180 / Math.PI));
    expect(ring.every(([, lon]) => lon >= -180 && lon < 180)).toBe(true);
    const lines = track_collection(ring, 36).features;
    // The eastern half crosses the meridian twice; the western half not at all.
    expect(lines.map((f) => (f.geometry as GeoJSON.MultiLineString).coordinates.length)).toEqual([3, 1]);
  });
  it('a footprint around the pole keeps every point in range', () => {
    expect(footprint_ring(89, 0, 2000).every(([lat, lon]) => Math.abs(lat) <= 90 && Math.abs(lon) <= 180)).toBe(true);
  });
  it.each([[0, 90, [120, 118]], [0, 0, [120, 14]], [90, 0, [224, 118]], [180, 30, [120, 118 + (60 / 90) * 104]], [270, -10, [16, 118]]])(
    'azimuth %i elevation %i is drawn at %j', (az, el, [x, y]) => {
      const [px, py] = sky_point(az, el);
      expect(px).toBeCloseTo(x);
      expect(py).toBeCloseTo(y);
    });
});
