// The Radio tab: source, status and sound, the tuner cards, the DSP panel,
// the panels of the current mode and the waterfall.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import { t as t_ } from '../i18n';
import { rx_api } from '../api';
import { listen_event } from '../core_bridge';
import { is_offline_error, readable_error } from '../errors';
import { find_country, load_countries } from '../geo/countries';
import { registration } from '../tasks/checkin';
import { IsoFlag } from '../geo/flags';
import { app_store, useApp } from '../store';
import { rig_configured } from '../tables';
import { DspPanel, wire_dsp } from './sound/DspPanel';
import { look_up_geo_position } from './receivers/geo_position';
import { page_player, play_rx_audio, playback_stats_now, set_playback_volume } from './sound/playback';
import { recovery } from './receivers/recovery';
import { build_remote_api, push_source } from './remote';
import { SMeter } from './sound/SMeter';
import { first_run_pending, receiver_list_state, receivers, watch_receivers } from './receivers/list';
import { host_of } from './receivers/entries';
import {
  afc_check, change_step, choose_band, choose_mode, choose_own_kind, clear_failure, effective_passband, follow_rig,
  listen, look_for_dongle, note_failure, note_status, prime_from_settings, set_afc, set_step, set_zoom,
  stop_listening, take_tune_request, tune_steps, tune_to, use_my_device, use_online_band, use_online_sdr,
} from './session/actions';
import { radio_store, useRadio } from './session/store';
import { DecodeArea, PublishBlock, PublishDialogHost, ReceiverList, ReceiverPicker, RecordButtons, StationStrip, TransmitControls } from './slots';
import {
  allowed_modes, band_enabled, band_of, format_dial, is_own_source, mode_places, mode_rows, radio_bands,
  read_dial_entry, step_label, tuning_steps,
} from './session/tuning';
import { start_video_recording, stop_video_recording } from '../recording/recordings';
import { draw_waterfall_line, waterfall, WaterfallView } from './sound/Waterfall';
import './radio.css';
import { Icon } from '../ui/icons';
import { PaneShown, useShownTick } from '../ui/ticks';

type Rec = Record<string, any>;

// --- page-long wiring -------------------------------------------------------

let wired = false;

/** Listeners and watchers that live as long as the page; registered once. */
export function wire_radio(): void {
  if (wired) return;
  wired = true;
  wire_dsp();
  // For the browser tests and the waterfall benchmark: the player, the
  // renderer and the window video (whose save dialog a window test cannot answer).
  const k = (globalThis as any).window?.__kestrelon;
  if (k) k.radio = { player: page_player, waterfall, video: { start: start_video_recording, stop: stop_video_recording } };
  listen_event('rx:wf', (e) => draw_waterfall_line(e.payload)).catch(() => {});
  listen_event('rx:audio', (e) => {
    const p = e.payload;
    if (p && typeof p.pcm === 'string') play_rx_audio(Number(p.rate), p.pcm);
  }).catch(() => {});
  listen_event('rx:error', (e) => {
    const text = typeof e.payload === 'string' ? e.payload : JSON.stringify(e.payload);
    note_failure(text);
    recovery.on_error(text);
  }).catch(() => {});
  app_store.subscribe((s, p) => {
    if (s.settingsLoaded && !radio_store.getState().primed) prime_from_settings(s.settings);
    if (s.rxStatus !== p.rxStatus) {
      const a = s.rxStatus ?? {};
      const b = p.rxStatus ?? {};
      if (['running', 'source', 'rig_connected', 'freq_khz', 'rig_mode'].some((k) => a[k] !== b[k])) follow_rig(s.rxStatus);
      note_status(s.rxStatus);
      recovery.on_status(s.rxStatus, p.rxStatus);
    }
    if (s.signal !== p.signal) afc_check(s.signal);
    if (s.tuneRequest && s.tuneRequest !== p.tuneRequest) {
      const req = s.tuneRequest;
      s.setTuneRequest(null);
      void take_tune_request(req, receivers);
    }
  });
  const s = app_store.getState();
  if (s.settingsLoaded) prime_from_settings(s.settings);
  if (!s.myPos) look_up_geo_position();
}

