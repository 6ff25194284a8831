// The WSJT-X listener's settings: read by the core at start, so a change
// takes effect at the next start of the program.
import { useTranslation } from 'react-i18next';
import type { Settings } from '../tables';
import { Check, Hint, Text, type SetKey } from './fields';

export function WsjtxBlock({ w, set }: { w: Settings; set: SetKey }) {
  const { t } = useTranslation();
  const F = { w, set };
  return (
    <>
      <h3>WSJT-X</h3>
      <Check {...F} k="wsjtx_enabled" label={t('wsjtx.enabled')} onlyOne />
      <Text {...F} k="wsjtx_port" label={t('wsjtx.port')} placeholder="2237" max={6} mono />
      <Text {...F} k="wsjtx_addr" label={t('wsjtx.group')} placeholder="239.255.0.1" max={15} mono />
      <Text {...F} k="wsjtx_log_from" label={t('wsjtx.logFrom')} placeholder="192.168.1.20" mono />
      <Hint>{t('wsjtx.hint')}</Hint>
    </>
  );
}
