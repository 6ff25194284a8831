// Screens that arrive with later work. Each keeps its place and mounting rule
// in the shell and shows what it will be.
import { useTranslation } from 'react-i18next';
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

export function RadioTab({ active, compact }: { active: boolean; compact: boolean }) {
  const { t } = useTranslation();
  return (
    <div className={`sdr${compact ? ' compact' : ''}`} hidden={!active}>
      <Placeholder className="radio-pane" title={t('nav.tabSdr')} />
    </div>
  );
}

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

export { SettingsDialog } from '../settings/SettingsDialog';
export { SetupWizard as SetupDialog } from '../settings/SetupWizard';