/** Why a mode button is greyed out at `khz`: where the mode is used instead. */
export function mode_unavailable(mode: string, khz: number): string {
  const p = mode_places[mode];
  const mhz = (k: number) => String(Math.round(k / 10) / 100);
  if (!p) return '';
  let where: string;
  if (p.from_khz !== undefined) where = t_('sdr.modeWhereFrom', { f: mhz(p.from_khz) });
  else if (p.below_khz !== undefined) where = t_('sdr.modeWhereBelow', { f: mhz(p.below_khz) });
  else where = [p.hf ? t_('sdr.modeWhereHf') : '', (p.bands ?? []).join(', ')].filter(Boolean).join(t_('sdr.modeWhereAnd'));
  return t_('sdr.modeNotHere', { mode, f: (khz / 1000).toFixed(3), where });
}

// --- small hooks -------------------------------------------------------------

function useMedia(query: string): boolean {
  const get = () => (typeof window.matchMedia === 'function' ? window.matchMedia(query).matches : false);
  const [on, setOn] = useState(get);
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const mq = window.matchMedia(query);
    const f = () => setOn(mq.matches);
    f();
    mq.addEventListener('change', f);
    return () => mq.removeEventListener('change', f);
  }, [query]);
  return on;
}

const in_field = (el: EventTarget | null) => {
  const tag = (el as HTMLElement | null)?.tagName;
  return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT';
};

/** The tab's keys; answers whether the key was used. */
export function radio_key(e: Pick<KeyboardEvent, 'key' | 'shiftKey'>, openEntry: () => void): boolean {
  const fine = e.shiftKey;
  switch (e.key) {
    case 'ArrowRight': tune_steps(1, fine); return true;
    case 'ArrowLeft': tune_steps(-1, fine); return true;
    case 'ArrowUp': tune_steps(10, fine); return true;
    case 'ArrowDown': tune_steps(-10, fine); return true;
    case 'PageUp': tune_to(radio_store.getState().freq + 100); return true;
    case 'PageDown': tune_to(radio_store.getState().freq - 100); return true;
    case ']': change_step(1); return true;
    case '[': change_step(-1); return true;
    case 'f': case 'F': case 'а': case 'А': openEntry(); return true;
    default: return false;
  }
}

// --- the groups ---------------------------------------------------------------

function StatusGroup({ canTx }: { canTx: boolean }) {
  const { t } = useTranslation();
  const status = useApp((s) => s.rxStatus);
  const detect = useApp((s) => s.detect);
  const signal = useApp((s) => s.signal);
  const now = useShownTick(1000, Date.now);
  const failure = useRadio((s) => s.failure);
  const runningNow = Boolean(status?.running);
  const failed = !runningNow && Boolean(failure);
  const text = runningNow ? (status?.message === 'connecting' ? t('rx.connecting') : t('rx.receiving')) : failed ? t('sdr.stateFailed') : t('rx.idle');
  const net = Number(status?.audio_drops) || 0;
  const ui = playback_stats_now().underruns;
  const tip = runningNow && net + ui > 0 ? `${t('rx.drops', { net, ui })}. ${t('rx.dropsHint')}` : failed ? readable_error(failure) : undefined;
  let det: { text: string; lit: string; tip: string };
  if (now - detect.at < 30_000) {
    det = { text: `DETECT ${detect.mode} ${detect.band}`.trim(), lit: 'on', tip: t('app.detectHeard') };
  } else if (runningNow && signal && now - Number(signal.at) < 4000 && signal.mode && signal.mode !== 'noise') {
    const key = String(signal.mode) === 'nbfm' ? 'fm' : String(signal.mode);
    const label = t(`sig.${key}`, { defaultValue: String(signal.mode) });
    const count = Number(signal.count) || 0;
    det = { text: count > 1 ? `${label} ×${count}` : label, lit: 'probable', tip: t('app.detectOn') };
  } else {
    det = { text: '', lit: 'off', tip: t('app.detectOff') };
  }
  return (
    <div className="rgroup status-group" data-group="status">
      <div className="rgroup-label">{t('sdr.groupState')}</div>
      <span className={`rx-state ${runningNow ? 'on' : failed ? 'failed' : 'off'}`} title={tip}>{text}</span>
      {!canTx && <span className={`detect ${det.lit}`} title={det.tip}>{det.text}</span>}
      <TransmitControls canTx={canTx} />
    </div>
  );
}

