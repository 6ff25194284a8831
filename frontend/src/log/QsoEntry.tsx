// The sidebar of the log screen: the QSO entry form and what is known of its call.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { core_api, type Qso } from '../api';
import { EntityFlag } from '../geo/flags';
import { entity_flag_code, entity_name } from '../geo/flag_codes';
import { gc_bearing_deg, gc_distance_km, locator_center } from '../geo/locator';
import { region_name, region_of_call } from '../geo/regions';
import { i18n, km_text } from '../i18n';
import { open_link_on_click } from '../links';
import { app_store, useApp } from '../store';
import { band_for_mhz, band_list, default_rst, is_valid_call, log_mode_for, radio_log_modes, sort_bands, utc_date8, utc_time6, type QsoForm } from '../tables';
import { count_usage } from '../usage';
import {
  CallTimers, change_band, change_freq, change_mode, drop_self_filled, fill_from_previous, first_form, fmt_date, fmt_time,
  form_from_qso, form_problems, Latest, merge_lookup, next_form, norm_call, qso_from_form, shown_mode, snr_report, still_filled,
  worked_modes, type FormProblem, type MapTarget, type SelfFilled,
} from './rules';

export const FOCUS_CALL_EVENT = 'quorin:focus-call';
const COLLAPSE_MS = 40_000;
const PROBLEM_TEXT: Record<FormProblem, string> = {
  badFreq: 'entry.badFreq', badGrid: 'entry.badGrid', badDate: 'log.badDate', badTime: 'log.badTime',
};

function target_for(call: string, cty: Record<string, any>): MapTarget {
  const region = region_of_call(call, String(cty.primary_prefix ?? ''));
  return {
    call,
    lat: Number(region?.lat ?? cty.lat),
    lon: Number(region?.lon ?? cty.lon),
    region: region ? region_name(region, i18n.language) : null,
    country: String(cty.entity ?? ''),
  };
}

