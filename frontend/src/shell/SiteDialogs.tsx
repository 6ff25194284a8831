// What the site and the updater show: a message, an offered update, the
// notes after an update. Each stays empty until the store has something.
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { invoke_command } from '../bridge';
import { app_store, useApp } from '../store';
import { Modal } from './Modal';

export function ServerMessageDialog() {
  const { t } = useTranslation();
  const msg = useApp((s) => s.serverMsg);
  if (!msg) return null;
  const close = () => app_store.getState().setServerMsg(null);
  return (
    <Modal className="server-msg" label={t('msg.title')}>
      <h2 className="modal-title">{msg.title || t('msg.title')}</h2>
      <p className="msg-text">{msg.text}</p>
      <div className="modal-footer">
        {msg.url && (
          <button type="button" onClick={() => invoke_command('open_url', { url: msg.url }).catch(() => {})}>
            {t('msg.open')}
          </button>
        )}
        <button type="button" className="primary" onClick={close}>{t('msg.close')}</button>
      </div>
    </Modal>
  );
}

export function UpdateDialog() {
  const { t } = useTranslation();
  const update = useApp((s) => s.update);
  if (!update) return null;
  const s = app_store.getState();
  const later = () => {
    s.saveSettings({ update_snooze_until: String(Date.now() + 86_400_000) }).catch(() => {});
    s.setUpdate(null);
  };
  const now = () => {
    s.setUpdate(null);
    s.showToast(t('update.installing', { v: update.version }));
    invoke_command('update_install', { lang: s.settings.language || 'en' }).catch((e) =>
      app_store.getState().showToast(t('update.failed', { e: String(e) })),
    );
  };
  return (
    <Modal className="update" label={t('update.title', { v: update.version })}>
      <h2 className="modal-title">{t('update.title', { v: update.version })}</h2>
      {update.notes && (
        <>
          <div className="hint">{t('update.lead')}</div>
          <div className="update-notes">{String(update.notes)}</div>
        </>
      )}
      <div className="hint">{t('update.how')}</div>
      <div className="modal-footer">
        <button type="button" onClick={later}>{t('update.later')}</button>
        <button type="button" className="primary" onClick={now}>{t('update.now')}</button>
      </div>
    </Modal>
  );
}

export function UpdatedDialog() {
  const { t } = useTranslation();
  const updated = useApp((s) => s.updated);
  const ok = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    if (updated) ok.current?.focus();
  }, [updated]);
  if (!updated) return null;
  return (
    <Modal className="updated" label={t('updated.lead')}>
      <img src="/brand-mark.svg" alt="" className="about-mark" />
      <h2 className="modal-title">{t('updated.lead')}</h2>
      <div className="mono">{String(updated.version ?? '')}</div>
      {updated.notes && <div className="update-notes">{String(updated.notes)}</div>}
      <div className="modal-footer">
        <button type="button" className="primary" ref={ok} onClick={() => app_store.getState().setUpdated(null)}>
          {t('updated.ok')}
        </button>
      </div>
    </Modal>
  );
}
