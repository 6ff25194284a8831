// What the site and the updater show: a message, an offered or fetched
// update, the notes after an update. Each stays empty until the store has something.
import { useEffect, useRef } from 'react';
import { useTranslation } from 'react-i18next';
import { app_store, useApp } from '../store';
import { mark_message_seen } from '../tasks/checkin';
import { install_update, snooze_updates } from '../tasks/updates';
import { Modal } from '../ui/Modal';
import { open_link } from '../links';

const open_url = (url: string) => open_link(url);

function url_host(url: string): string {
  try {
    return new URL(url).host || url;
  } catch {
    return url;
  }
}

export function ServerMessageDialog() {
  const { t } = useTranslation();
  const msg = useApp((s) => s.serverMsg);
  if (!msg) return null;
  const close = () => {
    mark_message_seen(msg.id, msg.repeat);
    app_store.getState().setServerMsg(null);
  };
  return (
    <Modal className="server-msg" label={t('msg.title')}>
      <h2 className="modal-title">{msg.title || t('msg.title')}</h2>
      <p className="msg-text">{msg.text}</p>
      {msg.url && (
        <a href={msg.url} className="msg-link" onClick={(e) => (e.preventDefault(), open_url(msg.url))}>
          {url_host(msg.url)} ↗
        </a>
      )}
      <div className="modal-footer">
        <button type="button" onClick={close}>{t('msg.close')}</button>
        {msg.url && (
          <button type="button" className="primary" onClick={() => open_url(msg.url)}>
            {t('msg.open')}
          </button>
        )}
      </div>
    </Modal>
  );
}

export function UpdateDialog() {
  const { t } = useTranslation();
  const update = useApp((s) => s.update);
  const autoUpdate = useApp((s) => s.settings.auto_update);
  if (!update) return null;
  const s = app_store.getState();
  if (update.path) {
    return (
      <Modal className="update" label={t('update.title', { v: update.version })}>
        <h2 className="modal-title">{t('update.title', { v: update.version })}</h2>
        <div className="hint update-path">{t('update.downloaded', { v: update.version, path: update.path })}</div>
        <div className="modal-footer">
          <button type="button" className="primary" onClick={() => s.setUpdate(null)}>{t('msg.close')}</button>
        </div>
      </Modal>
    );
  }
  const always = () => {
    s.saveSettings({ auto_update: '1' }).catch(() => {});
    void install_update(update);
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
        <button type="button" onClick={snooze_updates}>{t('update.later')}</button>
        {autoUpdate === '0' && <button type="button" onClick={always}>{t('update.always')}</button>}
        <button type="button" className="primary" onClick={() => void install_update(update)}>{t('update.now')}</button>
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