/** The transceiver or the SDR, for the two own devices behind "My radio". */
function OwnKind({ source }: { source: string }) {
  const { t } = useTranslation();
  return (
    <select name="own-kind" className="own-kind" value={source === 'sdr:' ? 'sdr' : 'rig'} title={t('sdr.ownKindHint')}
      onChange={(e) => void choose_own_kind(e.target.value === 'sdr' ? 'sdr' : 'rig')}>
      <option value="rig">{t('sdr.ownRig')}</option>
      <option value="sdr">{t('sdr.ownSdr')}</option>
    </select>
  );
}

/** What the tab says under the source row: why listening failed, or where the receivers are. */
function SourceNote({ source }: { source: string }) {
  const { t } = useTranslation();
  const failure = useRadio((s) => s.failure);
  const finding = useRadio((s) => s.finding);
  const noDongle = useRadio((s) => s.sdrPresent === false);
  const sdrHost = useApp((s) => s.settings.sdr_host);
  const registered = useApp((s) => Boolean(s.settings.site_token));
  const regFailure = useStore(registration, (s) => s.failure);
  const [, bump] = useState(0);
  useEffect(() => watch_receivers(() => bump((n) => n + 1)), []);
  let text = '';
  let cls = 'rx-note';
  if (finding) {
    text = t('sdr.rigFinding');
  } else if (failure) {
    // The state keeps the core's words for the log and the recovery; the tab says them in its language.
    text = readable_error(failure);
    cls += ' rx-failure';
  } else if (source === 'air:' && !registered && regFailure) {
    text = regFailure;
    cls += ' rx-failure';
  } else if (source === 'sdr:' && noDongle && !sdrHost) {
    text = t('sdr.noDongle');
    cls += ' rx-failure';
  } else if (!source) {
    const st = receiver_list_state();
    if (st.error) {
      text = is_offline_error(st.error) ? t('errs.rxListNoNet') : t('sdr.rxListOffline', { e: readable_error(st.error) });
      cls += ' rx-failure';
    } else if (first_run_pending() || st.loading) {
      text = t('sdr.rxListLoading');
    }
  }
  return <div className={cls} role="status" title={text || undefined}>{text}</div>;
}