export function QsoEntry() {
  const { t } = useTranslation();
  const settings = useApp((s) => s.settings);
  const editing = useApp((s) => s.editing);
  const rxStatus = useApp((s) => s.rxStatus);
  const fillCall = useApp((s) => s.fillCall);
  const [form, setForm] = useState<QsoForm>(() => first_form(app_store.getState().settings));
  const [busy, setBusy] = useState(false);
  const [source, setSource] = useState<string | null>(null);
  // Shown after a refused save, until the fields read again.
  const [problems, setProblems] = useState<FormProblem[]>([]);
  const formRef = useRef(form);
  formRef.current = form;
  const frozen = useRef(false);
  const lastSent = useRef('');
  const filled = useRef<SelfFilled>({});
  const callRef = useRef<HTMLInputElement>(null);
  const infoTicket = useRef(new Latest());
  const engaged = useRef(false);
  const lastSeen = useApp((s) => s.wsjtx.lastSeen);
  const tab = useApp((s) => s.tab);
  const [, setTick] = useState(0);

  const update = useCallback((f: QsoForm) => {
    formRef.current = f;
    setForm(f);
  }, []);

  const fetchInfo = useCallback(async (raw: string) => {
    const call = norm_call(raw);
    const s = app_store.getState();
    const ticket = infoTicket.current.take();
    if (call.length < 2) {
      s.setCallInfo(null);
      s.setDx(null);
      return;
    }
    try {
      const info = await core_api.callInfo(call, s.settings.my_grid);
      if (!infoTicket.current.fresh(ticket) || norm_call(formRef.current.call) !== call) return;
      s.setCallInfo(info);
      // A station worked before brings its name and QTH from the log.
      if (!app_store.getState().editing) {
        const merged = fill_from_previous(formRef.current, info?.previous);
        if (merged.form !== formRef.current) {
          filled.current = { ...filled.current, ...merged.filled };
          update(merged.form);
        }
      }
      const cty = info?.cty;
      if (!cty) return s.setDx(null);
      const f = formRef.current;
      // A locator already in the form places the station better than its country.
      const square = f.grid.length >= 4 ? locator_center(f.grid) : null;
      const tgt = target_for(call, cty);
      s.setDx(square ? { ...tgt, lat: square[0], lon: square[1], grid: f.grid.toUpperCase() } : tgt);
      const spot = s.spots[call];
      if (spot?.grid && locator_center(spot.grid) && !f.grid && norm_call(f.call) === call) {
        const grid = String(spot.grid).toUpperCase();
        filled.current = { ...filled.current, grid };
        update({ ...f, grid });
      }
    } catch (err) {
      console.error('call_info', err);
    }
  }, [update]);

  const lookup = useCallback(async (raw: string) => {
    const call = norm_call(raw);
    const s = app_store.getState();
    if (!is_valid_call(call) || call === lastSent.current) return;
    if (!s.settings.qrz_user && !s.settings.hamqth_user) return;
    lastSent.current = call;
    setBusy(true);
    try {
      const answer = await core_api.onlineLookup(call);
      // The user typed another call meanwhile: this answer is not for the form.
      if (norm_call(formRef.current.call) !== call || !answer) return;
      const merged = merge_lookup(formRef.current, answer);
      filled.current = { ...still_filled(merged.form, filled.current), ...merged.filled };
      update(merged.form);
      setSource(answer.source ? String(answer.source) : null);
      app_store.getState().setLookup(answer);
      await better_position(call, answer);
    } catch (err) {
      setSource(null);
      if (!/not found/i.test(String(err))) app_store.getState().showToast(String(err));
    } finally {
      setBusy(false);
    }
  }, [update]);

  const timers = useRef<CallTimers | null>(null);
  timers.current ??= new CallTimers({ info: (c) => void fetchInfo(c), lookup: (c) => void lookup(c) });
  useEffect(() => () => timers.current?.cancel(), []);

  const typeCall = useCallback((value: string) => {
    const call = value.toUpperCase();
    let f = drop_self_filled(formRef.current, filled.current);
    filled.current = {};
    if (!call) {
      lastSent.current = '';
      frozen.current = false;
    }
    if (call && !frozen.current) {
      frozen.current = true;
      const now = new Date();
      f = { ...f, date: utc_date8(now), time: utc_time6(now) };
    }
    update({ ...f, call });
    setSource(null);
    app_store.getState().setLookup(null);
    timers.current!.typed(call);
  }, [update]);

  // The clock runs while nothing is typed. The form shows minutes and takes
  // the time afresh when a call is typed, so it re-renders only when the shown
  // minute or the folding changes: every render rewrites each input's name.
  const foldedAt = useRef(false);
  useEffect(() => {
    const id = setInterval(() => {
      const f = formRef.current;
      const seen = app_store.getState().wsjtx.lastSeen;
      const folded = seen > 0 && Date.now() - seen < COLLAPSE_MS;
      if (folded !== foldedAt.current) {
        foldedAt.current = folded;
        setTick((n) => n + 1);
      }
      if (frozen.current || app_store.getState().editing || f.call) return;
      const now = new Date();
      const date = utc_date8(now);
      const time = utc_time6(now);
      if (date !== f.date || time.slice(0, 4) !== f.time.slice(0, 4)) update({ ...f, date, time });
    }, 1000);
    return () => clearInterval(id);
  }, [update]);

  // An edited contact fills the form; the new contact being prepared waits
  // for the edit to end.
  const beforeEdit = useRef<QsoForm | null>(null);
  useEffect(() => {
    if (!editing) return;
    beforeEdit.current ??= formRef.current;
    engaged.current = true;
    const f = form_from_qso(editing);
    update(f);
    filled.current = {};
    setSource(null);
    app_store.getState().setLookup(null);
    lastSent.current = '';
    timers.current!.cancel();
    void fetchInfo(f.call);
    void lookup(f.call);
  }, [editing, fetchInfo, lookup, update]);

  // The receiver sets band, frequency and mode while it runs.
  const rxKhz = rxStatus?.running ? Number(rxStatus.freq_khz) : NaN;
  const rxMode = settings.rx_mode;
  useEffect(() => {
    if (!Number.isFinite(rxKhz) || editing) return;
    const mhz = Math.round(rxKhz) / 1000;
    const f = formRef.current;
    let next: QsoForm = { ...f, freq: String(mhz), band: band_for_mhz(mhz) ?? f.band };
    if (rxMode) next = change_mode(next, log_mode_for(rxMode));
    update(next);
  }, [rxKhz, rxMode, editing, update]);

  // Remembered band and mode take over an empty form.
  const lastBand = settings.last_band;
  const lastMode = settings.last_mode;
  const firstRun = useRef(true);
  useEffect(() => {
    if (firstRun.current) {
      firstRun.current = false;
      return;
    }
    const f = formRef.current;
    if (f.call) return;
    update(first_form({ last_band: lastBand || f.band, last_mode: lastMode ?? '' }));
  }, [lastBand, lastMode, update]);

  // Fill requests from the roster, heard list, decodes and the map.
  useEffect(() => {
    if (!fillCall) return;
    const s = app_store.getState();
    const extra = s.fillExtra;
    const quiet = s.fillQuiet;
    s.setFillCall(null);
    const field = callRef.current;
    const cur = norm_call(formRef.current.call);
    if (quiet && field && document.activeElement === field && cur && cur !== norm_call(fillCall)) return;
    engaged.current = true;
    setTick((n) => n + 1);
    typeCall(fillCall);
    let f = formRef.current;
    if (extra) {
      if (extra.mode) f = { ...f, mode: String(extra.mode), rst_sent: default_rst(String(extra.mode)), rst_rcvd: default_rst(String(extra.mode)) };
      const fm = Number(extra.freqMhz);
      if (extra.freqMhz !== undefined && Number.isFinite(fm)) {
        f = { ...f, freq: String(Math.round(fm * 1000) / 1000), band: band_for_mhz(fm) ?? (extra.band ? String(extra.band) : f.band) };
      } else if (extra.band) f = change_band(f, String(extra.band));
      const snr = Number(extra.snr);
      if (extra.snr !== undefined && extra.snr !== null && Number.isFinite(snr)) f = { ...f, rst_rcvd: snr_report(snr) };
      if (extra.grid) {
        const grid = String(extra.grid).toUpperCase();
        f = { ...f, grid };
        filled.current = { ...filled.current, grid };
      }
      update(f);
    }
    if (!quiet) field?.focus();
  }, [fillCall, typeCall, update]);

  // A valid locator moves the map target to its square, keeping the country.
  useEffect(() => {
    const call = norm_call(form.call);
    const c = form.grid.length >= 4 ? locator_center(form.grid) : null;
    if (!call || !c) return;
    const dx = app_store.getState().dx;
    app_store.getState().setDx({ call, lat: c[0], lon: c[1], grid: form.grid.toUpperCase(), region: dx?.region ?? null, country: dx?.country ?? null });
  }, [form.grid, form.call]);

  const clear = useCallback(() => {
    // After an edit the form is the one from before it, not the old contact's
    // band and mode.
    update(next_form(beforeEdit.current ?? formRef.current));
    beforeEdit.current = null;
    setProblems([]);
    frozen.current = false;
    filled.current = {};
    timers.current!.cancel();
    infoTicket.current.take();
    const s = app_store.getState();
    s.setEditing(null);
    s.setCallInfo(null);
    s.setLookup(null);
    s.setDx(null);
    setSource(null);
    lastSent.current = '';
    callRef.current?.focus();
  }, [update]);

  // The edited contact was deleted elsewhere: drop the edit and the form with
  // it, so that a save cannot bring the contact back.
  const prevEditing = useRef<Qso | null>(null);
  useEffect(() => {
    if (prevEditing.current && !editing && app_store.getState().editGone) {
      app_store.getState().setEditGone(false);
      clear();
    }
    prevEditing.current = editing;
  }, [editing, clear]);

  const save = useCallback(async () => {
    const s = app_store.getState();
    const bad = form_problems(formRef.current, s.editing);
    setProblems(bad);
    if (bad.length) return;
    const qso = qso_from_form(formRef.current, s.settings, s.editing, s.dx as MapTarget | null);
    if (!qso) return;
    const edit = Boolean(s.editing && s.editing.id !== null && s.editing.id !== undefined);
    try {
      if (edit) await core_api.updateQso(qso);
      else {
        await core_api.addQso({ ...qso, id: null });
        count_usage('qsos');
      }
    } catch (err) {
      s.showToast(String(err));
      return;
    }
    // An old contact's band and mode are not where the station is now.
    if (!edit) core_api.saveSettings({ last_band: qso.band ?? '', last_mode: qso.mode ?? '' }).catch(() => {});
    void s.reload().catch(() => {});
    clear();
  }, [clear]);

  useEffect(() => {
    const focus = () => callRef.current?.focus();
    window.addEventListener(FOCUS_CALL_EVENT, focus);
    // Escape clears the form wherever the focus is; nothing else sees it.
    const esc = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      // An open dialog or list owns Escape: it closes that, not the form.
      if (document.querySelector('.modal-backdrop, [role="dialog"]')) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      clear();
    };
    window.addEventListener('keydown', esc, true);
    return () => {
      window.removeEventListener(FOCUS_CALL_EVENT, focus);
      window.removeEventListener('keydown', esc, true);
    };
  }, [clear]);

  const collapsed = !engaged.current && !editing && lastSeen > 0 && Date.now() - lastSeen < COLLAPSE_MS;
  const expand = useCallback(() => {
    engaged.current = true;
    setTick((n) => n + 1);
    setTimeout(() => callRef.current?.focus(), 0);
  }, []);

  // While folded, a letter or digit typed outside any field opens the form.
  useEffect(() => {
    if (!collapsed || tab !== 'log') return;
    const key = (e: KeyboardEvent) => {
      if (e.ctrlKey || e.altKey || e.metaKey || !/^[a-z0-9]$/i.test(e.key)) return;
      const el = document.activeElement as HTMLElement | null;
      if (el && /^(INPUT|TEXTAREA|SELECT)$/.test(el.tagName)) return;
      e.preventDefault();
      e.stopImmediatePropagation();
      expand();
    };
    window.addEventListener('keydown', key, true);
    return () => window.removeEventListener('keydown', key, true);
  }, [collapsed, tab, expand]);

  const set = (k: keyof QsoForm) => (e: React.ChangeEvent<HTMLInputElement | HTMLSelectElement | HTMLTextAreaElement>) =>
    update({ ...formRef.current, [k]: e.target.value });
  // A refused field stays marked until it reads.
  const shown = problems.filter((p) => form_problems(form, editing).includes(p));
  const inEdit = Boolean(editing);

  if (collapsed)
    return (
      <section className="entry collapsed" onClick={expand}>
        <div className="section-title">{t('entry.collapsed')} ▾</div>
      </section>
    );
  return (
    <section className="entry">
      <form
        onSubmit={(e) => {
          e.preventDefault();
          void save();
        }}
      >
        <div className="section-title">
          {inEdit ? t('entry.editing') : t('entry.title')}{' '}
          <span className="mono faint entry-when">{fmt_date(form.date)} {fmt_time(form.time)}</span>
        </div>
        <label className="field">
          <span className="label">
            {t('entry.call')} <span className="faint">{busy ? t('entry.lookingUp') : source ? `${source} ✓` : ''}</span>
          </span>
          <input
            ref={callRef}
            name="call"
            className="mono call-input"
            autoComplete="off"
            spellCheck={false}
            value={form.call}
            onChange={(e) => typeCall(e.target.value)}
          />
        </label>
        <div className="row c3">
          <label className="field">
            <span className="label">{t('entry.band')}</span>
            <select name="band" value={form.band} onChange={(e) => update(change_band(formRef.current, e.target.value))}>
              {!(band_list as readonly string[]).includes(form.band) && <option value={form.band}>{form.band}</option>}
              {band_list.map((b) => <option key={b} value={b}>{b}</option>)}
            </select>
          </label>
          <label className="field">
            <span className="label">{t('entry.freq')}</span>
            <input name="freq" className={shown.includes('badFreq') ? 'mono invalid' : 'mono'} inputMode="decimal" aria-invalid={shown.includes('badFreq')} value={form.freq} onChange={(e) => update(change_freq(formRef.current, e.target.value))} />
          </label>
          <label className="field">
            <span className="label">{t('entry.mode')}</span>
            <select name="mode" value={form.mode} onChange={(e) => update(change_mode(formRef.current, e.target.value))}>
              {!(radio_log_modes as readonly string[]).includes(form.mode) && <option value={form.mode}>{form.mode}</option>}
              {radio_log_modes.map((m) => <option key={m} value={m}>{m}</option>)}
            </select>
          </label>
        </div>
        <div className="row c3">
          <label className="field">
            <span className="label">{t('entry.rstSent')}</span>
            <input name="rst_sent" className="mono" value={form.rst_sent} onChange={set('rst_sent')} />
          </label>
          <label className="field">
            <span className="label">{t('entry.rstRcvd')}</span>
            <input name="rst_rcvd" className="mono" value={form.rst_rcvd} onChange={set('rst_rcvd')} />
          </label>
          <label className="field">
            <span className="label">{t('entry.grid')}</span>
            <input name="grid" className={shown.includes('badGrid') ? 'mono invalid' : 'mono'} aria-invalid={shown.includes('badGrid')} maxLength={8} value={form.grid} onChange={set('grid')} />
          </label>
        </div>
        <div className="row c2">
          <label className="field">
            <span className="label">{t('entry.name')}</span>
            <input name="name" value={form.name} onChange={set('name')} />
          </label>
          <label className="field">
            <span className="label">{t('entry.qth')}</span>
            <input name="qth" value={form.qth} onChange={set('qth')} />
          </label>
        </div>
        {inEdit && (
          <div className="row c2">
            <label className="field">
              <span className="label">{t('entry.date')}</span>
              <input name="date" className={shown.includes('badDate') ? 'mono invalid' : 'mono'} aria-invalid={shown.includes('badDate')} maxLength={8} value={form.date} onChange={set('date')} />
            </label>
            <label className="field">
              <span className="label">{t('entry.time')}</span>
              <input name="time" className={shown.includes('badTime') ? 'mono invalid' : 'mono'} aria-invalid={shown.includes('badTime')} maxLength={6} value={form.time} onChange={set('time')} />
            </label>
          </div>
        )}
        <label className="field">
          <span className="label">{t('entry.comment')}</span>
          {/* A comment of several lines (NOTES of another log) keeps its lines. */}
          {form.comment.includes('\n')
            ? <textarea name="comment" rows={3} value={form.comment} onChange={set('comment')} />
            : <input name="comment" value={form.comment} onChange={set('comment')} />}
        </label>
        {form.notes !== undefined && (
          <label className="field">
            <span className="label">{t('entry.notes')}</span>
            <textarea name="notes" rows={Math.min(4, form.notes.split('\n').length + 1)} value={form.notes} onChange={set('notes')} />
          </label>
        )}
        {shown.map((p) => <div key={p} className="form-error" role="alert" data-problem={p}>{t(PROBLEM_TEXT[p])}</div>)}
        <div className="hint">{t('entry.digitalHint')}</div>
        <div className="entry-buttons">
          <button type="submit" className="primary save-btn" disabled={!form.call.trim()}>
            {inEdit ? t('entry.update') : t('entry.save')} ⏎
          </button>
          <button type="button" className="clear-btn" onClick={clear}>
            {inEdit ? t('entry.cancel') : t('entry.clear')}
          </button>
        </div>
      </form>
    </section>
  );
}

