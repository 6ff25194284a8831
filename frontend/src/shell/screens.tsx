// The shell's screens, each with its place and mounting rule.
import { CallInfoPanel, QsoEntry } from '../log/QsoEntry';
import { LogTab } from '../log/LogTab';
import { MapView } from '../map/MapView';
import { RemoteTab } from '../phone/RemoteTab';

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

export { ForecastTab } from '../forecast/ForecastTab';
export { SatellitesTab as SatsTab } from '../sats/SatellitesTab';
export { DxTab } from '../dx/DxTab';

export function PhoneTab({ active }: { active: boolean }) {
  return (
    <div className="tab-pane phone" hidden={!active}>
      <RemoteTab active={active} />
    </div>
  );
}

export { SettingsDialog } from '../settings/SettingsDialog';
export { SetupWizard as SetupDialog } from '../settings/SetupWizard';