function SourceGroup() {
  const { t } = useTranslation();
  const source = useRadio((s) => s.source);
  const busy = useRadio((s) => s.busy);
  const rxInfo = useRadio((s) => s.rxInfo);
  const status = useApp((s) => s.rxStatus);
  const settings = useApp((s) => s.settings);
  // The note under the row says whether a dongle is there.
  useEffect(() => {
    if (source === 'sdr:' && radio_store.getState().sdrPresent === null) void look_for_dongle();
  }, [source]);
  const runningNow = Boolean(status?.running);
  const connected = runningNow && status?.source === 'rig' && Boolean(status?.rig_connected);
  const lamp = <span className={`lamp ${connected ? 'on' : 'off'}`} />;
  const setup = (
    <button type="button" className="small" onClick={() => app_store.getState().openSettings(true, 'rig')}>{t('sdr.rxSetupShort')}</button>
  );
  const kind = source === 'air:' ? 'air' : is_own_source(source) ? 'mine' : 'online';
  let field;
  if (source === 'sdr:') {
    // Whether a dongle is there is said once, under the row (SourceNote).
    const name = connected && status?.rig_name ? status.rig_name : settings.sdr_host || t('sdr.sdrUsb');
    field = (
      <>
        <OwnKind source={source} />
        <span className="src-field" title={t('sdr.srcSdrHint')}>{lamp}{name}</span>
        {setup}
      </>
    );
  } else if (source === 'air:') {
    const txt = !settings.site_token ? t('sdr.airNeedReg') : connected ? t('sdr.airOn') : t('sdr.airOff');
    field = (
      <>
        <span className="src-field" title={t('sdr.srcAirHint')}>{txt}</span>
        {!settings.site_token && (
          <button type="button" className="small" name="register" onClick={() => app_store.getState().openSetup(true)}>{t('sdr.register')}</button>
        )}
      </>
    );
  } else if (source === 'rig:') {
    const name = settings.rig_name || status?.rig_name || (rig_configured(settings) ? settings.rig_port || settings.rig_host || 'rigctld' : t('sdr.rigAutoAtStart'));
    field = (
      <>
        <OwnKind source={source} />
        <span className="src-field" title={runningNow && !connected ? t('sdr.rigOff') : undefined}>{lamp}{name}</span>
        {setup}
      </>
    );
  } else {
    field = <AddressField source={source} rxInfo={rxInfo} disabled={runningNow} />;
  }
  const listenOff = busy || !source || (source === 'air:' && !settings.site_token);
  return (
    <div className="rgroup source-group" data-group="source" data-kind={kind}>
      <div className="rgroup-label" title={t('sdr.srcSegHint')}>{t('sdr.groupRx')}</div>
      <div className="src-buttons">
        <button type="button" disabled={busy} className={kind === 'online' ? 'active' : ''} onClick={() => void use_online_sdr()}>{t('sdr.srcOnline')}</button>
        <button type="button" disabled={busy} className={kind === 'mine' ? 'active' : ''} onClick={() => void use_my_device()}>{t('sdr.srcRig')}</button>
        <button type="button" disabled={busy} className={kind === 'air' ? 'active' : ''} onClick={() => void use_online_band()}>{t('sdr.srcAir')}</button>
      </div>
      <div className="src-row">
        {field}
        {runningNow ? (
          <button type="button" className="stop-btn" disabled={busy} onClick={() => void stop_listening()}>{t('rx.stop')}</button>
        ) : (
          <button
            type="button"
            className="primary listen-btn"
            disabled={listenOff}
            onClick={() => {
              // A click is where the browser lets the page's audio start.
              page_player.unlock();
              void listen();
            }}
          >
            {t('rx.start')}
          </button>
        )}
      </div>
      <SourceNote source={source} />
    </div>
  );
}

const ADDRESS_DEBOUNCE_MS = 600;

/** Name, place and country of a typed KiwiSDR address, for the field's flag. */
async function look_up_typed(source: string): Promise<void> {
  const host = host_of(source);
  let info = { host, iso: '', name: '', loc: '' };
  try {
    const [reply, countries] = await Promise.all([rx_api.info(host), load_countries().catch(() => null)]);
    const gps = Array.isArray(reply?.gps) ? reply.gps : null;
    const c = gps && countries ? find_country(countries, Number(gps[1]), Number(gps[0])) : null;
    info = { host, iso: String(c?.properties?.iso ?? ''), name: String(reply?.name ?? ''), loc: String(reply?.loc ?? '') };
  } catch {
    // The host alone.
  }
  if (radio_store.getState().source === source) radio_store.setState({ rxInfo: info });
}

/**
 * A source text typed into the field. Only typing looks the address up: a
 * receiver picked from the list comes with its own info. Hosts compare with
 * their ports, as the list's entries do.
 */
