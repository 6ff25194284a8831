// Where the satellites are, when the chosen one passes, how it crosses the
// sky, what it transmits and where to listen, with a simulation clock.
import { useEffect, useMemo, useRef, useState } from 'react';
import { rx_api, sat_api } from '../api';
import { core_api } from '../api';
import { count_usage } from '../usage';
import { app_store, useApp } from '../store';
import { sat_map_looks } from '../map/style';
import { sat_description, tx_explanation } from './descriptions';
import {
  chime_step, coming_pass, day_word, DEFAULT_SAT, doppler_factor, doppler_ppm_text, has_reminder, listen_hz, listen_khz, listen_mode,
  map_sats, MAX_LIST, pass_length, read_group, receivers_cover, sat_groups, sat_list, sort_transmitters, time_until, toggle_reminder,
  type Pass, type Transmitter,
} from './logic';
import { read_reminders } from './reminders';
import { SatMap } from './SatMap';
import { SkyView } from './SkyView';
import { doppler_tone, pass_chime } from './sound';
import { sat_lang, st } from './texts';
import { i18n } from '../i18n';
import './sats.css';
import { Icon } from '../ui/icons';

type Rec = Record<string, any>;
type Card = { kind: 'sat'; sat: Rec } | { kind: 'tx'; sat: Rec; tx: Transmitter } | null;

const SPEEDS = [1, 10, 60, 600, 3600];
const STEPS: [number, number][] = [[-1, 86400], [-1, 3600], [-10, 60], [-1, 60], [1, 60], [10, 60], [1, 3600], [1, 86400]];
/** A time-step button's label in the page's language: "−10 min", "+1 сут". */
export const step_label = (n: number, unit: number) =>
  `${n < 0 ? '−' : '+'}${Math.abs(n)} ${st(unit === 86400 ? 'u_d' : unit === 3600 ? 'u_h' : 'u_min')}`;
