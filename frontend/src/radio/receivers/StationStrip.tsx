// Favourites above the waterfall, the save form and the station catalogue
// panel with its information and receiver cards.
import { useEffect, useRef, useState } from 'react';
import { IsoFlag } from '../../geo/flags';
import { i18n, t } from '../../i18n';
import {
  catalogue_categories, category_counts, category_icons, find_station, mode_explanations, station_catalogue, station_matches,
  station_name, station_query, type CatalogueEntry,
} from '../../catalogue/catalogue';
import { useReceivers } from './ReceiverList';
import {
  current_host, delete_favourite, favourite_label, favourites, move_favourite, play_favourite, play_station,
  preview_on_receiver, remember_station_receiver, remembered_host, save_favourite, set_favourite_receiver,
  station_card_receivers,
} from './list';
import { host_of, type Favourite, type KiwiEntry } from './entries';
import { effective_passband } from '../session/actions';
import { useRadio } from '../session/store';
import { Icon } from '../../ui/icons';

const lang = () => i18n.language || 'en';
const freq_label = (khz: number) => (khz >= 1000 ? `${(khz / 1000).toFixed(3)} ${t('units.mhz')}` : `${khz} ${t('units.khz')}`);

export function StationStrip() {
  useReceivers();
  const source = useRadio((s) => s.source);
  const freq = useRadio((s) => s.freq);
  const mode = useRadio((s) => s.mode);
  const station = useRadio((s) => s.station) as CatalogueEntry | null;
  const [form, setForm] = useState(false);
  const [panel, setPanel] = useState(false);
  if (source === 'air:') return null;
  const favs = favourites();
  return (
    <div className="station-strip">
      <button type="button" className="small" title={t('sdr.addFavHint')} onClick={() => setForm(true)}>★ {t('sdr.addFav')}</button>
      <span>{t('sdr.favorites')}:</span>
      {favs.map((f) => {
        const st = f.station ? find_station(f.station) : null;
        const lit = Math.abs(Number(f.khz) - freq) <= 0.5 && f.mode === mode;
        const tip = `${freq_label(Number(f.khz))} ${f.mode}${f.src?.name ? ` · ${f.src.name}` : ''}${f.note ? ` — ${f.note}` : ''} · right-click to remove`;
        return (
          <button key={f.name} type="button" className={`small fav${lit ? ' on' : ''}`} title={tip}
            onClick={() => void play_favourite(f)}
            onContextMenu={(e) => { e.preventDefault(); void delete_favourite(f.name); }}>
            {f.src?.iso ? <IsoFlag code={f.src.iso} /> : '★'} {st ? station_name(st, lang()) : f.name}
          </button>
        );
      })}
      <button type="button" className="small" onClick={() => setPanel(!panel)}>{t('sdr.allStations')} ▾</button>
      {station && (
        <span className="station-now">
          <IsoFlag code={station.iso} /> {station_name(station, lang())} {freq_label(station.khz)} {station.mode} —{' '}
          {lang().startsWith('ru') ? station.ru : station.en}
        </span>
      )}
      {form && <FavouriteForm station={station} onClose={() => setForm(false)} />}
      {panel && <StationPanel onClose={() => setPanel(false)} />}
    </div>
  );
}

function FavouriteForm({ station, onClose }: { station: CatalogueEntry | null; onClose: () => void }) {
  const freq = useRadio((s) => s.freq);
  const mode = useRadio((s) => s.mode);
  const override = useRadio((s) => s.override);
  const [name, setName] = useState(station ? station_name(station, lang()) : '');
  const [note, setNote] = useState('');
  const pb = effective_passband();
  const save = async () => {
    if (!name.trim()) return;
    await save_favourite(name, note);
    onClose();
  };
  return (
    <form className="fav-form" onSubmit={(e) => { e.preventDefault(); void save(); }}>
      <span>{(freq / 1000).toFixed(3)} {t('units.mhz')} {mode}{override ? ` ${pb.lo}–${pb.hi} ${t('units.hz')}` : ''}</span>
      <input aria-label={t('sdr.favName')} placeholder={t('sdr.favName')} value={name} onChange={(e) => setName(e.target.value)} />
      <input aria-label={t('sdr.favNote')} placeholder={t('sdr.favNote')} value={note} onChange={(e) => setNote(e.target.value)} />
      <button type="submit" disabled={!name.trim()}>{t('sdr.favSave')}</button>
      <button type="button" onClick={onClose}>{t('entry.cancel')}</button>
    </form>
  );
}