export function type_source(text: string, timer: { id: ReturnType<typeof setTimeout> | null }): void {
  if (timer.id) clearTimeout(timer.id);
  timer.id = null;
  clear_failure();
  radio_store.setState({ source: text });
  if (!text.trim()) {
    radio_store.setState({ rxInfo: null });
    return;
  }
  if (text.includes('://')) return;
  const host = host_of(text);
  if (!host || host === radio_store.getState().rxInfo?.host) return;
  // The info of another receiver no longer stands for this one.
  radio_store.setState({ rxInfo: null });
  timer.id = setTimeout(() => {
    timer.id = null;
    void look_up_typed(text);
  }, ADDRESS_DEBOUNCE_MS);
}

function AddressField({ source, rxInfo, disabled }: { source: string; rxInfo: Rec | null; disabled: boolean }) {
  const { t } = useTranslation();
  const timer = useRef<{ id: ReturnType<typeof setTimeout> | null }>({ id: null });
  useEffect(() => () => {
    if (timer.current.id) clearTimeout(timer.current.id);
  }, []);
  const flag = rxInfo?.iso && rxInfo.host === host_of(source) ? rxInfo.iso : '';
  return (
    <>
      <span className="address">
        {flag && <IsoFlag code={flag} title={rxInfo?.name} />}
        <input
          name="rx-address"
          value={source}
          placeholder="kiwisdr.host.example:8073"
          disabled={disabled}
          spellCheck={false}
          onChange={(e) => type_source(e.target.value, timer.current)}
        />
      </span>
      <button type="button" className="small rx-source" onClick={() => radio_store.setState({ listOpen: !radio_store.getState().listOpen })}>{t('sdr.pick')}</button>
      <ReceiverPicker disabled={disabled} />
    </>
  );
}

function SoundGroup() {
  const { t } = useTranslation();
  const volume = useRadio((s) => s.volume);
  const muted = useRadio((s) => s.muted);
  const level = useApp((s) => s.rxStatus?.smeter_db);
  const has = level !== undefined && level !== null && Number.isFinite(Number(level));
  const setVolume = (v: number) => {
    radio_store.setState({ volume: v });
    set_playback_volume(muted ? 0 : v);
    app_store.getState().saveSettings({ rx_volume: String(v) }).catch(() => {});
  };
  const toggleMute = () => {
    const m = !muted;
    radio_store.setState({ muted: m });
    set_playback_volume(m ? 0 : volume);
  };
  return (
    <div className="rgroup sound-group" data-group="sound">
      <div className="rgroup-label">{t('sdr.groupSound')}</div>
      <button type="button" className={`mute-btn${muted ? ' muted' : ''}`} title={t('sdr.mute')} aria-pressed={muted} onClick={toggleMute}>
        <Icon name={muted ? 'muted' : 'sound'} />
      </button>
      <input type="range" name="rx-volume" min={0} max={1} step={0.02} value={volume} onChange={(e) => setVolume(Number(e.target.value))} />
      <span className="level" title={t('sdr.levelHint')}>
        <span className="level-bar" style={{ width: `${has ? Math.min(100, Math.max(0, Number(level) + 127)) : 0}%` }} />
        <span className="level-text">{has ? `${Math.round(Number(level))} ${t('units.dbm')}` : ''}</span>
      </span>
    </div>
  );
}

