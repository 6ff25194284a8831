import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Qso } from '../api';
import { new_qso_form, type QsoForm } from '../tables';
import {
  CallTimers, change_freq, change_mode, drop_self_filled, fill_from_previous, first_form, form_from_qso, INFO_DELAY_MS,
  is_qso_date, is_qso_time, Latest, LOOKUP_DELAY_MS, form_problems, merge_lookup, next_form, pad_time, qso_from_form,
  snr_report,
} from './rules';

const form = (over: Partial<QsoForm> = {}): QsoForm => ({
  ...new_qso_form('20m', 'SSB', new Date(Date.UTC(2026, 0, 5, 10, 15, 0))), call: 'DL1ABC', ...over,
});

const edited: Qso = {
  id: 7, qso_date: '20250101', time_on: '120000', call: 'DL1ABC', band: '20m', mode: 'SSB', gridsquare: 'JO62',
  country: 'Fed. Rep. of Germany', cqz: 14, ituz: 28, cont: 'EU', lat: 52.5, lon: 13.4, qsl_rcvd: 'Y', prop_mode: null,
};

describe('report and time forms', () => {
  it.each([
    [-7, '-07'], [12, '+12'], [0, '+00'], [-15.4, '-15'], [3.6, '+04'], [-0.2, '+00'],
  ])('snr %s becomes %s', (snr, text) => expect(snr_report(snr)).toBe(text));

  it.each([
    ['1234', '123400'], ['12:34', '123400'], ['12:34:56', '123456'], ['', '000000'], ['1234567', '123456'],
  ])('time %j is stored as %s', (typed, stored) => expect(pad_time(typed)).toBe(stored));
});

describe('field rules', () => {
  it('a mode change moves only the reports still at the old default', () => {
    expect(change_mode(form({ rst_sent: '59', rst_rcvd: '57' }), 'FT8')).toMatchObject({ mode: 'FT8', rst_sent: '-10', rst_rcvd: '57' });
  });

  it.each([
    ['7.074', '40m'], ['14.2', '20m'], ['99', '20m'], ['', '20m'], ['abc', '20m'],
  ])('frequency %j sets band %s', (freq, band) => expect(change_freq(form(), freq).band).toBe(band));

  it('the first form follows the remembered band and a valid mode only', () => {
    expect(first_form({ last_band: '40m', last_mode: 'CW' })).toMatchObject({ band: '40m', mode: 'CW', rst_sent: '599' });
    expect(first_form({ last_mode: 'JT65' })).toMatchObject({ band: '20m', mode: 'SSB' });
  });

  it('a new call drops only self-filled values nobody changed', () => {
    const f = form({ name: 'Hans', qth: 'Typed town', grid: 'JO62' });
    expect(drop_self_filled(f, { name: 'Hans', qth: 'Berlin', grid: 'JO62' })).toMatchObject({ name: '', qth: 'Typed town', grid: '' });
  });

  it('a call worked before brings the newest name and QTH the log holds into empty fields', () => {
    const previous = [{ name: null, qth: 'Bonn' }, { name: 'Hans', qth: 'Köln' }, { name: 'Johann' }];
    expect(fill_from_previous(form(), previous)).toEqual({ form: form({ name: 'Hans', qth: 'Bonn' }), filled: { name: 'Hans', qth: 'Bonn' } });
    expect(fill_from_previous(form({ name: 'Anna' }), previous).filled).toEqual({ qth: 'Bonn' });
    const f = form();
    expect(fill_from_previous(f, []).form).toBe(f);
  });

  it('a directory answer fills only empty fields and remembers what it filled', () => {
    const { form: f, filled } = merge_lookup(form({ name: 'Anna' }), { name: 'Hans', qth: 'Berlin', gridsquare: 'jo62qm' });
    expect(f).toMatchObject({ name: 'Anna', qth: 'Berlin', grid: 'JO62QM' });
    expect(filled).toEqual({ qth: 'Berlin', grid: 'JO62QM' });
  });
});

