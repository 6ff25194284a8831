// The receiver picker (List) and the ◀ ▶ stepping beside the address field.
import { useEffect, useMemo, useReducer, useRef, useState } from 'react';
import { IsoFlag } from '../../geo/flags';
import { region_display_name } from '../../geo/flag_codes';
import { i18n, t } from '../../i18n';
import {
  current_host, fav_receivers, is_fav_receiver, load_receivers, own_position, pick_receiver, receiver_progress,
  receivers, step_candidates, step_receiver, toggle_favourite_receiver, watch_receivers, wire_receivers,
} from './list';
import {
  bands_overlap, coverage_summary, distance_bucket, distance_text, has_free_channel, host_of, rating_stars,
  receiver_distance, receiver_rating, receiver_snr, type KiwiEntry,
} from './entries';
import { radio_store, useRadio } from '../session/store';
import { radio_bands, service_bands } from '../session/tuning';

/** Re-renders whenever the receiver list, its progress or the marks change. */
export function useReceivers(): number {
  const [n, bump] = useReducer((x: number) => x + 1, 0);
  useEffect(() => watch_receivers(bump), []);
  return n;
}

export function ReceiverPicker({ disabled }: { disabled: boolean }) {
  useEffect(() => wire_receivers(), []);
  useReceivers();
  const freq = useRadio((s) => s.freq);
  const n = step_candidates(freq).length;
  const hint = t('sdr.rxStepHint', { n });
  return (
    <>
      <button type="button" className="small" disabled={disabled || n < 2} title={hint} aria-label={t('sdr.prevRx')} onClick={() => void step_receiver(-1)}>◀</button>
      <button type="button" className="small" disabled={disabled || n < 2} title={hint} aria-label={t('sdr.nextRx')} onClick={() => void step_receiver(1)}>▶</button>
    </>
  );
}

type Chip = [group: string, name: string, lo: number, hi: number];

const chips: Chip[] = [
  ...radio_bands.filter((b) => b[2] <= 30000).map((b) => ['HF', ...b] as Chip),
  ...radio_bands.filter((b) => b[1] >= 50000).map((b) => ['VHF/UHF', ...b] as Chip),
  ...service_bands.map((b) => ['Service', ...b] as Chip),
];

/** Picker rows in their shown order. */
export function picker_rows(all: KiwiEntry[], chosen: Chip[]): KiwiEntry[] {
  const own = own_position();
  // Each entry's keys once: a sort of 2,000 would work them out some 40,000 times.
  const keyed = all.map((e) => {
    const km = receiver_distance(e, own);
    const live = chosen.length && chosen.some((c) => bands_overlap(e.bands_live, c[2], c[3])) ? 0 : 1;
    return { e, bucket: distance_bucket(km), live, rating: receiver_rating(e), snr: receiver_snr(e), km: km ?? 1e9 };
  });
  // The bucket, then receivers live on the chosen bands, then the usual order.
  keyed.sort((a, b) => a.bucket - b.bucket || a.live - b.live || b.rating - a.rating || b.snr - a.snr || a.km - b.km);
  return keyed.map((k) => k.e);
}

/** Receivers left by the picker's filters. */
export function filter_receivers(all: KiwiEntry[], f: { text: string; khz: string; country: string; chips: Chip[] }): KiwiEntry[] {
  const q = f.text.trim().toLowerCase();
  const k = Number(f.khz.replace(/,/g, '.'));
  return all.filter((e) => (!q || `${e.name ?? ''} ${e.loc ?? ''}`.toLowerCase().includes(q))
    && (!(k > 0) || bands_overlap(e.bands, k, k))
    && (!f.country || e.iso === f.country)
    && f.chips.every((c) => bands_overlap(e.bands, c[2], c[3])));
}