function Knob() {
  const { t } = useTranslation();
  const [angle, setAngle] = useState(0);
  const drag = useRef<{ last: number; acc: number } | null>(null);
  const ref = useRef<HTMLDivElement>(null);
  const centre_angle = (e: { clientX: number; clientY: number }) => {
    const r = ref.current!.getBoundingClientRect();
    return (Math.atan2(e.clientX - (r.left + r.width / 2), -(e.clientY - (r.top + r.height / 2))) * 180) / Math.PI;
  };
  useEffect(() => {
    const el = ref.current;
    if (!el) return;
    const wheel = (e: WheelEvent) => {
      e.preventDefault();
      const dir = e.deltaY < 0 ? 1 : -1;
      tune_steps(dir, e.shiftKey);
      setAngle((a) => a + 12 * dir);
    };
    el.addEventListener('wheel', wheel, { passive: false });
    return () => el.removeEventListener('wheel', wheel);
  }, []);
  return (
    <div
      ref={ref}
      className="knob"
      title={t('sdr.knobHint')}
      style={{ transform: `rotate(${angle}deg)` }}
      onPointerDown={(e) => {
        (e.target as Element).setPointerCapture?.(e.pointerId);
        drag.current = { last: centre_angle(e), acc: 0 };
      }}
      onPointerMove={(e) => {
        const d = drag.current;
        if (!d) return;
        const a = centre_angle(e);
        let delta = a - d.last;
        while (delta > 180) delta -= 360;
        while (delta < -180) delta += 360;
        d.last = a;
        d.acc += delta;
        setAngle((x) => x + delta);
        while (Math.abs(d.acc) >= 12) {
          const dir = d.acc > 0 ? 1 : -1;
          tune_steps(dir);
          d.acc -= 12 * dir;
        }
      }}
      onPointerUp={() => {
        drag.current = null;
      }}
    />
  );
}

function FrequencyCard({ entry, setEntry }: { entry: string | null; setEntry: (v: string | null) => void }) {
  const { t } = useTranslation();
  const freq = useRadio((s) => s.freq);
  const commit = (text: string) => {
    const f = read_dial_entry(text);
    setEntry(null);
    if (f !== null) tune_to(f);
  };
  const cardRef = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const el = cardRef.current;
    if (!el) return;
    const wheel = (e: WheelEvent) => {
      if ((e.target as Element).closest('.knob')) return;
      e.preventDefault();
      if (e.shiftKey) set_zoom(radio_store.getState().zoom + (e.deltaY < 0 ? 1 : -1));
      else tune_steps(e.deltaY < 0 ? 1 : -1);
    };
    el.addEventListener('wheel', wheel, { passive: false });
    return () => el.removeEventListener('wheel', wheel);
  }, []);
  return (
    <div className="rcard freq-card" ref={cardRef}>
      <div className="rcard-label">{t('sdr.cardFreq')}</div>
      {entry === null ? (
        <button type="button" className="dial" title={t('sdr.editHint')} onClick={() => setEntry(format_dial(freq).replace(/\s/g, ''))}>
          {format_dial(freq)}
        </button>
      ) : (
        <input
          className="dial-entry"
          name="dial-entry"
          autoFocus
          value={entry}
          onChange={(e) => setEntry(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') commit(e.currentTarget.value);
            else if (e.key === 'Escape') setEntry(null);
          }}
          onBlur={() => setEntry(null)}
        />
      )}
      <Knob />
      <div className="step-buttons">
        {[-100, -10, -1, 1, 10, 100].map((n) => (
          <button key={n} type="button" className="small" data-steps={n} onClick={() => tune_steps(n)}>{n > 0 ? `+${n}` : n}</button>
        ))}
      </div>
    </div>
  );
}

function ModeCard() {
  const { t } = useTranslation();
  const mode = useRadio((s) => s.mode);
  const freq = useRadio((s) => s.freq);
  const allowed = allowed_modes(freq);
  return (
    <div className="rcard mode-card">
      <div className="rcard-label">{t('sdr.cardMode')}</div>
      {mode_rows.map((row, i) => (
        <div className="mode-row" key={i}>
          {row.map((m) => (
            <button key={m} type="button" data-mode={m} className={m === mode ? 'active' : ''} disabled={m !== mode && !allowed.has(m)}
              title={m !== mode && !allowed.has(m) ? mode_unavailable(m, freq) : undefined} onClick={() => choose_mode(m)}>
              {m}
            </button>
          ))}
        </div>
      ))}
    </div>
  );
}

