import { useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import type { Qso } from '../api';
import { locator_center } from '../geo/locator';
import { mhz_text } from '../i18n';
import { app_store, useApp } from '../store';
import { log_qso_now, setFt8 } from '../tasks/sequencer';
import { qso_when } from './layout';

type Editable = 'call' | 'rst_sent' | 'rst_rcvd' | 'gridsquare' | 'name' | 'qth' | 'comment';

const trimmed = (v: unknown) => {
  const s = String(v ?? '').trim();
  return s ? s : null;
};

/** The QSO to log from what the dialog holds; null while the call is empty. */
export function finish_prompt(q: Qso & { _source?: string }): Qso | null {
  const call = String(q.call ?? '').trim().toUpperCase();
  if (!call) return null;
  const { _source, ...rest } = q;
  void _source;
  const grid = String(q.gridsquare ?? '').trim().toUpperCase();
  return { ...rest, call, gridsquare: grid || null, name: trimmed(q.name), qth: trimmed(q.qth), comment: trimmed(q.comment) };
}

export function LogQsoDialog() {
  const prompt = useApp((s) => s.logPrompt);
  return prompt ? <LogQsoForm key={`${prompt.call}|${prompt.qso_date}|${prompt.time_on}`} prompt={prompt} /> : null;
}

function LogQsoForm({ prompt }: { prompt: Qso & { _source?: string } }) {
  const { t } = useTranslation();
  const [q, setQ] = useState(prompt);
  const [busy, setBusy] = useState(false);
  const [failed, setFailed] = useState<string | null>(null);
  // The same test as the New QSO form's: a locator that is none is not sent.
  const [badGrid, setBadGrid] = useState(false);
  const ok = useRef<HTMLButtonElement>(null);
  useEffect(() => ok.current?.focus(), []);

  const field = (key: Editable, label: string, mono = false) => (
    <label className="field">
      <span className="label">{label}</span>
      <input
        name={key}
        className={mono ? 'mono' : undefined}
        value={String(q[key] ?? '')}
        aria-invalid={key === 'gridsquare' && badGrid ? true : undefined}
        onChange={(e) => {
          setQ({ ...q, [key]: e.target.value });
          if (key === 'gridsquare') setBadGrid(false);
        }}
      />
    </label>
  );

  // The dialog closes once the core has stored the contact; a refusal keeps
  // it open with what was typed and the reason.
  const submit = async () => {
    const qso = finish_prompt(q);
    if (!qso || busy) return;
    if (qso.gridsquare && !locator_center(qso.gridsquare)) {
      setFailed(null);
      setBadGrid(true);
      return;
    }
    const s = app_store.getState();
    setBusy(true);
    setFailed(null);
    let said = '';
    const stored = await log_qso_now(qso, {
      setFt8, reload: s.reload, showToast: (text) => {
        said = text;
        s.showToast(text);
      },
    });
    if (stored) {
      if (app_store.getState().logPrompt === prompt) app_store.getState().setLogPrompt(null);
      return;
    }
    setBusy(false);
    setFailed(said);
  };

  const freq = typeof q.freq === 'number' ? mhz_text(q.freq, 4) : '';
  return (
    <div className="modal-backdrop">
      <form
        className="modal logqso"
        role="dialog"
        aria-label={t('ft8.logTitle')}
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <h2 className="modal-title">{t('ft8.logTitle')}</h2>
        {field('call', t('entry.call'), true)}
        <div className="logqso-when">
          <span className="label">{t('ft8.logWhen')}</span>{' '}
          <span className="mono">{qso_when(String(q.qso_date ?? ''), String(q.time_on ?? ''))}</span>
          <div className="mono dim">{[q.band, q.mode, freq].filter(Boolean).join(' · ')}</div>
        </div>
        <div className="row c2">
          {field('rst_sent', t('entry.rstSent'), true)}
          {field('rst_rcvd', t('entry.rstRcvd'), true)}
        </div>
        {field('gridsquare', t('entry.grid'), true)}
        {field('name', q._source ? `${t('entry.name')} ${q._source} ✓` : t('entry.name'))}
        {field('qth', t('entry.qth'))}
        {field('comment', t('entry.comment'))}
        {q.prop_mode === 'INTERNET' && <div className="hint">{t('ft8.logVia')}</div>}
        {badGrid && <div className="form-error" role="alert" data-problem="badGrid">{t('entry.badGrid')}</div>}
        {failed !== null && <div className="form-error" role="alert">{t('log.notLogged', { e: failed })}</div>}
        <div className="modal-footer">
          <button type="button" onClick={() => app_store.getState().setLogPrompt(null)}>
            {t('ft8.logCancel')}
          </button>
          <button type="submit" className="primary" ref={ok} disabled={busy}>
            {t('ft8.logOk')}
          </button>
        </div>
      </form>
    </div>
  );
}
