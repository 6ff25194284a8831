// The cloud copy and the services sections of the settings dialog. Their
// buttons act at once and store what they need first.
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cloud_api, logup_api, qsl_api } from '../api';
import { SECRET_MASK, typed_secret } from '../secrets';
import { app_store, useApp } from '../store';
import type { Settings } from '../tables';
import { Check, Choice, Hint, Secret, SpotShare, Text, type SetKey } from './fields';
import { join_code_ok, today_utc } from './logic';
import { readable_error } from '../errors';
import { register_install, registration, sharing } from '../tasks/checkin';
import { Switch } from '../ui/Switch';
import { WsjtxBlock } from './WsjtxBlock';
import { open_link } from '../links';

type Rec = Record<string, any>;

export interface SectionProps {
  w: Settings;
  base: Settings;
  set: SetKey;
  /** Stores these keys now and counts them as saved for the dialog's Save. */
  store: (map: Settings) => Promise<void>;
  setError: (text: string) => void;
}

const open_url = (url: string) => open_link(url);

function Ext({ url, children }: { url: string; children: React.ReactNode }) {
  return (
    <a href={url} onClick={(e) => (e.preventDefault(), open_url(url))}>
      {children} ↗
    </a>
  );
}

export function CloudSection({ w, set, store }: SectionProps) {
  const { t } = useTranslation();
  const cloudInfo = useApp((s) => s.cloudInfo);
  const [msg, setMsg] = useState('');
  const [busy, setBusy] = useState(false);
  const [join, setJoin] = useState('');
  const [copied, setCopied] = useState(false);
  // The settings hold the recovery code back as the mask; it is read here,
  // only when one is stored: asking before the first copy would make a
  // cloud on the site the user did not ask for.
  const [code, setCode] = useState(w.cloud_code && w.cloud_code !== SECRET_MASK ? w.cloud_code : '');

  useEffect(() => {
    if (w.cloud_code !== SECRET_MASK) return;
    cloud_api.code().then(
      (c) => typeof c === 'string' && c && setCode(c),
      () => {},
    );
    // Asked once per showing of the section.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const run = async (start: string, job: () => Promise<string>) => {
    setBusy(true);
    setMsg(t(start));
    try {
      // Not registered yet (offline at the setup's end): the copy needs it first.
      if (!app_store.getState().settings.site_token) await register_install(true);
      setMsg(await job());
    } catch (e) {
      // Without the registration the core can only say "not registered": the
      // reason it did not happen is the one to give.
      const reg = registration.getState();
      if (!app_store.getState().settings.site_token && reg.failure) setMsg(reg.offline ? t('settings.cloudOffline') : reg.failure);
      else setMsg(t('settings.cloudFailed', { e: readable_error(e) }));
    } finally {
      setBusy(false);
    }
  };

  const writeNow = () =>
    run('settings.cloudWriting', async () => {
      // One copy now; automatic ones stay as the switch says.
      await store({ cloud_on: w.cloud_on === '1' ? '1' : '0', cloud_sched: w.cloud_sched || 'auto' });
      const r: Rec = (await cloud_api.backupNow()) ?? {};
      setCode(String(r.code || code));
      set('cloud_last', String(r.at ?? ''));
      set('cloud_last_n', String(r.qsos ?? ''));
      return t('settings.cloudWritten', { n: r.qsos, at: r.at });
    });

  const restore = () =>
    run('settings.cloudRestoring', async () => {
      const r: Rec = (await cloud_api.restore()) ?? {};
      void app_store.getState().reload().catch(() => {});
      return t('settings.cloudRestored', { n: r.imported, d: r.duplicates });
    });

  const link = () =>
    run('settings.cloudLinking', async () => {
      const r: Rec = (await cloud_api.link(join)) ?? {};
      const c = await cloud_api.code();
      setCode(String(c ?? ''));
      set('cloud_on', '1');
      set('cloud_last', '');
      set('cloud_last_n', '');
      setJoin('');
      void app_store.getState().reload().catch(() => {});
      return t('settings.cloudLinked', { n: r.imported, d: r.duplicates });
    });

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(code);
    } catch {
      const area = document.createElement('textarea');
      area.value = code;
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.append(area);
      area.select();
      document.execCommand?.('copy');
      area.remove();
    }
    setCopied(true);
    setTimeout(() => setCopied(false), 2000);
  };

  let status = msg;
  if (!status) {
    status = w.cloud_last
      ? t('settings.cloudLast', { at: w.cloud_last, n: w.cloud_last_n || '0' })
      : t('settings.cloudNever');
    if (cloudInfo?.error) status += ` · ${cloudInfo.error}`;
  }
  const on = w.cloud_on === '1';

  return (
    <div className="cloud-section">
      <div className="cloud-head">
        <h3>{t('settings.cloud')}</h3>
        <Switch name="cloud_on" checked={on} label={t('settings.cloudOn')} on={t('settings.cloudOnWord')} off={t('settings.cloudOffWord')}
          onChange={(v) => set('cloud_on', v ? '1' : '0')} />
      </div>
      <Hint>{t('settings.cloudTagline')}</Hint>
      <div className="cloud-feats">
        {(['store', 'move', 'os', 'two'] as const).map((f) => (
          <div key={f} className="cloud-feat">
            <b>{t(`settings.cloudFeat_${f}`)}</b>
            <span>{t(`settings.cloudFeat_${f}Text`)}</span>
          </div>
        ))}
      </div>
      <div className="cloud-actions">
        <button type="button" className="primary" disabled={busy || !(code || w.site_token || sharing(w))} onClick={() => void writeNow()}>
          {t('settings.cloudNow')}
        </button>
        <button type="button" disabled={busy || !code} onClick={() => void restore()}>
          {t('settings.cloudRestore')}
        </button>
        <Choice
          w={w} set={set} k="cloud_sched" label={t('settings.cloudSched')} def="auto"
          options={[
            ['auto', t('settings.cloudSchedAuto')], ['hour', t('settings.cloudSchedHour')],
            ['day', t('settings.cloudSchedDay')], ['manual', t('settings.cloudSchedManual')],
          ]}
        />
      </div>
      <div className="cloud-status">{status}</div>
      <Hint>{t('settings.cloudMergeHint')}</Hint>
      <div className="cloud-code-panel">
        <div className="label">{t('settings.cloudCode')}</div>
        {code ? <div className="cloud-code mono">{code}</div> : <div className="hint">{t('settings.cloudNoCode')}</div>}
        <button type="button" disabled={!code} onClick={() => void copy()}>
          {t(copied ? 'settings.cloudCopied' : 'settings.cloudCopy')}
        </button>
        <div className="warn">{t('settings.cloudCodeKeep')}</div>
        <Hint>{t('settings.cloudCodeHint')}</Hint>
      </div>
      <div className="cloud-join">
        <div className="label">{t('settings.cloudLink')}</div>
        <Hint>{t('settings.cloudLinkHint')}</Hint>
        <input
          name="cloud_join"
          className="mono"
          value={join}
          placeholder="XXXXX-XXXXX-XXXXX-XXXXX-XXXXX"
          spellCheck={false}
          autoCapitalize="off"
          onChange={(e) => setJoin(e.target.value)}
        />
        <button type="button" disabled={busy || !join_code_ok(join)} onClick={() => void link()}>
          {t('settings.cloudLinkBtn')}
        </button>
      </div>
    </div>
  );
}