function StepCard() {
  const { t } = useTranslation();
  const step = useRadio((s) => s.step);
  const afc = useRadio((s) => s.afc);
  const zoom = useRadio((s) => s.zoom);
  return (
    <div className="rcard step-card">
      <div className="rcard-label">{t('sdr.cardStep')}</div>
      <div className="step-row">
        {tuning_steps.map((s) => (
          <button key={s} type="button" className={s === step ? 'active' : ''} onClick={() => set_step(s)}>{step_label(s)}</button>
        ))}
      </div>
      <label className="afc" title={t('sdr.afcHint')}>
        <input type="checkbox" checked={afc} onChange={(e) => set_afc(e.target.checked)} /> {t('sdr.afc')}
      </label>
      <span className="zoom" title={t('sdr.wheelHint')}>{t('sdr.zoom')} {zoom}</span>
    </div>
  );
}

function BandCard() {
  const { t } = useTranslation();
  const freq = useRadio((s) => s.freq);
  const bands = useRadio((s) => s.rxBands);
  const status = useApp((s) => s.rxStatus);
  const current = band_of(freq);
  return (
    <div className="rcard band-card">
      <div className="rcard-label">{t('sdr.cardBand')}</div>
      <div className="band-grid">
        {radio_bands.map(([b]) => {
          const off = b !== current && !band_enabled(b, status, bands);
          return (
            <button key={b} type="button" data-band={b} className={b === current ? 'active' : ''} disabled={off}
              title={off ? t('sdr.bandNotHere', { band: b }) : undefined} onClick={() => choose_band(b)}>
              {b}
            </button>
          );
        })}
      </div>
    </div>
  );
}

/** The narrow window's one card: selects for mode, band and step, step buttons and the zoom. */
function CompactCard() {
  const { t } = useTranslation();
  const mode = useRadio((s) => s.mode);
  const freq = useRadio((s) => s.freq);
  const step = useRadio((s) => s.step);
  const zoom = useRadio((s) => s.zoom);
  const bands = useRadio((s) => s.rxBands);
  const status = useApp((s) => s.rxStatus);
  const allowed = allowed_modes(freq);
  const current = band_of(freq) ?? '';
  return (
    <div className="rcard compact-card">
      <select name="mode" value={mode} onChange={(e) => choose_mode(e.target.value)} title={t('sdr.cardMode')}>
        {mode_rows.flat().map((m) => (
          <option key={m} value={m} disabled={m !== mode && !allowed.has(m)} title={m !== mode && !allowed.has(m) ? mode_unavailable(m, freq) : undefined}>{m}</option>
        ))}
      </select>
      <select name="band" value={current} onChange={(e) => choose_band(e.target.value)} title={t('sdr.cardBand')}>
        {!current && <option value="" />}
        {radio_bands.map(([b]) => {
          const off = b !== current && !band_enabled(b, status, bands);
          return <option key={b} value={b} disabled={off} title={off ? t('sdr.bandNotHere', { band: b }) : undefined}>{b}</option>;
        })}
      </select>
      <select name="step" value={String(step)} onChange={(e) => set_step(Number(e.target.value))} title={t('sdr.cardStep')}>
        {tuning_steps.map((s) => <option key={s} value={String(s)}>{step_label(s)}</option>)}
      </select>
      <span className="zoom">{t('sdr.zoom')} {zoom}</span>
    </div>
  );
}

