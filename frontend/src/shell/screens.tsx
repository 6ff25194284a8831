// Screens that arrive with later work. Each keeps its place and mounting rule
// in the shell and shows what it will be.
import { useTranslation } from 'react-i18next';
import { app_store, useApp } from '../store';
import { Modal } from './Modal';
import { CallInfoPanel, QsoEntry } from '../log/QsoEntry';
import { LogTab } from '../log/LogTab';
import { MapView } from '../map/MapView';

function Placeholder({ title, hint, className }: { title: string; hint?: string; className: string }) {
  return (
    <section className={`placeholder ${className}`} data-screen={className}>
      <div className="placeholder-title">{title}</div>
      {hint && <div className="hint">{hint}</div>}
    </section>
  );
}

export function EntryPanel() {
  return (
    <>
      <QsoEntry />
      <CallInfoPanel />
    </>
  );
}

export function MapPane() {
  return <MapView />;
}

export function LogPane() {
  return <LogTab />;
}

export { RadioTab } from '../radio/RadioTab';

export function ForecastTab() {
  const { t } = useTranslation();
  return (
    <div className="tab-pane forecast">
      <Placeholder className="forecast-pane" title={t('nav.tabForecast')} hint={t('nav.tabForecastHint')} />
    </div>
  );
}

export function SatsTab({ active }: { active: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="tab-pane sats" hidden={!active}>
      <Placeholder className="sats-pane" title={t('nav.tabSats')} hint={t('nav.tabSatsHint')} />
    </div>
  );
}

export function DxTab({ active }: { active: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="tab-pane dx" hidden={!active}>
      <Placeholder className="dx-pane" title={t('nav.tabDx')} hint={t('nav.tabDxHint')} />
    </div>
  );
}

export function PhoneTab({ active }: { active: boolean }) {
  const { t } = useTranslation();
  return (
    <div className="tab-pane phone" hidden={!active}>
      <Placeholder className="phone-pane" title={t('phone.title')} hint={t('nav.tabPhoneHint')} />
    </div>
  );
}

function LanguageField({ label }: { label: string }) {
  const language = useApp((s) => s.settings.language || '');
  const choose = (code: string) =>
    app_store.getState().saveSettings({ language: code }).catch((e) => app_store.getState().showToast(String(e)));
  return (
    <label className="field">
      <span className="label">{label}</span>
      <select name="language" value={language} onChange={(e) => void choose(e.target.value)}>
        {!language && <option value="" />}
        <option value="ru">Русский</option>
        <option value="en">English</option>
      </select>
    </label>
  );
}

export function SettingsDialog() {
  const { t } = useTranslation();
  const close = () => app_store.getState().openSettings(false);
  return (
    <Modal onBackdrop={close} className="settings" label={t('settings.title')}>
      <h2 className="modal-title">{t('settings.title')}</h2>
      <div className="section-title">{t('settings.general')}</div>
      <LanguageField label={t('settings.language')} />
      <div className="modal-footer">
        <button type="button" onClick={close}>{t('settings.close')}</button>
      </div>
    </Modal>
  );
}

export function SetupDialog() {
  const { t } = useTranslation();
  return (
    <Modal className="wiz" label={t('setup.title')}>
      <h2 className="modal-title">{t('setup.title')}</h2>
      <LanguageField label={t('setup.language')} />
      <div className="modal-footer">
        <button type="button" className="primary" onClick={() => app_store.getState().openSetup(false)}>
          {t('setup.skip')}
        </button>
      </div>
    </Modal>
  );
}
