import { describe, expect, it } from 'vitest';
import { empty_worked } from '../alerts';
import { age_text, dx_bands, dx_conts, dx_rows, dx_tune, fresh_until, is_fresh, no_filter, receiver_text } from './dx';

const NOW = 1_800_000_000_000;
const row = (id: number, over: Record<string, unknown> = {}) => ({
  id, ts: NOW / 1000 - id * 60, utc: '12:00', khz: 14075.9, call: `K${id}AA`, grid: 'FN42', entity: 'United States', cont: 'NA',
  band: '20m', mode: 'FT8', snr: -5, spotter: 'OK1TST', spotters: ['OK1TST'], spotter_cont: 'EU', receiver: 'rig', n: 1, seen: 0, ...over,
});

describe('DX filters', () => {
  it('bands by their leading number, largest first; continents in their fixed order', () => {
    const rows = ['2m', '160m', '20m', '70cm', '80m', 'QO-100', '6m'].map((band, i) => row(i, { band }));
    expect(dx_bands(rows)).toEqual(['160m', '80m', '70cm', '20m', '6m', '2m', 'QO-100']);
    const conts = [row(1, { cont: 'OC', spotter_cont: 'AS' }), row(2, { cont: 'EU', spotter_cont: 'EU' }), row(3, { cont: 'XX' })];
    expect(dx_conts(conts, 'cont')).toEqual(['EU', 'OC']);
    expect(dx_conts(conts, 'spotter_cont')).toEqual(['EU', 'AS']);
  });

  it('the window, exact filters and wanted-only, without a new fetch', () => {
    const rows = [row(1), row(30, { band: '40m' }), row(90, { entity: 'Japan', cont: 'AS' })];
    const worked = { ...empty_worked(), countries: new Set(['United States']), grids: new Set(['FN42']), conts: new Set(['NA']) };
    const ids = (f: Partial<ReturnType<typeof no_filter>>) => dx_rows(rows, { ...no_filter(), ...f }, {}, worked, NOW).map((r) => r.row.id);
    expect(ids({})).toEqual([1, 30, 90]);
    expect(ids({ hours: 1 })).toEqual([1, 30]);
    expect(ids({ band: '40m' })).toEqual([30]);
    expect(ids({ wantedOnly: true })).toEqual([90]);
    expect(dx_rows(rows, no_filter(), {}, worked, NOW)[2].reasons).toEqual(['country', 'cont']);
    const many = Array.from({ length: 700 }, (_, i) => row(i, { ts: NOW / 1000 }));
    expect(dx_rows(many, no_filter(), {}, worked, NOW)).toHaveLength(500);
  });
});

describe('DX texts', () => {
  it.each([
    [{ receiver: 'rig' }, 'my radio'],
    [{ receiver: 'kiwi.example:8073', rx_name: 'Twente', rx_loc: 'Enschede' }, 'Twente, Enschede'],
    [{ receiver: 'kiwi.example:8073', rx_name: 'Enschede Twente SDR', rx_loc: 'Enschede' }, 'Enschede Twente SDR'],
    [{ receiver: 'kiwi.example:8073', rx_name: '', rx_loc: '' }, 'kiwi.example:8073'],
  ])('receiver %j reads %s', (r, text) => expect(receiver_text(r, 'my radio')).toBe(text));

  it.each([[NOW / 1000 + 5, '0 s'], [NOW / 1000 - 59.9, '59 s'], [NOW / 1000 - 60, '1 min'], [NOW / 1000 - 3599, '59 min'], [NOW / 1000 - 7300, '2 h']])(
    'a spot at %f is %s old', (ts, text) => expect(age_text(ts, NOW)).toBe(text));
});

describe('DX click', () => {
  it.each([
    ['FT8 inside the passband', { khz: 14075.9, mode: 'FT8', band: '20m' }, { dial_khz: 14074, df: 1900 }],
    ['CW far above its dial', { khz: 14080, mode: 'CW', band: '20m' }, { dial_khz: 14080, df: null }],
    ['FT8 below the dial', { khz: 14073.5, mode: 'FT8', band: '20m' }, { dial_khz: 14073.5, df: null }],
    ['a mode without dials', { khz: 14200, mode: 'SSB', band: '20m' }, { dial_khz: 14200, df: null }],
  ])('%s', (_, over, want) => expect(dx_tune(row(1, over))).toMatchObject(want));

  it('a web receiver goes along with its place; the own radio does not', () => {
    expect(dx_tune(row(1, { receiver: 'kiwi.example:8073', rx_lat: 52.2, rx_lon: 6.9 }))).toMatchObject({ rx: 'kiwi.example:8073', near: { lat: 52.2, lon: 6.9 } });
    const own = dx_tune(row(1, { rx_lat: null }));
    expect('rx' in own || 'near' in own).toBe(false);
  });

  it('rows of the first fetch are never fresh; later rows are for 5 s', () => {
    expect(is_fresh(row(1, { seen: 0 }), NOW)).toBe(false);
    expect(is_fresh(row(1, { seen: NOW - 4999 }), NOW)).toBe(true);
    expect(is_fresh(row(1, { seen: NOW - 5000 }), NOW)).toBe(false);
    expect(fresh_until([row(1, { seen: 0 })], NOW)).toBeNull();
    expect(fresh_until([row(1, { seen: NOW - 1000 }), row(2, { seen: NOW - 3000 })], NOW)).toBe(NOW + 4000);
  });
});