type Card = { kind: 'about' | 'rx'; station: CatalogueEntry; fav?: Favourite };

const fav_station = (f: Favourite): CatalogueEntry =>
  find_station(f.station) ?? { name: f.name, nameEn: f.name, khz: Number(f.khz), mode: f.mode, cat: 'featured', ru: f.note ?? '', en: f.note ?? '' };

export function StationPanel({ onClose }: { onClose: () => void }) {
  useReceivers();
  const ref = useRef<HTMLDivElement>(null);
  const favs = favourites();
  const [query, setQuery] = useState('');
  const [rubric, setRubric] = useState(favs.length ? 'favorites' : 'iss');
  const [card, setCard] = useState<Card | null>(null);
  useEffect(() => {
    const key = (e: KeyboardEvent) => e.key === 'Escape' && onClose();
    const click = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && onClose();
    document.addEventListener('keydown', key);
    document.addEventListener('mousedown', click);
    return () => {
      document.removeEventListener('keydown', key);
      document.removeEventListener('mousedown', click);
    };
  }, [onClose]);
  const l = lang();
  const q = station_query(query);
  const counts = category_counts(q, l);
  const favMatch = (f: Favourite) => !q || `${favourite_label(f, l)} ${f.name} ${f.note ?? ''} ${f.khz} ${f.mode}`.toLowerCase().includes(q);
  const shownFavs = favs.filter(favMatch);
  const rubrics = [['favorites', t('sdr.favorites'), shownFavs.length] as const,
    ...catalogue_categories.filter((c) => c[0] !== 'featured').map((c) => [c[0], l.startsWith('ru') ? c[1] : c[2], counts[c[0]]] as const)];
  const stationRow = (e: CatalogueEntry) => (
    <div key={e.name} className="station-row" onClick={() => void play_station(e)}>
      {e.sat ? <Icon name="satellite" /> : <IsoFlag code={e.iso} />} <b>{station_name(e, l)}</b>{' '}
      <span title={e.cat === 'ham' ? mode_explanations[e.mode]?.[l.startsWith('ru') ? 0 : 1] : undefined}>{e.mode}</span> {freq_label(e.khz)}
      <button type="button" className="small" title={t('sdr.aboutStation')} onClick={(ev) => { ev.stopPropagation(); setCard({ kind: 'about', station: e }); }}>?</button>
      {!e.sat && <button type="button" className="small" title={t('sdr.rxFor')} onClick={(ev) => { ev.stopPropagation(); setCard({ kind: 'rx', station: e }); }}>🔧</button>}
      <button type="button" className="small" title={t('sdr.listenStation')}>▶</button>
      <div className="muted">{l.startsWith('ru') ? e.ru : e.en}</div>
    </div>
  );
  const favRow = (f: Favourite, i: number) => (
    <div key={f.name} className="station-row" onClick={() => void play_favourite(f)}>
      {f.src?.iso ? <IsoFlag code={f.src.iso} /> : '★'} <b>{favourite_label(f, l)}</b> {f.mode} {freq_label(Number(f.khz))}
      <button type="button" className="small" title={t('sdr.aboutStation')} onClick={(ev) => { ev.stopPropagation(); setCard({ kind: 'about', station: fav_station(f), fav: f }); }}>?</button>
      <button type="button" className="small" title={t('sdr.rxFor')} onClick={(ev) => { ev.stopPropagation(); setCard({ kind: 'rx', station: fav_station(f), fav: f }); }}>🔧</button>
      <button type="button" className="small" disabled={i === 0} title={t('sdr.favUp')} onClick={(ev) => { ev.stopPropagation(); void move_favourite(f.name, -1); }}>↑</button>
      <button type="button" className="small" disabled={i === favs.length - 1} title={t('sdr.favDown')} onClick={(ev) => { ev.stopPropagation(); void move_favourite(f.name, 1); }}>↓</button>
      <button type="button" className="small" title={t('sdr.favRemoveHint')} onClick={(ev) => { ev.stopPropagation(); void delete_favourite(f.name); }}>×</button>
      <div className="muted">{f.src?.name ? `${t('sdr.groupRx')} ${f.src.name}` : ''}{f.note ? ` · ${f.note}` : ''}</div>
    </div>
  );
  const section = (key: string) => {
    if (key === 'favorites') {
      if (!favs.length) return <div className="muted">{t('sdr.favEmpty')}</div>;
      return shownFavs.map((f) => favRow(f, favs.indexOf(f)));
    }
    return station_catalogue.filter((e) => e.cat === key && station_matches(e, q, l)).map(stationRow);
  };
  return (
    <div className="station-panel" ref={ref} role="dialog">
      <input value={query} placeholder={t('sdr.filterStations')} aria-label={t('sdr.filterStations')} onChange={(e) => setQuery(e.target.value)} />
      <button type="button" className="small" aria-label={t('sdr.close')} onClick={onClose}>✕</button>
      {!q && (
        <div className="rubrics">
          {rubrics.map(([key, title, n]) => (
            <button key={key} type="button" className={`small${rubric === key ? ' on' : ''}`} onClick={() => setRubric(key)}>
              {category_icons[key] ? <Icon name={category_icons[key]} /> : '·'} {title} {n}
            </button>
          ))}
        </div>
      )}
      {!q && (
        <div className="rubric">
          {rubric !== 'favorites' && <div className="muted">{t(`sdr.catIntro_${rubric}`)}</div>}
          {section(rubric)}
        </div>
      )}
      {q && (rubrics.some(([, , n]) => n > 0)
        ? rubrics.filter(([, , n]) => n > 0).map(([key, title]) => <div key={key}><h4>{title}</h4>{section(key)}</div>)
        : <div className="muted">{t('sdr.catNothing')}</div>)}
      {card?.kind === 'about' && <AboutCard card={card} onClose={() => setCard(null)} />}
      {card?.kind === 'rx' && <ReceiverCard card={card} onClose={() => setCard(null)} />}
    </div>
  );
}

