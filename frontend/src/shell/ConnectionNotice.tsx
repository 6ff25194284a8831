// Covers the whole page while the core cannot be reached: when the program
// has stopped, or when another window or tab took the core over.
import { useSyncExternalStore } from 'react';
import { useTranslation } from 'react-i18next';
import type { Bridge } from '../core_bridge';

export function ConnectionNotice({ bridge }: { bridge: Pick<Bridge, 'status' | 'on_status' | 'reconnect'> }) {
  const { t } = useTranslation();
  const status = useSyncExternalStore(bridge.on_status, bridge.status);
  if (status !== 'down' && status !== 'replaced') return null;
  return (
    <div className={`conn-notice ${status}`} role="alertdialog" aria-modal="true">
      <div className="conn-box">
        <p>{status === 'down' ? t('app.notRunning') : t('app.openElsewhere')}</p>
        {status === 'replaced' && (
          <button type="button" className="primary" onClick={() => bridge.reconnect()}>
            {t('app.useHere')}
          </button>
        )}
      </div>
    </div>
  );
}
