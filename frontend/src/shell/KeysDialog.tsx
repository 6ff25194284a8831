import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { app_info_once } from '../app_info';
import { site_links } from '../site';
import { mod_key_label } from '../tables';
import { active_hotkey_rows } from './hotkeys';
import { Modal } from '../ui/Modal';
import { open_link } from '../links';

const open = (url: string) => open_link(url);

export function KeysDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation();
  const [version, setVersion] = useState('');
  useEffect(() => {
    let live = true;
    void app_info_once().then((info) => live && setVersion(info.app_version || info.version || ''));
    return () => {
      live = false;
    };
  }, []);
  const rows = active_hotkey_rows(mod_key_label());
  return (
    <Modal onBackdrop={onClose} className="keys-dialog" label={t('keys.title')}>
      <div className="about">
        <img src="/brand-mark.svg" alt="" className="about-mark" />
        <div className="about-text">
          <div className="about-name">
            Kestrelon {version && <span className="about-version mono">{version}</span>}
          </div>
          <div className="dim">{t('settings.aboutTagline')}</div>
          <div className="about-links">
            <a href={site_links.home()} onClick={(e) => (e.preventDefault(), open(site_links.home()))}>{t('settings.aboutVisit')}</a>
            <a href={site_links.terms()} onClick={(e) => (e.preventDefault(), open(site_links.terms()))}>{t('settings.terms')}</a>
            <a href={site_links.privacy()} onClick={(e) => (e.preventDefault(), open(site_links.privacy()))}>{t('settings.privacy')}</a>
          </div>
        </div>
      </div>
      <div className="about2">
        <div className="section-title">{t('settings.libs')}</div>
        <ul className="about-libs">
          <li>{t('settings.aboutLibsUi')}</li>
          <li>{t('settings.aboutLibsRadio')}</li>
          <li>{t('settings.aboutLibsNet')}</li>
          <li>{t('settings.aboutLibsData')}</li>
        </ul>
      </div>
      <h2 className="modal-title">{t('keys.title')}</h2>
      <div className="hint">{t('keys.hint')}</div>
      <table className="keys-table">
        <tbody>
          {rows.map((r) => (
            <tr key={r.id} data-key={r.id}>
              <td><kbd>{r.label}</kbd></td>
              <td>{t(`keys.${r.id}`)}</td>
            </tr>
          ))}
        </tbody>
      </table>
      <div className="modal-footer">
        <button type="button" onClick={onClose}>{t('settings.close')}</button>
      </div>
    </Modal>
  );
}