function AboutCard({ card, onClose }: { card: Card; onClose: () => void }) {
  const l = lang();
  const e = card.station;
  const ru = l.startsWith('ru');
  const story = e.story ? e.story[ru ? 0 : 1] : ru ? e.ru : e.en;
  const cat = catalogue_categories.find((c) => c[0] === e.cat);
  const expl = e.cat === 'ham' ? mode_explanations[e.mode] : undefined;
  return (
    <div className="station-card" role="dialog">
      <h4>{card.fav ? '★ ' : ''}<IsoFlag code={e.iso} /> {card.fav ? favourite_label(card.fav, l) : station_name(e, l)}</h4>
      <div>
        {freq_label(e.khz)} · {e.mode}{e.rtty ? ` · ${e.rtty[0]} ${t('units.bd')} / ${e.rtty[1]} ${t('units.hz')}` : ''}{e.sat ? ` · NORAD ${e.sat}` : ''}
        {cat && cat[0] !== 'featured' ? ` · ${ru ? cat[1] : cat[2]}` : ''}{card.fav?.note ? ` · ${card.fav.note}` : ''}
      </div>
      {story.split(/\n+/).map((p, i) => <p key={i}>{p}</p>)}
      {expl && <><h5>{t('sdr.whatIsMode', { mode: e.mode })}</h5><p>{expl[ru ? 0 : 1]}</p></>}
      {card.fav?.src?.name && <div>{t('sdr.groupRx')} {card.fav.src.name}</div>}
      <button type="button" onClick={() => { onClose(); void (card.fav ? play_favourite(card.fav) : play_station(e)); }}>▶ {t('sdr.listen')}</button>
      <button type="button" onClick={onClose}>{t('sdr.close')}</button>
    </div>
  );
}