describe('what a save sends', () => {
  it('nothing without call, band or mode', () => {
    expect(qso_from_form(form({ call: '  ' }), {}, null, null)).toBeNull();
    expect(qso_from_form(form({ band: '' }), {}, null, null)).toBeNull();
  });

  it('a new contact: trimmed texts, settings, the map target of this call', () => {
    const q = qso_from_form(
      form({ call: ' dl1abc ', grid: 'jo62', name: ' ', freq: '', date: '2026-01-05', time: '1015' }),
      { my_call: 'OK1TST', my_grid: 'JO70', my_power: '100' }, null,
      { call: 'DL1ABC', lat: 51, lon: 10 },
    )!;
    expect(q).toMatchObject({
      id: null, call: 'DL1ABC', gridsquare: 'JO62', name: null, freq: null, qso_date: '20260105', time_on: '101500',
      station_callsign: 'OK1TST', my_gridsquare: 'JO70', tx_pwr: 100, lat: 51, lon: 10, country: null,
    });
    expect(qso_from_form(form(), {}, null, { call: 'OK1XYZ', lat: 50, lon: 14 })).toMatchObject({ lat: null, lon: null, tx_pwr: null });
  });

  // A contact from another program, as list_qsos answers it.
  const foreign: Qso = {
    id: 12, qso_date: '20230101', time_on: '1422', call: 'K1ABC', band: '20m', freq: 14.08, mode: 'MFSK', submode: 'FT4',
    rst_sent: '-10', rst_rcvd: '-07', name: ' Bob ', qth: null, gridsquare: 'FN42', comment: 'first line\nsecond line',
    country: 'United States of America', cqz: 5, ituz: 8, cont: 'NA', lat: 42.36, lon: -71.06, tx_pwr: 100,
    my_gridsquare: 'JO62QM', station_callsign: 'DL1XYZ', qsl_sent: 'Y', qsl_rcvd: 'N', prop_mode: null,
  };

  it('an edit of one field sends every other field as it was stored', () => {
    const settings = { my_call: 'OK1TST', my_grid: 'JO70', my_power: '5' };
    expect(form_from_qso(foreign).mode).toBe('FT4');  // shown as the operator names it
    const same = qso_from_form(form_from_qso(foreign), settings, foreign, null)!;
    expect(same).toEqual(foreign);
    const q = qso_from_form({ ...form_from_qso(foreign), comment: 'tnx' }, settings, foreign, { call: 'K1ABC', lat: 1, lon: 2 })!;
    expect(q).toEqual({ ...foreign, comment: 'tnx' });
  });

  it.each([
    ['mode', { mode: 'FT8' }, { mode: 'FT8', submode: null }],
    ['frequency', { freq: '14.074' }, { freq: 14.074 }],
    ['time', { time: '1423' }, { time_on: '142300' }],
    ['name', { name: 'Robert' }, { name: 'Robert' }],
    ['comment, emptied', { comment: ' ' }, { comment: null }],
  ])('a changed %s is sent alone', (_, change, sent) => {
    expect(qso_from_form({ ...form_from_qso(foreign), ...change }, {}, foreign, null)).toEqual({ ...foreign, ...sent });
  });

  describe('NOTES of another log', () => {
    const noted: Qso = { ...foreign, comment: 'line one\nline two', notes: 'line one\nline two' };
    const both: Qso = { ...foreign, comment: 'tnx', notes: 'line one' };

    it('show as notes, not copied into the comment', () => {
      expect(form_from_qso(noted)).toMatchObject({ comment: '', notes: 'line one\nline two' });
      expect(form_from_qso(both)).toMatchObject({ comment: 'tnx', notes: 'line one' });
      expect(form_from_qso(foreign).notes).toBeUndefined();
      expect(qso_from_form(form_from_qso(noted), {}, noted, null)).toEqual(noted);
    });

    it.each([
      ['a typed comment', noted, { comment: 'edited' }, { comment: 'edited' }],
      ['changed notes, the comment following them', noted, { notes: 'new' }, { notes: 'new', comment: 'new' }],
      ['emptied notes', noted, { notes: ' ' }, { notes: null, comment: null }],
      ['both', noted, { comment: 'c', notes: 'n' }, { comment: 'c', notes: 'n' }],
      ['notes beside a comment of its own', both, { notes: 'n' }, { notes: 'n' }],
    ])('%s: only that is sent', (_, q, change, sent) => {
      expect(qso_from_form({ ...form_from_qso(q), ...change }, {}, q, null)).toEqual({ ...q, ...sent });
    });
  });

  it('a locator another log wrote does not stop an edit of the other fields; a changed one must read', () => {
    const odd: Qso = { ...edited, gridsquare: 'ZZ99' };
    expect(qso_from_form({ ...form_from_qso(odd), name: 'Hans' }, {}, odd, null)).toMatchObject({ name: 'Hans', gridsquare: 'ZZ99' });
    const moved = { ...form_from_qso(odd), grid: 'ZZ98' };
    expect(form_problems(moved, odd)).toEqual(['badGrid']);
    expect(qso_from_form(moved, {}, odd, null)).toBeNull();
    expect(form_problems(form({ grid: 'ZZ99' }))).toEqual(['badGrid']);  // a new contact
  });

  it('an edit of the same station keeps what the core filled and the QSL marks', () => {
    const q = qso_from_form(form_from_qso(edited), {}, edited, null)!;
    expect(q).toMatchObject({ id: 7, country: 'Fed. Rep. of Germany', cqz: 14, ituz: 28, cont: 'EU', lat: 52.5, lon: 13.4, qsl_rcvd: 'Y' });
  });

  it.each([
    ['a changed call', { call: 'OK1ABC' }, { country: null, cqz: null, ituz: null, cont: null, lat: null, lon: null }],
    ['a changed locator', { grid: 'JO50' }, { country: 'Fed. Rep. of Germany', cqz: 14, lat: null, lon: null }],
  ])('%s is placed afresh by the core', (_, change, expected) => {
    const q = qso_from_form({ ...form_from_qso(edited), ...change }, {}, edited, { call: 'OK1ABC', lat: 1, lon: 2 })!;
    expect(q).toMatchObject({ id: 7, qsl_rcvd: 'Y', ...expected });
  });

  it.each([
    ['a frequency that does not read', { freq: 'abc' }, ['badFreq']],
    ['a negative frequency', { freq: '-7.1' }, ['badFreq']],
    ['a locator outside the grid', { grid: 'ZZ99zz' }, ['badGrid']],
    ['an odd-length locator', { grid: 'JO6' }, ['badGrid']],
    ['both', { freq: '7..1', grid: 'JO62Q' }, ['badFreq', 'badGrid']],
  ])('%s is refused, not stored or dropped', (_, change, problems) => {
    const f = form({ call: 'DL1ABC', ...change });
    expect(form_problems(f)).toEqual(problems);
    expect(qso_from_form(f, {}, null, null)).toBeNull();
  });

  it.each([
    ['7.155', 7.155], ['7,155', 7.155], [' 14.074123 ', 14.074123], ['.5', 0.5], ['', null],
  ])('the frequency %j reads as %j', (text, mhz) => {
    const f = form({ call: 'DL1ABC', freq: text, grid: 'jo62QM', band: '40m' });
    expect(form_problems(f)).toEqual([]);
    expect(qso_from_form(f, {}, null, null)!.freq).toBe(mhz);
  });

  it('the next contact starts on the frequency the operator was on', () => {
    const f = form({ call: 'DL1ABC', band: '40m', freq: '7.155', mode: 'CW', name: 'Hans' });
    expect(next_form(f)).toMatchObject({ call: '', name: '', band: '40m', freq: '7.155', mode: 'CW', rst_sent: '599' });
    expect(next_form({ ...f, freq: '' }).freq).toBe('7.1');  // nothing typed: the band's own
    expect(next_form({ ...f, freq: 'abc' }).freq).toBe('7.1');
  });

  it.each([
    ['20240131', true], ['2024-01-31', true], ['20240229', true], ['20230229', false], ['19000228', true],
    ['21000229', false], ['20000229', true], ['20241345', false], ['20240100', false], ['20240431', false],
    ['18991231', false], ['2024013', false], ['2024O131', false], ['', false],
  ])('the date %j reads: %s', (date, ok) => {
    expect(is_qso_date(date)).toBe(ok);
    expect(form_problems(form({ date })).includes('badDate')).toBe(!ok);
  });

  it.each([
    ['1432', true], ['143205', true], ['14:32', true], ['14:32:05', true], ['0000', true], ['235959', true],
    ['2400', false], ['1460', false], ['143260', false], ['143', false], ['14320', false], ['', false], ['1a32', false],
  ])('the time %j reads: %s', (time, ok) => {
    expect(is_qso_time(time)).toBe(ok);
    expect(form_problems(form({ time })).includes('badTime')).toBe(!ok);
  });

  it('an impossible date of an edit is refused, not sent', () => {
    expect(qso_from_form({ ...form_from_qso(edited), date: '20241345' }, {}, edited, null)).toBeNull();
  });

  it('an edited four-digit time is padded to six', () => {
    expect(qso_from_form({ ...form_from_qso(edited), time: '0930' }, {}, edited, null)!.time_on).toBe('093000');
  });
});