export function RadioTab({ active, compact }: { active: boolean; compact: boolean }) {
  const { t } = useTranslation();
  const mode = useRadio((s) => s.mode);
  const freq = useRadio((s) => s.freq);
  const source = useRadio((s) => s.source);
  const rxInfo = useRadio((s) => s.rxInfo);
  const listOpen = useRadio((s) => s.listOpen);
  // The passband shown in the DSP panel follows these.
  useRadio((s) => s.override);
  useRadio((s) => s.sam);
  const status = useApp((s) => s.rxStatus);
  const phoneOn = useApp((s) => s.phoneOn);
  const rigName = useApp((s) => s.settings.rig_name);
  const narrow = useMedia('(max-width: 1420px)');
  const short = useMedia('(max-height: 640px)');
  const [more, setMore] = useState(false);
  const [entry, setEntry] = useState<string | null>(null);
  const [canvases, setCanvases] = useState<{ spec: HTMLCanvasElement | null; wf: HTMLCanvasElement | null }>({ spec: null, wf: null });
  const onCanvases = useCallback((spec: HTMLCanvasElement | null, wf: HTMLCanvasElement | null) => setCanvases({ spec, wf }), []);

  useEffect(() => wire_radio(), []);

  // The phone link drives the receiver through this object.
  useEffect(() => {
    app_store.getState().setRemoteApi(build_remote_api());
  });
  useEffect(() => () => app_store.getState().setRemoteApi(null), []);

  useEffect(() => {
    if (phoneOn) push_source();
  }, [phoneOn, source, rxInfo, status?.rig_name, rigName]);

  useEffect(() => {
    if (!active) return;
    const key = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.metaKey || e.altKey || in_field(e.target)) return;
      if (radio_key(e, () => setEntry(format_dial(radio_store.getState().freq).replace(/\s/g, '')))) e.preventDefault();
    };
    window.addEventListener('keydown', key);
    return () => window.removeEventListener('keydown', key);
  }, [active]);

  const runningNow = Boolean(status?.running);
  const canTx = runningNow && status?.source === 'rig' && Boolean(status?.rig_connected) && !status?.rig_receiver;
  const canTxDigital = canTx && ['FT8', 'FT4', 'MSK144'].includes(mode);
  const hideExtras = compact || short;
  const pb = effective_passband();
  const extras = (
    <>
      <div className="dsp-row">
        <DspPanel mode={mode} lo={pb.lo} hi={pb.hi} running={runningNow} />
        <RecordButtons running={runningNow} waterfall={() => canvases.wf} />
      </div>
      {source !== 'air:' && (
        <div className="station-row">
          <StationStrip />
          <PublishBlock spectrum={canvases.spec} waterfall={canvases.wf} freq={freq} mode={mode} source={source} rxInfo={rxInfo} listen={listen} stop={stop_listening} />
        </div>
      )}
    </>
  );
  return (
    // Timers of the panels run only while the tab is shown.
    <PaneShown.Provider value={active}>
      <div className={`sdr${compact ? ' compact' : ''}`} hidden={!active}>
        <div className="radio">
          <div className="radio-top">
            <SourceGroup />
            <StatusGroup canTx={canTx} />
            <SoundGroup />
          </div>
          {listOpen && <ReceiverList />}
          <div className="radio-tuner">
            <FrequencyCard entry={entry} setEntry={setEntry} />
            {narrow ? <CompactCard /> : (<><ModeCard /><StepCard /><BandCard /></>)}
            <div className="rcard meter-card">
              <div className="rcard-label">{t('sdr.cardMeter')}</div>
              <SMeter dbm={status?.smeter_db ?? null} active={runningNow} width={200} />
            </div>
          </div>
          {hideExtras ? (
            <>
              <button type="button" className="more-toggle" title={t('sdr.moreHint')} aria-expanded={more} onClick={() => setMore(!more)}>{t('sdr.more')}</button>
              {more && extras}
            </>
          ) : extras}
          <DecodeArea mode={mode} canTx={canTx} canTxDigital={canTxDigital} />
          <WaterfallView onCanvases={onCanvases} />
        </div>
        <PublishDialogHost />
      </div>
    </PaneShown.Provider>
  );
}