/** The receivers of a station card after its search text. */
export function search_card_receivers(rows: KiwiEntry[], text: string): KiwiEntry[] {
  const q = text.trim().toLowerCase();
  if (!q) return rows;
  if (q.length === 2 && rows.some((e) => e.iso === q)) return rows.filter((e) => e.iso === q);
  return rows.filter((e) => `${e.name ?? ''} ${e.loc ?? ''} ${e.iso ?? ''} ${e.url}`.toLowerCase().includes(q));
}

function ReceiverCard({ card, onClose }: { card: Card; onClose: () => void }) {
  const e = card.station;
  const rows = station_card_receivers(e.khz);
  const [text, setText] = useState('');
  const initial = card.fav?.src?.url ?? remembered_host(e.name) ?? current_host();
  const [picked, setPicked] = useState<string | null>(null);
  const shown = search_card_receivers(rows, text);
  const sel = picked ?? (initial ? host_of(initial) : null);
  const idx = shown.findIndex((r) => host_of(r.url) === sel);
  const choose = (r: KiwiEntry) => {
    setPicked(host_of(r.url));
    void preview_on_receiver(e.khz, e.mode, r);
  };
  const stepTo = (d: number) => {
    if (!shown.length) return;
    choose(shown[(idx < 0 ? (d > 0 ? 0 : shown.length - 1) : idx + d + shown.length) % shown.length]);
  };
  const save = () => {
    const r = shown.find((x) => host_of(x.url) === picked) ?? rows.find((x) => host_of(x.url) === picked);
    if (!r) return;
    void (card.fav ? set_favourite_receiver(card.fav, r) : remember_station_receiver(e, r));
    onClose();
  };
  return (
    <div className="station-card" role="dialog">
      <h4>{t('sdr.rxFor')}</h4>
      <input value={text} placeholder={t('sdr.rxSearchHint')} aria-label={t('sdr.rxSearch')} onChange={(ev) => setText(ev.target.value)} />
      <button type="button" className="small" onClick={() => stepTo(-1)}>◀</button>
      <span>{idx < 0 ? '–' : idx + 1}/{shown.length}</span>
      <button type="button" className="small" onClick={() => stepTo(1)}>▶</button>
      {rows.length === 0 && <div className="muted">{t('sdr.noRxFor', { f: (e.khz / 1000).toFixed(3) })}</div>}
      <div className="card-rows">
        {shown.map((r) => (
          <div key={r.url} className={`station-row${host_of(r.url) === sel ? ' on' : ''}`} title={`${r.url}${r.restriction ? ` · ${r.restriction}` : ''}`}
            onClick={() => choose(r)}>
            <IsoFlag code={r.iso} /> {r.restricted ? <><Icon name="limited" />{' '}</> : ''}{r.name}{' '}
            {r.restricted ? t('sdr.rxLimitedShort') : r.loc && !String(r.name ?? '').includes(r.loc) ? r.loc : ''} {r.users ?? 0}/{r.users_max ?? 0}
          </div>
        ))}
      </div>
      <button type="button" onClick={() => { onClose(); void (card.fav ? play_favourite(card.fav) : play_station(e)); }}>▶ {t('sdr.listen')}</button>
      <button type="button" disabled={!picked} onClick={save}><Icon name="save" /> {t('sdr.saveRx')}</button>
      <button type="button" onClick={onClose}>{t('sdr.close')}</button>
    </div>
  );
}