describe('look-up timers', () => {
  afterEach(() => vi.useRealTimers());

  it('each keystroke restarts both timers; only the last call is looked up', () => {
    vi.useFakeTimers();
    const info = vi.fn();
    const lookup = vi.fn();
    const timers = new CallTimers({ info, lookup });
    timers.typed('D');
    vi.advanceTimersByTime(INFO_DELAY_MS - 1);
    timers.typed('DL');
    vi.advanceTimersByTime(INFO_DELAY_MS - 1);
    expect(info).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(info).toHaveBeenCalledExactlyOnceWith('DL');
    timers.typed('DL1');
    vi.advanceTimersByTime(LOOKUP_DELAY_MS);
    expect(lookup).toHaveBeenCalledExactlyOnceWith('DL1');
    expect(info).toHaveBeenLastCalledWith('DL1');
  });

  it('cancel stops pending look-ups', () => {
    vi.useFakeTimers();
    const run = { info: vi.fn(), lookup: vi.fn() };
    const timers = new CallTimers(run);
    timers.typed('DL1ABC');
    timers.cancel();
    vi.advanceTimersByTime(5000);
    expect(run.info).not.toHaveBeenCalled();
    expect(run.lookup).not.toHaveBeenCalled();
  });

  it('only the newest ticket is fresh', () => {
    const l = new Latest();
    const a = l.take();
    const b = l.take();
    expect([l.fresh(a), l.fresh(b)]).toEqual([false, true]);
  });
});