async function better_position(call: string, answer: Record<string, any>) {
  const s = app_store.getState();
  const dx = s.dx;
  if (!dx || dx.call !== call || answer.gridsquare) return;
  let lat: number | null = null;
  let lon: number | null = null;
  let place: string | null = null;
  if (answer.lat !== undefined && answer.lat !== null && answer.lon !== undefined && answer.lon !== null) {
    lat = Number(answer.lat);
    lon = Number(answer.lon);
  } else if (answer.city) {
    const cc = entity_flag_code(dx.country);
    if (!cc) return;
    try {
      const hit = await core_api.geocode(String(answer.city), cc.toLowerCase(), answer.state ?? null);
      if (!hit) return;
      lat = Number(hit.lat);
      lon = Number(hit.lon);
      place = hit.name ? String(hit.name) : null;
    } catch {
      return;
    }
  }
  if (lat === null || lon === null || !Number.isFinite(lat) || !Number.isFinite(lon)) return;
  const cur = app_store.getState().dx;
  if (!cur || cur.call !== call) return;
  let region = place ?? (answer.city ? String(answer.city).replace(/[0-9]/g, '').trim() : null);
  if (region && answer.state) region = `${region}, ${answer.state}`;
  app_store.getState().setDx({ ...cur, lat, lon, region: region || cur.region });
}

