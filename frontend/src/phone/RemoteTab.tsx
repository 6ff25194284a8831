// The Remote tab: the pairing code with its QR picture, the phones connected
// now, and how to pair.
import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke_command, listen_event } from '../core_bridge';
import { SECRET_MASK } from '../secrets';
import { SITE_BASE_URL } from '../site';
import { app_store, useApp } from '../store';
import { make_phone_code } from './link';
import { pairing_link, qr_data_url, type RemoteInfo } from './qr';
import './remote.css';

const POLL_MS = 5000;
const SETTLE_MS = 700;

export function since_text(t: (k: string, o: { n: number }) => string, secs: number): string {
  if (secs < 60) return t('phone.sinceSec', { n: secs });
  if (secs < 3600) return t('phone.sinceMin', { n: Math.floor(secs / 60) });
  return t('phone.sinceHour', { n: Math.floor(secs / 3600) });
}

/** Minutes and seconds, "4:05". */
export function clock_text(secs: number): string {
  const s = Math.max(0, Math.floor(secs));
  return `${Math.floor(s / 60)}:${String(s % 60).padStart(2, '0')}`;
}

export function RemoteTab({ active }: { active: boolean }) {
  const { t } = useTranslation();
  const settingsLoaded = useApp((s) => s.settingsLoaded);
  const stored = useApp((s) => String(s.settings.phone_code ?? ''));
  const language = useApp((s) => s.settings.language);
  const [info, setInfo] = useState<RemoteInfo | null>(null);
  const [qr, setQr] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const copyTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  // The settings hold a stored code back as the mask: remote_info names it.
  const code = stored === SECRET_MASK ? String(info?.code ?? '') : stored;

  // The code is made once, whether or not the tab is shown.
  useEffect(() => {
    if (settingsLoaded && !stored) void app_store.getState().saveSettings({ phone_code: make_phone_code() }).catch(() => {});
  }, [settingsLoaded, stored]);

  useEffect(() => {
    if (!active) return;
    let live = true;
    const load = () => {
      invoke_command('remote_info')
        .then((r) => live && setInfo(r ?? null))
        .catch(() => live && setInfo(null));
    };
    load();
    const timer = setInterval(load, POLL_MS);
    let unlisten: (() => Promise<void>) | null = null;
    listen_event('remote:phone', load)
      .then((u) => {
        if (live) unlisten = u;
        else void u();
      })
      .catch(() => {});
    return () => {
      live = false;
      clearInterval(timer);
      if (unlisten) void unlisten();
    };
  }, [active]);

  const lanKey = (info?.lan ?? []).join(',');
  const port = info?.port;
  useEffect(() => {
    setQr(code ? qr_data_url(pairing_link(code, info)) : null);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [code, lanKey, port]);

  useEffect(() => () => {
    if (copyTimer.current) clearTimeout(copyTimer.current);
  }, []);

  if (!active) return null;

  const phones = info?.phones ?? [];
  const lan = info?.lan ?? [];
  const appPage = `${SITE_BASE_URL}${language === 'ru' ? '/ru/android' : '/android'}`;

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(code);
      setCopied(true);
      if (copyTimer.current) clearTimeout(copyTimer.current);
      copyTimer.current = setTimeout(() => setCopied(false), 2000);
    } catch {
      app_store.getState().showToast(t('phone.copyFail'));
    }
  };
  // Pairing, the listener's switch and forgetting answer the new state at
  // once; the listener follows within a moment, so it is asked again soon.
  const remote = (name: string, args?: Record<string, unknown>) => {
    invoke_command(name, args)
      .then((r) => {
        setInfo(r ?? null);
        setTimeout(() => {
          invoke_command('remote_info')
            .then((i) => setInfo(i ?? null))
            .catch(() => {});
        }, SETTLE_MS);
      })
      .catch((e) => app_store.getState().showToast(String(e)));
  };
  const pairingLeft = Number(info?.pairing ?? 0);
  const listening = info?.listening === true;
  const lanOn = info?.lan_on !== false;
  const paired = Number(info?.paired ?? 0);
  // A new code ends every link; the phones pair again with it.
  const renew = () => {
    void app_store.getState().saveSettings({ phone_code: make_phone_code() }).catch((e) => app_store.getState().showToast(String(e)));
  };

  return (
    <div className="phoneview">
      <div className="phone-col">
        <div className="phone-head">
          <h2>{t('phone.title')}</h2>
          <span className="phone-beta">{t('phone.beta')}</span>
        </div>
        <p className="lead">{t('phone.lead')}</p>
        <div className="phone-card">
          <div className="phone-card-title">
            {t('phone.phonesTitle')}
            <span className={phones.length ? 'phone-count on' : 'phone-count'}>{phones.length}</span>
          </div>
          {phones.length === 0 ? (
            <div className="hint">{t('phone.phonesNone')}</div>
          ) : (
            <ul className="phone-list">
              {phones.map((p, i) => (
                <li key={i}>
                  <span className="dot" />
                  <span className="name">{p.name || t('phone.unknownPhone')}</span>
                  <span className="via">{p.via === 'lan' ? t('phone.viaLan') : t('phone.viaSite')}</span>
                  <span className="since">{since_text((k, o) => t(k, o), Number(p.secs ?? 0))}</span>
                </li>
              ))}
            </ul>
          )}
        </div>
        <div className="phone-card">
          <div className="phone-card-title">{t('phone.pairTitle')}</div>
          <div className="phone-pair">
            {qr ? <img className="phone-qr" src={qr} alt="" /> : <div className="phone-qr" />}
            <div className="phone-code-box">
              <div>{t('phone.codeLabel')}</div>
              <div className="phone-code-row">
                <span className="phone-code">{code || '…'}</span>
                <button className="ghost" disabled={!code} onClick={() => void copy()}>
                  {copied ? t('phone.copied') : t('phone.copy')}
                </button>
                <button className="ghost" onClick={renew}>
                  {t('phone.newCode')}
                </button>
              </div>
              <div className="hint">{t('phone.codeHint')}</div>
              {lan.length > 0 && (
                <div className="hint mono">
                  {t('phone.lanLabel')}: {lan.map((a) => `${a}:${port}`).join(' · ')}
                </div>
              )}
              <div className="phone-pair-open">
                {pairingLeft > 0 ? (
                  <>
                    <span className="phone-pair-left">{t('phone.pairOpenFor', { t: clock_text(pairingLeft) })}</span>
                    <button className="ghost" onClick={() => remote('remote_pairing', { open: false })}>
                      {t('phone.pairClose')}
                    </button>
                  </>
                ) : (
                  <button className="primary" disabled={!code} onClick={() => remote('remote_pairing', { open: true })}>
                    {t('phone.pairOpen')}
                  </button>
                )}
              </div>
            </div>
          </div>
        </div>
        <div className="phone-card">
          <div className="phone-card-title">{t('phone.lanTitle')}</div>
          <label className="phone-lan-switch">
            <input type="checkbox" checked={lanOn} onChange={(e) => remote('remote_lan', { on: e.target.checked })} />
            {t('phone.lanSwitch')}
          </label>
          <div className={listening ? 'phone-listen on' : 'phone-listen'}>
            {!lanOn
              ? t('phone.lanOff')
              : listening
                ? `${t('phone.listening')}: ${lan.length > 0 ? lan.map((a) => `${a}:${port}`).join(' · ') : `0.0.0.0:${port}`}`
                : info?.listen_error
                  ? t('phone.listenError', { e: info.listen_error })
                  : t('phone.notListening')}
          </div>
          <div className="phone-paired">
            <span>{t('phone.pairedCount', { n: paired })}</span>
            <button className="ghost" disabled={paired === 0} onClick={() => remote('remote_forget')}>
              {t('phone.forget')}
            </button>
          </div>
        </div>
        <div className="phone-card">
          <div className="phone-card-title">{t('phone.howTitle')}</div>
          <ol className="phone-steps">
            <li>
              {t('phone.step1')}{' '}
              <a
                href={appPage}
                onClick={(e) => {
                  e.preventDefault();
                  invoke_command('open_url', { url: appPage }).catch(() => {});
                }}
              >
                {appPage.replace(/^https:\/\//, '')} ↗
              </a>
            </li>
            <li>{t('phone.step2')}</li>
            <li>{t('phone.step3')}</li>
          </ol>
        </div>
      </div>
    </div>
  );
}
