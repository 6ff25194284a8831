import { describe, expect, it } from 'vitest';
import { awards, bar_widths, cont_chip, pct, stat_cards } from './stats';

const t = (k: string, v?: Record<string, unknown>) => (k === 'log.confirmedCount' ? `${v?.n} confirmed` : k);

describe('statistics cards', () => {
  it('shows totals, the dates as dates, confirmed counts and the confirmed share', () => {
    const cards = stat_cards(
      { total: 8, entities: 5, confirmed_entities: 2, grids: 7, confirmed_grids: 1, cqz: 4, ituz: 6, continents: 3, confirmed: 3, first_qso: '20240101', last_qso: '20250601' },
      t,
    );
    expect(cards.map((c) => [c.value, c.sub])).toEqual([
      ['8', '2024-01-01 … 2025-06-01'], ['5', '2 confirmed'], ['7', '1 confirmed'], ['4 / 40', ''], ['6 / 90', ''], ['3 / 7', 'stats.contsSub'], ['3', '38 %'],
    ]);
  });

  it('an empty log has no first date and no share', () => {
    const cards = stat_cards({ total: 0 }, t);
    expect(cards[0].sub).toBe('');
    expect(cards[6].sub).toBe('0 %');
    expect(pct(1, 0)).toBe(0);
  });

  const all = ['EU', 'AS', 'NA', 'SA', 'AF', 'OC', 'AN'].map((name) => ({ name, qsos: 1 }));
  it.each([
    [{ entities: 40, continents: 7, conts: all, grids: 250, cqz: 20 }, [40, 100, 100, 50]],
    [{ entities: 340, continents: 0, grids: 0, cqz: 40 }, [100, 0, 0, 100]],
  ])('award bars stop at full width: %j', (s, bars) => expect(awards(s).map((a) => a.bar)).toEqual(bars));

  it('WAC counts the six continents of the award, Antarctica not among them', () => {
    const wac = (names: string[]) => awards({ conts: names.map((name) => ({ name, qsos: 3 })) })[1];
    expect(wac(['EU', 'AS', 'NA', 'SA', 'AF', 'OC', 'AN'])).toMatchObject({ value: 6, target: 6, bar: 100 });
    expect(wac(['EU', 'AN'])).toMatchObject({ value: 1, target: 6 });
  });

  it('continent chips tell worked from confirmed', () => {
    const conts = [{ name: 'EU', qsos: 5, confirmed: 1 }, { name: 'AS', qsos: 2, confirmed: 0 }];
    expect([cont_chip(conts, 'EU'), cont_chip(conts, 'AS'), cont_chip(conts, 'AF')]).toEqual([
      { cls: 'cont cfm', title: '5' }, { cls: 'cont wkd', title: '2' }, { cls: 'cont', title: '' },
    ]);
  });

  it('breakdown bars are relative to the largest row', () => {
    expect(bar_widths([{ qsos: 10 }, { qsos: 40 }, { qsos: 0 }])).toEqual([25, 100, 0]);
    expect(bar_widths([{ qsos: 0 }])).toEqual([0]);
  });
});