export function CallInfoPanel() {
  const { t } = useTranslation();
  const info = useApp((s) => s.callInfo);
  const lookup = useApp((s) => s.lookup);
  const dx = useApp((s) => s.dx);
  const myPos = useApp((s) => s.myPos);
  const myGrid = useApp((s) => s.settings.my_grid);
  const worked = useApp((s) => s.worked);
  const pota = useApp((s) => s.pota);
  const decodes = useApp((s) => s.rxDecodes);
  const spots = useApp((s) => s.spots);
  const settings = useApp((s) => s.settings);
  if (!info) return <section className="callinfo faint" />;
  const me = String(info.call ?? '').toUpperCase();
  const park = pota[me.split('/')[0]];
  const onAir = decodes.filter((d) => mentions(String(d.text ?? ''), me)).slice(0, 14);
  const live = spots[me];
  const cty = info.cty;
  const previous: Record<string, any>[] = Array.isArray(info.previous) ? info.previous : [];
  const to = dx ?? (cty ? { lat: Number(cty.lat), lon: Number(cty.lon) } : null);
  const bearing = myPos && to ? gc_bearing_deg(myPos.lat, myPos.lon, to.lat, to.lon) : null;
  const dist = myPos && to ? gc_distance_km(myPos.lat, myPos.lon, to.lat, to.lon) : null;
  const profile = lookup?.source
    ? /hamqth/i.test(String(lookup.source))
      ? `https://www.hamqth.com/${encodeURIComponent(info.call)}`
      : `https://www.qrz.com/db/${encodeURIComponent(info.call)}`
    : '';
  return (
    <section className="callinfo">
      <div className="callinfo-call mono">{String(info.call ?? '')}</div>
      {lookup && (
        <div className="callinfo-lookup">
          {lookup.name && <div>{String(lookup.name)}</div>}
          {lookup.qth && <div className="dim">{String(lookup.qth)}</div>}
          {lookup.gridsquare && <div className="mono">{String(lookup.gridsquare).toUpperCase()}</div>}
          <div className="dim">
            {t('info.source')}:{' '}
            <a
              href={profile}
              title={t('info.openProfile')}
              onClick={open_link_on_click(profile, true)}
            >
              {String(lookup.source)} ↗
            </a>
          </div>
        </div>
      )}
      {cty ? (
        <>
          <div className="callinfo-country">
            <EntityFlag entity={cty.entity} size={18} /> <b>{entity_name(String(cty.entity), i18n.language)}</b>{' '}
            {previous.length ? (
              <span className="badge worked">{t('info.workedBefore')}</span>
            ) : (
              <span className="badge new">{t('info.neverWorked')}</span>
            )}
            {!previous.length && !worked.countries.has(String(cty.entity)) && (
              <span className="badge new">{t('info.newCountry')}</span>
            )}
          </div>
          <dl className="callinfo-list">
            {dx?.region && (<><dt>{t('info.region')}</dt><dd>{dx.region}</dd></>)}
            <dt>{t('info.zones')}</dt>
            <dd className="mono">{`${cty.cqz ?? ''} / ${cty.ituz ?? ''}`}</dd>
            <dt>{t('info.cont')}</dt>
            <dd>{String(cty.cont ?? '')}</dd>
            <dt>{t('info.azimuth')}</dt>
            <dd className="mono">
              {bearing === null
                ? t('info.noMyGrid')
                : `${Math.round(bearing)}°  (LP ${Math.round((bearing + 180) % 360)}°)${myGrid ? '' : ' ≈'}`}
            </dd>
            <dt>{t('info.distance')}</dt>
            <dd className="mono">{dist === null ? '—' : km_text(dist)}</dd>
          </dl>
        </>
      ) : (
        <div className="dim">{t('info.unknownPrefix')}</div>
      )}
      {park && (
        <div className="pota-card">
          <b>POTA {String(park.reference ?? '')}</b>
          <div>{String(park.name ?? '')}{park.locationDesc ? ` · ${park.locationDesc}` : ''}</div>
          <div className="dim mono">{`${park.frequency ?? ''} ${t('units.khz')} ${park.mode ?? ''} · ${t('info.potaSpotted')} ${park.spotter ?? ''}`}</div>
        </div>
      )}
      {(onAir.length > 0 || live) && (
        <div className="onair">
          <div className="section-title">
            {t('info.onAir')}
            {live && <span className="mono dim"> {[live.band, live.mode, live.snr !== undefined && live.snr !== null ? `${snr_report(Number(live.snr))} ${t('units.db')}` : ''].filter(Boolean).join(' ')}</span>}
          </div>
          {onAir.map((d, i) => {
            const cls = ['onair-line', String(d.call ?? '').toUpperCase() === me ? 'mine' : '', d.is_cq ? 'cq' : '',
              settings.my_call && String(d.to ?? '').toUpperCase() === String(settings.my_call).toUpperCase() ? 'me' : '',
              d.entity && !worked.countries.has(String(d.entity)) ? 'newc' : d.grid && !worked.grids.has(String(d.grid).slice(0, 4).toUpperCase()) ? 'newg' : '',
            ].filter(Boolean).join(' ');
            return (
              <div key={`${d.slot_utc}|${i}`} className={cls}>
                <span className="mono faint">{slot_time(d.slot_utc)}</span> <DecodeLine d={d} current={me} />
              </div>
            );
          })}
        </div>
      )}
      {previous.length > 0 && (
        <div className="callinfo-previous">
          <div className="chips">
            {sort_bands(info.worked_bands ?? []).map((b: string) => <span key={`b${b}`} className="chip">{b}</span>)}
            {worked_modes(previous).map((m) => <span key={`m${m}`} className="chip dim">{m}</span>)}
          </div>
          <table className="previous">
            <tbody>
              {previous.slice(0, 12).map((p, i) => (
                <tr key={i}>
                  <td className="mono">{fmt_date(String(p.qso_date ?? ''))}</td>
                  <td className="mono">{fmt_time(String(p.time_on ?? ''))}</td>
                  <td>{p.band}</td>
                  <td>{shown_mode(p)}</td>
                  <td className="cut">{p.name}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
    </section>
  );
}

const strip = (w: string) => w.replace(/[<>]/g, '');

function mentions(text: string, call: string): boolean {
  return Boolean(call) && text.split(/\s+/).some((w) => strip(w).toUpperCase() === call);
}

function slot_time(v: unknown): string {
  if (typeof v === 'number') return new Date(v * (v < 1e12 ? 1000 : 1)).toISOString().slice(11, 19);
  const s = String(v ?? '');
  const m = s.match(/(\d{2}):?(\d{2}):?(\d{2})/);
  return m ? `${m[1]}:${m[2]}:${m[3]}` : s;
}

/** One decode with its calls as buttons that hand the call to the form. */
export function DecodeLine({ d, current }: { d: Record<string, any>; current: string }) {
  const text = String(d.text ?? '');
  if (!d.call) return <span className="mono">{text}</span>;
  const caller = String(d.call).toUpperCase();
  const to = d.to ? String(d.to).toUpperCase() : '';
  const pick = (call: string) => {
    const s = app_store.getState();
    const extra: Record<string, unknown> = { mode: log_mode_for(s.settings.rx_mode || 'FT8') };
    if (Number(d.dial_khz) > 0) extra.freqMhz = Number(d.dial_khz) / 1000;
    if (d.band) extra.band = d.band;
    if (call === caller) {
      extra.grid = d.grid;
      extra.snr = d.snr;
    }
    s.setFillCall(call, false, extra);
    s.setWatchCall(call);
  };
  const btn = (call: string, entity: unknown) => (
    <button type="button" className={`calllink${call === current ? ' cur' : ''}`} onClick={() => pick(call)}>
      <EntityFlag entity={entity as string} /> {call}
    </button>
  );
  const rest = text.split(/\s+/).map(strip).filter((w) => w && ![caller, to, 'CQ', 'QRZ', 'DE'].includes(w.toUpperCase()));
  return (
    <span className="decode mono">
      {d.is_cq ? <><span className="cq">CQ</span> {btn(caller, d.entity)}</> : <>{btn(caller, d.entity)}{to && <> → {btn(to, d.to_entity)}</>}</>}{' '}
      {rest.join(' ')}
    </span>
  );
}