const UPLOADS: { service: string; title: string; sw: string }[] = [
  { service: 'qrz', title: 'QRZ Logbook', sw: 'qrzlog_on' },
  { service: 'clublog', title: 'Club Log', sw: 'clublog_on' },
  { service: 'eqsl', title: 'eQSL', sw: 'eqsl_up_on' },
  { service: 'lotw', title: 'LoTW', sw: 'lotw_on' },
];

export function ServicesSection({ w, base, set, store, setError }: SectionProps) {
  const { t } = useTranslation();
  const logupState = useApp((s) => s.logupState);
  const [syncing, setSyncing] = useState<'' | 'lotw' | 'eqsl'>('');
  const [pending, setPending] = useState<Record<string, number>>({});

  useEffect(() => {
    logup_api.pending().then(
      (p) => p && typeof p === 'object' && setPending(p as Record<string, number>),
      () => {},
    );
  }, [logupState]);

  const sync = async (service: 'lotw' | 'eqsl') => {
    const login = w[`${service}_user`] ?? '';
    const pass = w[`${service}_pass`] ?? '';
    if (!login || !pass) return setError(t('settings.qslNeedLogin'));
    setError('');
    setSyncing(service);
    try {
      const logins: Settings = { lotw_user: w.lotw_user ?? '', eqsl_user: w.eqsl_user ?? '' };
      for (const k of ['lotw_pass', 'eqsl_pass']) if (w[k] !== SECRET_MASK) logins[k] = w[k] ?? '';
      await store(logins);
      const r: Rec = (await qsl_api.sync(service, login, typed_secret(pass), w.qsl_since || null)) ?? {};
      app_store.getState().showToast(t('settings.qslDone', { n: r.confirmed, total: r.records, un: r.unmatched }));
      const today = today_utc();
      await store({ qsl_since: today });
      set('qsl_since', today);
    } catch (e) {
      setError(readable_error(e));
    } finally {
      setSyncing('');
    }
  };

  const upload = async (service: string) => {
    try {
      await store(w);
      await logup_api.run(service);
    } catch (e) {
      app_store.getState().showToast(readable_error(e));
    }
  };

  const F = { w, set };
  return (
    <div className="services-section">
      <h3>{t('settings.lookup')}</h3>
      <Hint>{t('settings.lookupDesc')}</Hint>
      <ul className="svc-list">
        <li><Ext url="https://www.qrz.com/">QRZ.com</Ext> {t('settings.qrzDesc')}</li>
        <li><Ext url="https://www.hamqth.com/">HamQTH</Ext> {t('settings.hamqthDesc')}</li>
      </ul>
      <Text {...F} k="qrz_user" label={t('settings.qrzUser')} noCaps />
      <Secret {...F} base={base} k="qrz_pass" label={t('settings.qrzPass')} />
      <Text {...F} k="hamqth_user" label={t('settings.hamqthUser')} noCaps />
      <Secret {...F} base={base} k="hamqth_pass" label={t('settings.hamqthPass')} />

      <h3>{t('settings.qsl')}</h3>
      <Hint>{t('settings.qslDesc')}</Hint>
      <ul className="svc-list">
        <li><Ext url="https://lotw.arrl.org/">LoTW</Ext> {t('settings.lotwDesc')}</li>
        <li><Ext url="https://www.eqsl.cc/">eQSL</Ext> {t('settings.eqslDesc')}</li>
      </ul>
      <Text {...F} k="lotw_user" label={t('settings.lotwUser')} noCaps />
      <Secret {...F} base={base} k="lotw_pass" label={t('settings.lotwPass')} />
      <Text {...F} k="eqsl_user" label={t('settings.eqslUser')} noCaps />
      <Secret {...F} base={base} k="eqsl_pass" label={t('settings.eqslPass')} />
      <Text {...F} k="qsl_since" label={t('settings.qslSince')} placeholder="2026-01-01" />
      <div className="row">
        {(['lotw', 'eqsl'] as const).map((s) => (
          <button key={s} type="button" name={`qsl-${s}`} disabled={Boolean(syncing)} onClick={() => void sync(s)}>
            {syncing === s ? t('settings.qslSyncing') : t(s === 'lotw' ? 'settings.qslSyncLotw' : 'settings.qslSyncEqsl')}
          </button>
        ))}
      </div>
      <Hint>{t('settings.qslHint')}</Hint>

      <h3>{t('settings.uploads')}</h3>
      <Hint>{t('settings.uploadsDesc')}</Hint>
      {UPLOADS.map(({ service, title, sw }) => {
        const st = logupState[service];
        const n = Number(pending[service] ?? 0);
        let status = '';
        // A failure says what went wrong in the page's language, as the download buttons do.
        const failed = Boolean(!st?.running && st?.error);
        if (st?.running) status = t('settings.upRunning', { n: st.pending });
        else if (st?.error) status = `${t('settings.upError')}: ${readable_error(st.error)}`;
        else if (st) status = t('settings.upDone', { n: st.sent });
        return (
          <div key={service} className="upload-block" data-service={service}>
            <h4>{title}</h4>
            <Check {...F} k={sw} label={t('settings.upOn')} onlyOne />
            {service === 'qrz' && (
              <>
                <Secret {...F} base={base} k="qrzlog_key" label={t('settings.qrzKey')} mono />
                <Hint>
                  {t('settings.qrzHint')} <Ext url="https://www.qrz.com/docs/logbook30/api">API</Ext>
                </Hint>
              </>
            )}
            {service === 'clublog' && (
              <>
                <Text {...F} k="clublog_email" label={t('settings.clublogEmail')} noCaps />
                <Secret {...F} base={base} k="clublog_pass" label={t('settings.clublogPass')} />
                <Secret {...F} base={base} k="clublog_api" label={t('settings.clublogApi')} mono />
                <Hint>
                  {t('settings.clublogHint')} <Ext url="https://clublog.org/">Club Log</Ext>
                </Hint>
              </>
            )}
            {service === 'eqsl' && (
              <>
                <Text {...F} k="eqsl_nick" label={t('settings.eqslNick')} />
                <Hint>{t('settings.eqslUpHint')}</Hint>
              </>
            )}
            {service === 'lotw' && (
              <>
                <Text {...F} k="lotw_location" label={t('settings.lotwLocation')} />
                <Secret {...F} base={base} k="lotw_cert_pass" label={t('settings.lotwCertPass')} />
                <Hint>
                  {t('settings.lotwHint')} <Ext url="https://lotw.arrl.org/lotw-help/installation/">TQSL</Ext>
                </Hint>
              </>
            )}
            <div className="row">
              <button
                type="button"
                name={`upload-${service}`}
                disabled={Boolean(st?.running) || w[sw] !== '1'}
                onClick={() => void upload(service)}
              >
                {t('settings.upAll', { n })}
              </button>
              {status && <span className={failed ? 'error upload-status' : 'dim upload-status'} role={failed ? 'alert' : undefined}>{status}</span>}
            </div>
          </div>
        );
      })}

      <h3>PSK Reporter</h3>
      <Hint>
        <Ext url="https://pskreporter.info/">PSK Reporter</Ext> {t('settings.pskDesc')}
      </Hint>
      <Check {...F} k="psk_upload" label={t('settings.pskUpload')} onlyOne />
      <Hint>{t('settings.pskHint')}</Hint>

      <h3>{t('nav.tabDx')}</h3>
      <SpotShare w={w} set={set} />

      <WsjtxBlock w={w} set={set} />
    </div>
  );
}
