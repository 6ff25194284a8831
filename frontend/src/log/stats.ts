// The statistics cards and award progress from the core's totals.
import { fmt_date } from './rules';

type Rec = Record<string, any>;

export interface Card {
  key: string;
  value: string;
  sub: string;
}

export const pct = (part: number, whole: number) => (whole > 0 ? Math.round((part / whole) * 100) : 0);

export function stat_cards(s: Rec, t: (k: string, v?: Rec) => string): Card[] {
  const n = (v: unknown) => Number(v ?? 0) || 0;
  return [
    { key: 'stats.qsos', value: String(n(s.total)), sub: s.first_qso ? `${fmt_date(String(s.first_qso))} … ${fmt_date(String(s.last_qso ?? ''))}` : '' },
    { key: 'stats.entities', value: String(n(s.entities)), sub: t('log.confirmedCount', { n: n(s.confirmed_entities) }) },
    { key: 'stats.grids', value: String(n(s.grids)), sub: t('log.confirmedCount', { n: n(s.confirmed_grids) }) },
    { key: 'stats.cqz', value: `${n(s.cqz)} / 40`, sub: '' },
    { key: 'stats.ituz', value: `${n(s.ituz)} / 90`, sub: '' },
    { key: 'stats.conts', value: `${n(s.continents)} / 7`, sub: t('stats.contsSub') },
    { key: 'stats.confirmed', value: String(n(s.confirmed)), sub: `${pct(n(s.confirmed), n(s.total))} %` },
  ];
}

export interface Award {
  name: string;
  value: number;
  target: number;
  bar: number;
}

export function awards(s: Rec): Award[] {
  const n = (v: unknown) => Number(v ?? 0) || 0;
  // Worked All Continents counts six: Antarctica is no continent of the award.
  const wac = WAC_CONTINENTS.filter((c) => (s.conts ?? []).some((r: Rec) => r.name === c && n(r.qsos) > 0)).length;
  return [
    { name: 'DXCC', value: n(s.entities), target: 100, bar: Math.min(100, n(s.entities)) },
    { name: 'WAC', value: wac, target: 6, bar: Math.min(100, (wac / 6) * 100) },
    { name: 'GRID', value: n(s.grids), target: 100, bar: Math.min(100, n(s.grids)) },
    { name: 'WAZ', value: n(s.cqz), target: 40, bar: Math.min(100, (n(s.cqz) / 40) * 100) },
  ];
}

export const WAC_CONTINENTS = ['EU', 'AS', 'NA', 'SA', 'AF', 'OC'] as const;

export function cont_chip(conts: Rec[] | undefined, code: string): { cls: string; title: string } {
  const row = (conts ?? []).find((r) => r.name === code);
  if (!row) return { cls: 'cont', title: '' };
  return { cls: Number(row.confirmed) > 0 ? 'cont cfm' : 'cont wkd', title: String(row.qsos ?? '') };
}

/** Bar widths in percent of the largest row (at least 1). */
export function bar_widths(rows: Rec[]): number[] {
  const top = Math.max(1, ...rows.map((r) => Number(r.qsos) || 0));
  return rows.map((r) => ((Number(r.qsos) || 0) / top) * 100);
}