export function ReceiverList() {
  useReceivers();
  const ref = useRef<HTMLDivElement>(null);
  const [text, setText] = useState('');
  const [khz, setKhz] = useState('');
  const [country, setCountry] = useState('');
  const [sel, setSel] = useState<string[]>([]);
  const all = receivers.loaded();
  const lang = i18n.language || 'en';
  const close = () => radio_store.setState({ listOpen: false });

  useEffect(() => {
    if (!receivers.loaded()) void load_receivers(false);
    const key = (e: KeyboardEvent) => e.key === 'Escape' && close();
    const click = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as Node) && !(e.target as HTMLElement)?.closest?.('.rx-source')) close();
    };
    document.addEventListener('keydown', key);
    document.addEventListener('mousedown', click);
    return () => {
      document.removeEventListener('keydown', key);
      document.removeEventListener('mousedown', click);
    };
  }, []);

  const chosen = chips.filter((c) => sel.includes(c[1]));
  const shown = useMemo(() => (all ? filter_receivers(all, { text, khz, country, chips: chosen }) : []),
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [all, text, khz, country, sel.join()]);

  if (!all) {
    const p = receiver_progress();
    return (
      <div className="rx-picker" ref={ref}>
        <div>{t('sdr.listLoading')}</div>
        {p && <><progress max={p.total || 1} value={p.done} /> <span>{p.done} / {p.total}</span></>}
      </div>
    );
  }
  const countries = [...all.reduce((m, e) => (e.iso ? m.set(e.iso, (m.get(e.iso) ?? 0) + 1) : m), new Map<string, number>())]
    .map(([code, n]) => ({ code, n, name: region_display_name(code, lang) }))
    .sort((a, b) => b.n - a.n || a.name.localeCompare(b.name));
  const favHosts = new Set(fav_receivers().map((e) => host_of(e.url)));
  const byHost = new Map(all.map((e) => [host_of(e.url), e]));
  const favs = picker_rows(filter_receivers(fav_receivers().map((e) => byHost.get(host_of(e.url)) ?? e), { text, khz, country, chips: chosen }), chosen);
  const others = picker_rows(shown.filter((e) => !favHosts.has(host_of(e.url))), chosen);
  const filtered = Boolean(text || khz || country || sel.length);
  const cur = current_host();
  const row = (e: KiwiEntry) => {
    const km = receiver_distance(e, own_position());
    const snr = receiver_snr(e);
    const fav = is_fav_receiver(e);
    return (
      <tr key={e.url} className={has_free_channel(e) ? '' : 'full'} onClick={() => void pick_receiver(e)}>
        <td>
          <IsoFlag code={e.iso} title={e.iso ? region_display_name(e.iso, lang) : ''} /> {e.name}
          {host_of(e.url) === cur && ' ✓'}
          <div className="muted">{coverage_summary(String(e.bands ?? ''), lang)}</div>
        </td>
        <td>{e.loc}</td>
        <td>{km === null ? '' : distance_text(km)}</td>
        <td>{rating_stars(e)} {snr ? snr : '—'}</td>
        <td>{e.users ?? 0}/{e.users_max ?? 0}</td>
        <td>
          <button type="button" className="small" title={fav ? t('sdr.favRxRemove') : t('sdr.favRxAdd')}
            onClick={(ev) => { ev.stopPropagation(); void toggle_favourite_receiver(e); }}>{fav ? '★' : '☆'}</button>
        </td>
      </tr>
    );
  };
  const count = (c: Chip) => all.filter((e) => bands_overlap(e.bands, c[2], c[3])).length;
  const hf = all.filter((e) => bands_overlap(e.bands, 0, 30000)).length;
  const vhf = all.filter((e) => bands_overlap(e.bands, 50000, 2000000)).length;
  return (
    <div className="rx-picker" ref={ref} role="dialog">
      <button type="button" className="small" aria-label={t('sdr.close')} onClick={close}>×</button>
      <div className="rx-filters">
        <input value={text} placeholder={t('sdr.rxSearchHint')} onChange={(e) => setText(e.target.value)} aria-label={t('sdr.rxSearch')} />
        <input value={khz} placeholder="kHz" inputMode="decimal" aria-label="kHz"
          onChange={(e) => setKhz(e.target.value.replace(/[^\d.,]/g, ''))} />
        <select value={country} onChange={(e) => setCountry(e.target.value)} aria-label={t('sdr.allCountries')}>
          <option value="">{t('sdr.allCountries')}</option>
          {countries.map((c) => <option key={c.code} value={c.code}>{c.name} ({c.n})</option>)}
        </select>
      </div>
      <div className="rx-chips">
        {chips.map((c) => {
          const n = count(c);
          const on = sel.includes(c[1]);
          return (
            <button key={`${c[0]}-${c[1]}`} type="button" className={`small${on ? ' on' : ''}`} disabled={n === 0} title={c[0]}
              onClick={() => setSel(on ? sel.filter((x) => x !== c[1]) : [...sel, c[1]])}>{c[1]} {n}</button>
          );
        })}
      </div>
      <div className="muted rx-figures">
        {t('sdr.statTotal')} {all.length} · {t('sdr.statHf')} {hf} · {t('sdr.statVhf')} {vhf} · {t('sdr.statCountries')} {countries.length}
        {filtered && ` · ${t('sdr.statShown')} ${favs.length + others.length}`}
      </div>
      <table className="rx-table">
        <thead>
          <tr><th>{t('sdr.colReceiver')}</th><th>{t('sdr.colPlace')}</th><th>{t('sdr.colDist')}</th><th>{t('sdr.colRating')} · SNR</th><th>{t('sdr.colUsers')}</th><th /></tr>
        </thead>
        <tbody>
          {favs.length > 0 && <tr className="group"><td colSpan={6}>★ {t('sdr.favRx')}</td></tr>}
          {favs.map(row)}
          {others.slice(0, 300).map(row)}
        </tbody>
      </table>
      {favs.length + others.length > 300 && <div className="muted">{t('sdr.listFirst300')}</div>}
    </div>
  );
}
