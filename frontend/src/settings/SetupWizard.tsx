// The first-run setup: call sign, locator, directory logins, then a closing
// page. Each step stores its values as the user moves on.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { core_api } from '../api';
import { load_countries } from '../geo/countries';
import { entity_flag_code, flag_code_at, region_display_name } from '../geo/flag_codes';
import { IsoFlag } from '../geo/flags';
import { latlon_to_locator, locator_center } from '../geo/locator';
import { i18n } from '../i18n';
import { register_install } from '../tasks/checkin';
import { Modal } from '../ui/Modal';
import { SECRET_MASK, typed_secret } from '../secrets';
import { SITE_BASE_URL } from '../site';
import { app_store, useApp } from '../store';
import { Secret, type SetKey } from './fields';
import { is_plausible_call, is_valid_locator, normalize_call_text } from './logic';
import { position_error_text, readable_error } from '../errors';
import { PickMap } from './PickMap';
import { open_link } from '../links';

type Rec = Record<string, any>;

// A call the directories surely know, to prove a login when the own call is not there.
export const TEST_LOOKUP_CALL = 'W1AW';
export const CALL_CHECK_DELAY_MS = 250;

const open_url = (url: string) => open_link(url);

/** Which step may continue, from the wizard's texts alone. */
export function step1_may_continue(listener: boolean, call: string, answered: boolean): boolean {
  return listener ? call.length <= 24 : is_plausible_call(call) && answered;
}

export function step3_may_check(f: Record<string, string>): boolean {
  const has = (user: string, pass: string) => Boolean(f[user]?.trim()) && Boolean(f[pass]);
  return has('qrz_user', 'qrz_pass') || has('hamqth_user', 'hamqth_pass');
}

function lookup_summary(r: Rec | null | undefined): string {
  if (!r) return '';
  return [r.name, r.city || r.qth, r.gridsquare].filter((x) => x && String(x).trim()).join(', ');
}