const hhmm = (sec: number) => new Date(sec * 1000).toLocaleTimeString(i18n.language, { hour: '2-digit', minute: '2-digit' });
const utcHhmm = (sec: number) => new Date(sec * 1000).toISOString().slice(11, 16);
const mhz = (hz: number | null | undefined, d = 3) => (hz === null || hz === undefined ? '' : (hz / 1e6).toFixed(d));
const localInput = (sec: number) => {
  const d = new Date(sec * 1000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
};

export function until_text(atSec: number, nowSec: number): string {
  const { h, m } = time_until(atSec, nowSec);
  return h ? st('inH', { h, m }) : st('inM', { m });
}

function day_text(atSec: number): string {
  const d = day_word(atSec, Date.now());
  return d.key ? st(d.key) : d.date;
}

async function fetch_json(url: string): Promise<any[]> {
  try {
    const r = await fetch(url);
    const v = r.ok ? await r.json() : [];
    return Array.isArray(v) ? v : [];
  } catch {
    return [];
  }
}

export function SatellitesTab({ active }: { active: boolean }) {
  const settings = useApp((s) => s.settings);
  const [pic, setPic] = useState<Rec | null>(null);
  const [chosen, setChosen] = useState<number | null>(null);
  const [passes, setPasses] = useState<Pass[]>([]);
  const [track, setTrack] = useState<Rec | null>(null);
  const [sky, setSky] = useState<{ key: string; path: [number, number, number][] } | null>(null);
  const [meta, setMeta] = useState<Map<number, Rec>>(new Map());
  const [txs, setTxs] = useState<Map<number, Transmitter[]>>(new Map());
  const [receivers, setReceivers] = useState<Rec[]>([]);
  const [search, setSearch] = useState('');
  const [sim, setSim] = useState<number | null>(null);
  const [playing, setPlaying] = useState(false);
  const [speed, setSpeed] = useState(60);
  const [card, setCard] = useState<Card>(null);
  const [refreshing, setRefreshing] = useState(false);
  const group = read_group(settings.sats_group);
  const look = (sat_map_looks as string[]).includes(settings.sats_map_style ?? '') ? settings.sats_map_style! : 'scheme';
  const reminders = read_reminders(settings.sats_alerts);
  const save = (map: Record<string, string>) => app_store.getState().saveSettings(map).catch(() => {});

  // Values the timers read without restarting.
  const live = useRef({ active, sim, playing, speed, group, chosen, busy: false, lastTick: Date.now(), ticks: 0 });
  Object.assign(live.current, { active, sim, playing, speed, group, chosen });

  // Catalogues once, the receiver directory every 10 minutes.
  useEffect(() => {
    void fetch_json('/data/sat_meta.json').then((list) => setMeta(new Map(list.map((m) => [Number(m.norad_cat_id), m]))));
    void fetch_json('/data/transmitters.json').then((list) => {
      const m = new Map<number, Transmitter[]>();
      for (const t of list) m.set(Number(t.norad_cat_id), [...(m.get(Number(t.norad_cat_id)) ?? []), t]);
      setTxs(m);
    });
    const dir = () => void rx_api.list().then((l: any) => setReceivers(Array.isArray(l) ? l : []), () => {});
    dir();
    const id = setInterval(dir, 600_000);
    return () => clearInterval(id);
  }, []);

  // The 1-second tick that asks for the picture (every 3 s for Starlink),
  // while the tab is in front: a hidden tab does not wake the page.
  useEffect(() => {
    if (!active) return;
    const tick = async () => {
      const L = live.current;
      const realNow = Date.now();
      if (L.group === 'starlink' && L.ticks++ % 3 !== 0) return;
      if (!L.active || L.busy) return;
      let at = L.sim;
      if (at !== null && L.playing) {
        at += (L.speed * (realNow - L.lastTick)) / 1000;
        setSim(at);
        L.sim = at;
      }
      L.lastTick = realNow;
      L.busy = true;
      try {
        const p = await sat_api.now(at, L.group === 'starlink');
        setPic(p);
      } catch {
        // The last good picture stays.
      } finally {
        L.busy = false;
      }
    };
    void tick();
    const id = setInterval(() => void tick(), 1000);
    return () => clearInterval(id);
  }, [active]);

  // The first choice: the saved one, else the ISS, else the first satellite.
  useEffect(() => {
    if (chosen !== null) return;
    const saved = Number(settings.sats_sel);
    if (settings.sats_sel && Number.isFinite(saved)) return setChosen(saved);
    const sats: Rec[] = pic?.sats ?? [];
    if (sats.length) setChosen(sats.some((s) => s.norad === DEFAULT_SAT) ? DEFAULT_SAT : sats[0].norad);
  }, [pic, settings.sats_sel, chosen]);
  const choose = (n: number) => {
    setChosen(n);
    void save({ sats_sel: String(n) });
  };

  // Passes: on a new choice, a new 10-minute period of the simulation, every
  // 10 minutes, and as soon as the shown pass is over.
  const period10 = sim === null ? 0 : Math.floor(sim / 600);
  const [passRound, setPassRound] = useState(0);
  const passesOf = useRef<number | null>(null);
  useEffect(() => {
    if (chosen === null) return;
    const want = chosen;
    const load = () => void sat_api.passes(want, 24, live.current.sim).then((p: any) => live.current.chosen === want && setPasses(Array.isArray(p) ? p : []), () => {});
    // Another satellite's passes go at once; the same one's stay until the new list is in.
    if (passesOf.current !== want) setPasses([]);
    passesOf.current = want;
    load();
    const id = setInterval(load, 600_000);
    return () => clearInterval(id);
  }, [chosen, period10, passRound]);

  // Track: on a new choice, a new minute of the simulation, and every 20 s.
  const minute = sim === null ? 0 : Math.floor(sim / 60);
  useEffect(() => {
    if (chosen === null) return;
    const want = chosen;
    const load = () => void sat_api.track(want, live.current.sim).then((t: any) => live.current.chosen === want && setTrack(t), () => {});
    load();
    const id = setInterval(load, 20_000);
    return () => clearInterval(id);
  }, [chosen, minute]);

  const picTime: number = pic?.time ?? Date.now() / 1000;
  const coming = chosen === null ? null : coming_pass(passes, picTime);
  // The shown pass is over: the list is asked again, so that the next pass
  // is there even when the last list held no other.
  const shownLos = useRef<number | null>(null);
  useEffect(() => {
    const ended = shownLos.current !== null && picTime >= shownLos.current;
    shownLos.current = coming?.los ?? null;
    if (ended) setPassRound((n) => n + 1);
  }, [coming?.los]); // eslint-disable-line react-hooks/exhaustive-deps
  const skyKey = coming ? `${chosen}:${Math.round(coming.aos)}` : '';
  useEffect(() => {
    if (!coming || chosen === null) return setSky(null);
    if (sky?.key === skyKey) return;
    const want = chosen;
    void sat_api.sky(want, coming.aos, coming.los).then((path: any) => live.current.chosen === want && setSky({ key: skyKey, path: Array.isArray(path) ? path : [] }), () => {});
  }, [skyKey]); // eslint-disable-line react-hooks/exhaustive-deps

  const sats: Rec[] = pic?.sats ?? [];
  const list = useMemo(() => sat_list(sats, group, search), [sats, group, search]);
  const sel = sats.find((s) => s.norad === chosen) ?? null;
  const observer: [number, number] | null = pic?.observer ?? null;

  // Chime and tone.
  const chimeState = useRef<{ norad: number; up: boolean } | null>(null);
  useEffect(() => {
    const { next, chime } = chime_step(chimeState.current, sel);
    chimeState.current = next;
    if (chime && settings.sats_sound === '1' && sim === null) {
      pass_chime(chime === 'rise');
      app_store.getState().showToast(`${sel!.name}: ${st(chime === 'rise' ? 'rose' : 'set')}`);
    }
    const up = sel && typeof sel.el === 'number' && sel.el > 0;
    doppler_tone(settings.sats_tone === '1' && active && Boolean(up), sel?.range_rate ?? null);
  }, [pic, active, settings.sats_tone]); // eslint-disable-line react-hooks/exhaustive-deps
  useEffect(() => {
    chimeState.current = null;
  }, [chosen]);

  const refresh = async () => {
    setRefreshing(true);
    try {
      const n = await sat_api.refresh();
      app_store.getState().showToast(st('loaded', { n: Number(n) }));
    } catch (e) {
      app_store.getState().showToast(String(e));
    } finally {
      setRefreshing(false);
    }
  };
  const step = (d: number) => setSim((sim ?? Date.now() / 1000) + d);
  const toLive = () => {
    setSim(null);
    setPlaying(false);
  };
  const bell = (p: Pass) => {
    if (!sel) return;
    const { list: next, added } = toggle_reminder(reminders, { norad: Number(sel.norad), name: String(sel.name) }, p);
    void save({ sats_alerts: JSON.stringify(next) });
    if (added) app_store.getState().showToast(st('reminderSet', { name: sel.name, time: `${day_text(p.aos)} ${hhmm(p.aos)}` }));
  };
  const listen = (tx: Transmitter) => {
    if (!sel || tx.downlink_low === null) return;
    count_usage('sats');
    const s = app_store.getState();
    s.setTuneRequest({ dial_khz: listen_khz(listen_hz(tx.downlink_low, sel)), df: null, call: String(sel.name), mode: listen_mode(tx) });
    s.setTab('sdr');
  };
  const upSel = Boolean(sel && typeof sel.el === 'number' && sel.el > 0);
  const noAmateurSats = !sats.some((s) => s.group !== 'starlink');

  return (
    <div className="tab-pane sats" hidden={!active}>
      <div className="sats-bar">
        <Icon name="search" />
        <input type="search" name="sats_search" placeholder={st('search')} title={st('searchHint')} value={search} onChange={(e) => setSearch(e.target.value)} />
        <span className="group wide-only">
          {sat_groups.map((g) => (
            <button key={g} type="button" data-group={g} className={g === group ? 'active' : undefined} title={g === 'starlink' ? st('starlinkHint') : undefined}
              onClick={() => void save({ sats_group: g })}>{st(`g_${g}` as any)}</button>
          ))}
        </span>
        <select className="narrow-only" name="sats_group" value={group} onChange={(e) => void save({ sats_group: e.target.value })}>
          {sat_groups.map((g) => <option key={g} value={g}>{st(`g_${g}` as any)}</option>)}
        </select>
        <select name="sats_map_only" title={st('mapHint')} value={settings.sats_map_only === '1' ? '1' : '0'} onChange={(e) => void save({ sats_map_only: e.target.value })}>
          <option value="0">{st('mapList')}</option>
          <option value="1">{st('mapOnly')}</option>
        </select>
        <select name="sats_map_style" title={st('look')} value={look} onChange={(e) => void save({ sats_map_style: e.target.value })}>
          {sat_map_looks.map((l) => <option key={l} value={l}>{st(`l_${l}` as any)}</option>)}
        </select>
        <button type="button" className={settings.sats_sound === '1' ? 'active' : undefined} title={st('soundHint')}
          onClick={() => void save({ sats_sound: settings.sats_sound === '1' ? '0' : '1' })}><Icon name={settings.sats_sound === '1' ? 'bell' : 'bellOff'} /> {st('sound')}</button>
        <button type="button" className={settings.sats_tone === '1' ? 'active' : undefined} title={st('toneHint')}
          onClick={() => void save({ sats_tone: settings.sats_tone === '1' ? '0' : '1' })}><Icon name="tone" /> {st('tone')}</button>
        {pic && !observer && (
          <button type="button" className="warn" title={st('noGridHint')} onClick={() => app_store.getState().openSettings(true)}>{st('noGrid')}</button>
        )}
        <span className="spacer" />
        {typeof pic?.tle_age_h === 'number' && <span className="faint wide-only">{st('tleAge', { h: pic.tle_age_h.toFixed(1) })}</span>}
        <button type="button" disabled={refreshing} onClick={() => void refresh()}>{refreshing ? st('loading') : st('refresh')}</button>
      </div>
      <div className={`sats-time${sim !== null ? ' sim' : ''}`}>
        <span className="tag">{sim === null ? st('live') : st('sim')}</span>
        <span className="mono" title={st('clockHint')}>{new Date(picTime * 1000).toISOString().slice(0, 19).replace('T', ' ')} UTC</span>
        <span className="dim wide-only">{new Date(picTime * 1000).toLocaleString(i18n.language)} {st('local')}</span>
        {STEPS.slice(0, 4).map(([n, u]) => <button key={n * u} type="button" className="mini" onClick={() => step(n * u)}>{step_label(n, u)}</button>)}
        <button type="button" className="mini" title={st('play')} onClick={() => {
          if (!playing && sim === null) setSim(Date.now() / 1000);
          setPlaying(!playing);
        }}>{playing ? '⏸' : '▶'}</button>
        {STEPS.slice(4).map(([n, u]) => <button key={n * u} type="button" className="mini" onClick={() => step(n * u)}>{step_label(n, u)}</button>)}
        <select name="sats_speed" title={st('speed')} value={speed} onChange={(e) => setSpeed(Number(e.target.value))}>
          {SPEEDS.map((s) => <option key={s} value={s}>×{s}</option>)}
        </select>
        <input type="datetime-local" name="sats_at" title={st('dateHint')} value={localInput(picTime)} onChange={(e) => {
          const v = new Date(e.target.value).getTime();
          if (Number.isFinite(v)) {
            setSim(v / 1000);
            setPlaying(false);
          }
        }} />
        <button type="button" title={st('nowHint')} onClick={toLive}>{sim === null ? st('now') : `✕ ${st('reset')}`}</button>
        {reminders.length > 0 && (
          <span className="faint" title={reminders.map((r) => `${r.name} ${new Date(r.aos * 1000).toLocaleDateString(i18n.language)} ${hhmm(r.aos)}`).join('\n')}><Icon name="bell" /> {reminders.length}</span>
        )}
      </div>
      <div className="sats-body">
        <div className="sats-list">
          {list.slice(0, MAX_LIST).map((s) => {
            const up = typeof s.el === 'number' && s.el > 0;
            return (
              <div key={s.norad} className={`row${s.norad === chosen ? ' active' : ''}${up ? ' up' : ''}`} data-norad={s.norad} onClick={() => choose(s.norad)}>
                <div className="line1">
                  <span className="name" title={`NORAD ${s.norad}`}>{s.name}</span>
                  <span className="right">{up ? `${Math.round(s.el)}°` : s.next_pass ? hhmm(s.next_pass.aos) : ''}</span>
                  <button type="button" className="mini ghost" title={st('about')} onClick={(e) => {
                    e.stopPropagation();
                    setCard({ kind: 'sat', sat: s });
                  }}>?</button>
                </div>
                <div className="line2 dim">
                  {up ? `${st('overNow')} · ${Math.round(s.el)}° · ${Math.round(s.az)}°`
                    : s.next_pass ? `${st('nextPass')} ${until_text(s.next_pass.aos, picTime)} · ${Math.round(s.next_pass.max_el)}°`
                    : s.group === 'starlink' ? (typeof s.el === 'number' ? `${Math.round(s.el)}°` : '')
                    : observer ? st('noPass') : ''}
                </div>
              </div>
            );
          })}
          {list.length > MAX_LIST && <div className="row dim">{st('more500')}</div>}
          {list.length === 0 && pic && <div className="offline-line" role="status">{group === 'starlink' ? st('noStarlink') : sats.length === 0 || noAmateurSats ? st('noData') : ''}</div>}
        </div>
        <div className="sats-map">
          <SatMap active={active} look={look} sats={map_sats(list, chosen, settings.sats_map_only === '1')} chosen={chosen} time={picTime}
            observer={observer} track={track} onPick={choose} />
          {sim !== null && (
            <button type="button" className="sats-sim-banner" onClick={toLive}>
              {st('sim')} · {new Date(sim * 1000).toISOString().slice(0, 19).replace('T', ' ')} UTC · ✕ {st('reset')}
            </button>
          )}
        </div>
        <div className="sats-side">
          {!sel ? <div className="hint">{st('pick')}</div> : (
            <>
              <h3>{sel.name} <button type="button" className="mini ghost" title={st('about')} onClick={() => setCard({ kind: 'sat', sat: sel })}>?</button></h3>
              <div className="facts">
                <div>NORAD {sel.norad}</div>
                <div>{st('lat')} / {st('lon')}: {Number(sel.lat).toFixed(2)}° / {Number(sel.lon).toFixed(2)}°</div>
                <div>{st('alt')}: {Math.round(sel.alt_km)} {st('u_km')} · {st('speedKms')}: {Number(sel.speed_kms).toFixed(2)} {st('u_kms')} · {st('footprint')}: {Math.round(sel.footprint_km)} {st('u_km')}</div>
                {typeof sel.az === 'number' && typeof sel.el === 'number' && typeof sel.range_km === 'number' && (
                  <>
                    <div className={upSel ? 'ok' : undefined}>
                      {st('az')} / {st('el')}: {sel.az.toFixed(1)}° / {sel.el.toFixed(1)}°{!upSel && ` · ${st('below')}`}
                    </div>
                    <div>{st('range')}: {Math.round(sel.range_km)} {st('u_km')} · {st('doppler')}: {doppler_ppm_text(sel.range_rate)}</div>
                  </>
                )}
              </div>
              {observer && (
                <>
                  <div className="section-title">{st('passes')}</div>
                  {passes.length === 0 ? <div className="dim">{st('noPass')}</div> : (
                    <table className="passes">
                      <thead><tr><th>{st('aos')}</th><th>{st('max')}</th><th>{st('los')}</th><th>{st('length')}</th><th /></tr></thead>
                      <tbody>
                        {passes.map((p) => {
                          const cls = ['pass', p.aos <= picTime && picTime < p.los ? 'now' : '', coming && p.aos === coming.aos ? 'sel' : ''].filter(Boolean).join(' ');
                          const on = has_reminder(reminders, sel.norad, p.aos);
                          return (
                            <tr key={p.aos} className={cls} title={`${new Date(p.aos * 1000).toLocaleDateString(i18n.language)} · ${utcHhmm(p.aos)}–${utcHhmm(p.los)} UTC`}
                              onClick={() => {
                                setSim(p.aos + 30);
                                setPlaying(false);
                              }}>
                              <td><span className="dim">{day_text(p.aos)}</span> {hhmm(p.aos)} <span className="dim">{Math.round(p.aos_az)}°</span></td>
                              <td>{Math.round(p.max_el)}° <span className="dim">{Math.round(p.max_az)}°</span></td>
                              <td>{hhmm(p.los)} <span className="dim">{Math.round(p.los_az)}°</span></td>
                              <td className="mono">{pass_length(p.aos, p.los)}</td>
                              <td>
                                <button type="button" className={`bell mini ghost${on ? ' on' : ''}`} title={`${st('bell')}: ${day_text(p.aos)} ${hhmm(p.aos)}`}
                                  onClick={(e) => {
                                    e.stopPropagation();
                                    bell(p);
                                  }}><Icon name={on ? 'bell' : 'bellOff'} /></button>
                              </td>
                            </tr>
                          );
                        })}
                      </tbody>
                    </table>
                  )}
                  {coming && (
                    <SkyView path={sky?.key === skyKey ? sky.path : []} now={typeof sel.az === 'number' && typeof sel.el === 'number' ? { az: sel.az, el: sel.el } : null}
                      title={`${coming.aos <= picTime ? st('skyNow') : st('skyNext')} · ${hhmm(coming.aos)}–${hhmm(coming.los)}`} />
                  )}
                  <div className="hint small">{st('passHint')}</div>
                </>
              )}
              <div className="section-title">{st('txs')}</div>
              <Transmitters sat={sel} list={txs.get(sel.norad) ?? []} receivers={receivers} up={upSel} onInfo={(tx) => setCard({ kind: 'tx', sat: sel, tx })} onListen={listen} />
            </>
          )}
        </div>
      </div>
      {card && <InfoCard card={card} meta={meta} txs={txs} onClose={() => setCard(null)} />}
    </div>
  );
}

function Transmitters({ sat, list, receivers, up, onInfo, onListen }: {
  sat: Rec; list: Transmitter[]; receivers: Rec[]; up: boolean; onInfo(t: Transmitter): void; onListen(t: Transmitter): void;
}) {
  if (!list.length) return <div className="dim">{st('noTx')}</div>;
  const rate = typeof sat.range_rate === 'number' ? sat.range_rate : null;
  const edge = (lo: number | null, hi: number | null) => (lo === null ? '' : hi !== null && hi !== lo ? `${mhz(lo)}–${mhz(hi)}` : mhz(lo));
  return (
    <>
      <table className="txs">
        <thead><tr><th>{st('what')}</th><th>{st('down')}</th><th>{st('withDoppler')}</th><th>{st('up')}</th><th>{st('mode')}</th></tr></thead>
        <tbody>
          {sort_transmitters(list).map((tx, i) => (
            <tr key={i}>
              <td>
                {tx.description} <button type="button" className="mini ghost" title={st('aboutTx')} onClick={() => onInfo(tx)}>?</button>
                {tx.downlink_low !== null && receivers_cover(receivers, tx.downlink_low) && (
                  <> <a href="#" className="listen" title={st('listenHint')} onClick={(e) => {
                    e.preventDefault();
                    onListen(tx);
                  }}>▶ {st('listen')}</a></>
                )}
              </td>
              <td className="mono">{edge(tx.downlink_low, tx.downlink_high)}</td>
              <td className={`mono${up ? ' ok' : ''}`}>{rate !== null && tx.downlink_low !== null ? mhz(tx.downlink_low * doppler_factor(rate), 4) : ''}</td>
              <td className="mono">{edge(tx.uplink_low, tx.uplink_high)}</td>
              <td>{tx.mode ?? ''}{tx.uplink_mode && tx.uplink_mode !== tx.mode ? `/${tx.uplink_mode}` : ''}{tx.invert ? ' inv' : ''}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {receivers.length > 0 && <div className="hint small">{st('listenNote')}</div>}
    </>
  );
}

function InfoCard({ card, meta, txs, onClose }: { card: NonNullable<Card>; meta: Map<number, Rec>; txs: Map<number, Transmitter[]>; onClose(): void }) {
  const lang = sat_lang();
  const open = (url: string) => void core_api.openUrl(url).catch(() => {});
  let body: React.ReactNode;
  if (card.kind === 'sat') {
    const d = sat_description(card.sat, meta.get(card.sat.norad), txs.get(card.sat.norad) ?? [], lang);
    body = (
      <>
        <h3>{d.title}</h3>
        {d.facts && <div className="dim">{d.facts}</div>}
        {d.text.split('\n').filter((p) => p.trim()).map((p, i) => <p key={i}>{p}</p>)}
        {d.whatToHear && <div className="dim">{d.whatToHear}</div>}
        {d.website && <a href={d.website} onClick={(e) => {
          e.preventDefault();
          open(d.website!);
        }}>{d.website.replace(/^[a-z]+:\/\//, '')}</a>}
      </>
    );
  } else {
    const { tx, sat } = card;
    const x = tx_explanation(tx, String(sat.name), lang);
    const bits = [tx.description, tx.mode ?? '', tx.baud ? `${tx.baud} bd` : '', tx.uplink_low !== null ? `↑ ${mhz(tx.uplink_low)}` : ''].filter(Boolean);
    body = (
      <>
        <h3>{sat.name} · {mhz(tx.downlink_low)} MHz</h3>
        <div className="dim">{bits.join(' · ')}</div>
        <h4>{st('whatIs')}</h4><p>{x.what}</p>
        <h4>{st('whenHeard')}</h4><p>{x.when}</p>
        {x.how && <><h4>{st('howListen')}</h4><p>{x.how}</p></>}
      </>
    );
  }
  return (
    <div className="sats-info" onClick={onClose}>
      <div className="card" onClick={(e) => e.stopPropagation()}>
        <button type="button" className="mini ghost close" title={st('close')} onClick={onClose}>✕</button>
        {body}
      </div>
    </div>
  );
}