export function SetupWizard() {
  const { t } = useTranslation();
  const settings = useApp((s) => s.settings);
  const lang = i18n.language;
  const [step, setStep] = useState(1);
  const [listener, setListener] = useState(settings.swl === '1');
  const [callText, setCallText] = useState(settings.my_call ?? '');
  const [cty, setCty] = useState<Rec | null>(null);
  const [answered, setAnswered] = useState(false);
  const [gridText, setGridText] = useState(normalize_call_text(settings.my_grid).slice(0, 6));
  const [gridCountry, setGridCountry] = useState<string | null>(null);
  const [locating, setLocating] = useState(false);
  const [locError, setLocError] = useState('');
  const initial = useRef({
    qrz_user: settings.qrz_user ?? '', qrz_pass: settings.qrz_pass ?? '',
    hamqth_user: settings.hamqth_user ?? '', hamqth_pass: settings.hamqth_pass ?? '',
  });
  const [dir, setDir] = useState<Record<string, string>>(initial.current);
  const [checking, setChecking] = useState(false);
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const [saving, setSaving] = useState(false);
  // Opened again, the closing page shows sharing as it is; Start keeps it so.
  const [agreed, setAgreed] = useState(settings.site_share === '1');
  const [countriesReady, setCountriesReady] = useState(false);

  const call = normalize_call_text(callText);
  const plausible = !listener && is_plausible_call(call);
  const callCode = cty ? entity_flag_code(cty.entity ?? cty.name) : null;
  const grid = normalize_call_text(gridText).slice(0, 6);
  const gridPos = grid.length >= 4 && is_valid_locator(grid) ? locator_center(grid) : null;

  useEffect(() => {
    const s = app_store.getState();
    if (!s.settings.language) s.saveSettings({ language: /^ru/.test(i18n.language) ? 'ru' : 'en' }).catch(() => {});
    load_countries().then(() => setCountriesReady(true), () => {});
  }, []);

  // The country of the call, asked a moment after the last keystroke.
  useEffect(() => {
    setCty(null);
    setAnswered(false);
    if (!plausible) return;
    const timer = setTimeout(() => {
      core_api.callInfo(call, null).then(
        (info: any) => {
          setCty(info?.cty ?? null);
          setAnswered(true);
        },
        () => setAnswered(true),
      );
    }, CALL_CHECK_DELAY_MS);
    return () => clearTimeout(timer);
  }, [call, plausible]);

  // A short text that is no call is said once the typing pauses (or on
  // Enter), so the greyed Next has its reason without nagging each keystroke.
  const [callPaused, setCallPaused] = useState(false);
  useEffect(() => {
    setCallPaused(false);
    if (!call) return;
    const timer = setTimeout(() => setCallPaused(true), CALL_CHECK_DELAY_MS * 2);
    return () => clearTimeout(timer);
  }, [call]);
  const callBad = !listener && call.length > 0 && !plausible && (call.length >= 3 || callPaused);

  useEffect(() => {
    setGridCountry(gridPos ? flag_code_at(gridPos[1], gridPos[0]) : null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [grid, countriesReady]);

  const saveStep = async (map: Record<string, string>, next: number) => {
    if (saving) return;
    setSaving(true);
    try {
      await app_store.getState().saveSettings(map);
      setStep(next);
    } catch (e) {
      app_store.getState().showToast(String(e));
    } finally {
      setSaving(false);
    }
  };

  const can1 = step1_may_continue(listener, call, answered) && !saving;
  const next1 = () => {
    if (call && !listener && !plausible) setCallPaused(true);
    if (can1) void saveStep({ my_call: call, swl: listener ? '1' : '0' }, 2);
  };
  const next2 = () => gridPos && !saving && void saveStep({ my_grid: grid }, 3);

  const [mapOpen, setMapOpen] = useState(false);
  const locate = () => {
    const geo = globalThis.navigator?.geolocation;
    if (!geo) return setLocError(t('setup.gpsNone'));
    setLocating(true);
    setLocError('');
    geo.getCurrentPosition(
      (p) => {
        setLocating(false);
        setGridText(latlon_to_locator(p.coords.latitude, p.coords.longitude, 6).toUpperCase());
      },
      (e) => {
        setLocating(false);
        setLocError(t('setup.gpsFail', { e: position_error_text(e) }));
      },
      { enableHighAccuracy: false, timeout: 15_000, maximumAge: 600_000 },
    );
  };

  const login_settings = () => {
    const map: Record<string, string> = { qrz_user: dir.qrz_user.trim(), hamqth_user: dir.hamqth_user.trim() };
    // A stored password stays in the core; only a typed one is sent.
    if (dir.qrz_pass !== SECRET_MASK) map.qrz_pass = typed_secret(dir.qrz_pass);
    if (dir.hamqth_pass !== SECRET_MASK) map.hamqth_pass = typed_secret(dir.hamqth_pass);
    return map;
  };

  // Without the lookup service (offline, or no account yet) the step still
  // ends: logins typed are kept unchecked, for the service to use later.
  const skip3 = () => {
    const typed = (['qrz_user', 'qrz_pass', 'hamqth_user', 'hamqth_pass'] as const).some((k) => dir[k] !== initial.current[k]);
    if (typed) void saveStep(login_settings(), 4);
    else setStep(4);
  };

  const check = async () => {
    if (checking || !step3_may_check(dir)) return;
    setChecking(true);
    setResult(null);
    try {
      await app_store.getState().saveSettings(login_settings());
    } catch (e) {
      setChecking(false);
      return setResult({ ok: false, text: t('setup.checkFail', { e: readable_error(e) }) });
    }
    let summary = '';
    let own = false;
    if (!listener && call) {
      try {
        const r: Rec = await core_api.onlineLookup(call);
        own = true;
        summary = lookup_summary(r);
        const g = String(r?.gridsquare ?? '').toUpperCase();
        if (!grid && g && is_valid_locator(g)) {
          await app_store.getState().saveSettings({ my_grid: g }).catch(() => {});
          setGridText(g.slice(0, 6));
          app_store.getState().showToast(t('setup.gridFromLookup', { grid: g }));
        }
      } catch {
        own = false;
      }
    }
    if (!own) {
      try {
        await core_api.onlineLookup(TEST_LOOKUP_CALL);
      } catch (e) {
        setChecking(false);
        return setResult({ ok: false, text: t('setup.checkFail', { e: readable_error(e) }) });
      }
    }
    setChecking(false);
    setResult({ ok: true, text: summary ? t('setup.checkOk', { what: summary }) : t('setup.checkOkShort') });
  };

  const start = async () => {
    if (saving) return;
    setSaving(true);
    try {
      await app_store.getState().saveSettings({ setup_done: '1', site_share: agreed ? '1' : '0' });
    } catch (e) {
      setSaving(false);
      return app_store.getState().showToast(String(e));
    }
    app_store.getState().openSetup(false);
    if (!agreed) return;
    // Offline the registration cannot happen now: the user is told so, and
    // the program tries again by itself.
    const failure = await register_install(true);
    if (failure) app_store.getState().showToast(failure);
  };

  const setDirKey: SetKey = (k, v) => setDir((d) => ({ ...d, [k]: v }));
  const ru = lang.startsWith('ru');
  const privacyUrl = `${SITE_BASE_URL}${ru ? '/ru' : ''}/privacy`;
  const termsUrl = `${SITE_BASE_URL}${ru ? '/ru' : ''}/terms`;
  const unknown = plausible && answered && !cty;

  return (
    <Modal className="wiz" label={t('setup.title')}>
      <div className="wiz-head">
        <h2 className="modal-title">{t('setup.title')}</h2>
        {step <= 3 && <span className="dim">{t('setup.step', { n: step })}</span>}
        <select
          className="wiz-lang"
          title={t('setup.language')}
          value={ru ? 'ru' : 'en'}
          onChange={(e) => app_store.getState().saveSettings({ language: e.target.value }).catch(() => {})}
        >
          <option value="ru">Русский</option>
          <option value="en">English</option>
        </select>
      </div>
      <div className="wiz-dots">
        {[1, 2, 3].map((n) => <span key={n} className={n < step ? 'done' : n === step ? 'on' : ''} />)}
      </div>

      {step === 1 && (
        <div className="wiz-step" data-step="1">
          <h3>{t(listener ? 'setup.swlTitle' : 'setup.callTitle')}</h3>
          <p className="hint">{t(listener ? 'setup.swlLead' : 'setup.callLead')}</p>
          <input
            name="call"
            className="wiz-big mono"
            autoFocus
            value={callText}
            maxLength={listener ? 24 : 16}
            placeholder={listener ? undefined : t('setup.callPlaceholder')}
            onChange={(e) => setCallText(e.target.value)}
            onKeyDown={(e) => e.key === 'Enter' && next1()}
          />
          {callBad && <div className="note bad" role="status">{t('setup.callBad')}</div>}
          {cty && (
            <div className="note">
              <IsoFlag code={callCode} /> {callCode ? region_display_name(callCode, lang) : String(cty.entity ?? cty.name ?? '')}
            </div>
          )}
          {unknown && <div className="note">{t('setup.callUnknown')}</div>}
          <button type="button" className="link" onClick={() => (setListener(!listener), setCallText(''))}>
            {t(listener ? 'setup.swlBack' : 'setup.swlLink')}
          </button>
          <div className="modal-footer">
            <button type="button" className="primary" name="next" disabled={!can1} onClick={next1}
              title={!listener && !plausible ? t(call ? 'setup.callBad' : 'setup.callNeeded') : undefined}>
              {t(unknown ? 'setup.nextAnyway' : 'setup.next')}
            </button>
          </div>
        </div>
      )}

      {step === 2 && (
        <div className="wiz-step" data-step="2">
          <h3>{t('setup.gridTitle')}</h3>
          <p className="hint">{t('setup.gridLead')}</p>
          <input
            name="grid"
            className="wiz-big mono"
            autoFocus
            value={grid}
            maxLength={6}
            placeholder="KO50AB"
            onChange={(e) => setGridText(normalize_call_text(e.target.value).slice(0, 6))}
            onKeyDown={(e) => e.key === 'Enter' && next2()}
          />
          {grid.length >= 4 && !gridPos && <div className="note bad">{t('setup.gridBad')}</div>}
          {gridPos && gridCountry && (
            <div className="note">
              <IsoFlag code={gridCountry} /> {region_display_name(gridCountry, lang)}
            </div>
          )}
          {gridPos && gridCountry && callCode && callCode !== gridCountry && (
            <div className="note bad">
              {t('setup.gridMismatch', {
                country: region_display_name(gridCountry, lang), other: region_display_name(callCode, lang),
              })}
            </div>
          )}
          <div className="wiz-help">
            <div className="hint">{t('setup.gridUnknown')}</div>
            <button type="button" name="gps" disabled={locating} onClick={locate}>
              {t(locating ? 'setup.locating' : 'setup.gridGps')}
            </button>
            {locError && <div className="note bad loc-error">{locError}</div>}
            <button type="button" name="pick-map" aria-expanded={mapOpen} onClick={() => setMapOpen((o) => !o)}>{t('setup.gridMap')}</button>
            {mapOpen && (
              <>
                <span className="hint"> {t('setup.gridMapHint')}</span>
                <PickMap grid={grid} onPick={setGridText} />
              </>
            )}
          </div>
          <div className="modal-footer">
            <button type="button" onClick={() => setStep(1)}>{t('setup.back')}</button>
            <button type="button" onClick={() => setStep(3)}>{t('setup.skip')}</button>
            <button type="button" className="primary" name="next" disabled={!gridPos || saving} onClick={next2}>
              {t('setup.next')}
            </button>
          </div>
        </div>
      )}

      {step === 3 && (
        <div className="wiz-step" data-step="3">
          <h3>{t('setup.lookupTitle')}</h3>
          <p className="hint">{t('setup.lookupLead')}</p>
          <ul className="svc-list">
            <li>QRZ.com — {t('settings.qrzDesc')}</li>
            <li>HamQTH — {t('settings.hamqthDesc')}</li>
          </ul>
          <label className="field">
            <span className="label">{t('settings.qrzUser')}</span>
            <input name="qrz_user" autoFocus autoCapitalize="off" value={dir.qrz_user}
              onChange={(e) => setDirKey('qrz_user', e.target.value)} />
          </label>
          <div onKeyDown={(e) => e.key === 'Enter' && void check()}>
            <Secret w={dir} base={initial.current} set={setDirKey} k="qrz_pass" label={t('settings.qrzPass')} />
          </div>
          <label className="field">
            <span className="label">{t('settings.hamqthUser')}</span>
            <input name="hamqth_user" autoCapitalize="off" value={dir.hamqth_user}
              onChange={(e) => setDirKey('hamqth_user', e.target.value)} />
          </label>
          <div onKeyDown={(e) => e.key === 'Enter' && void check()}>
            <Secret w={dir} base={initial.current} set={setDirKey} k="hamqth_pass" label={t('settings.hamqthPass')} />
          </div>
          {result && <div className={`note ${result.ok ? 'ok' : 'bad'}`}>{result.text}</div>}
          <div className="modal-footer">
            <button type="button" onClick={() => setStep(2)}>{t('setup.back')}</button>
            {result?.ok ? (
              <button type="button" className="primary" name="next" onClick={() => setStep(4)}>{t('setup.next')}</button>
            ) : (
              <>
                <button type="button" name="skip" disabled={saving} onClick={skip3}>{t('setup.skip')}</button>
                <button type="button" className="primary" name="check" disabled={checking || !step3_may_check(dir)}
                  onClick={() => void check()}>
                  {t(checking ? 'setup.checking' : 'setup.check')}
                </button>
              </>
            )}
          </div>
        </div>
      )}

      {step === 4 && (
        <div className="wiz-step wiz-done" data-step="4">
          <div className="wiz-tick">✓</div>
          <h3>{t('setup.doneTitle')}</h3>
          {(call || grid) && <div className="mono">{[call, grid].filter(Boolean).join(' · ')}</div>}
          <p className="hint">{t('setup.doneLead')}</p>
          <p className="hint">
            {t('setup.doneNote')} {t('setup.policiesRead')}{' '}
            <a href={privacyUrl} onClick={(e) => (e.preventDefault(), open_url(privacyUrl))}>
              {t('setup.privacy')} ↗
            </a>{' '}
            {t('setup.policiesAnd')}{' '}
            <a href={termsUrl} onClick={(e) => (e.preventDefault(), open_url(termsUrl))}>
              {t('setup.terms')} ↗
            </a>
            .
          </p>
          <label className="check">
            <input type="checkbox" name="agree" checked={agreed} onChange={(e) => setAgreed(e.target.checked)} />
            <span>{t('setup.agree')}</span>
          </label>
          <div className="modal-footer">
            <button type="button" onClick={() => setStep(3)}>{t('setup.back')}</button>
            <button type="button" className="primary" name="start" disabled={saving} onClick={() => void start()}>
              {t('setup.start')}
            </button>
          </div>
        </div>
      )}
    </Modal>
  );
}
