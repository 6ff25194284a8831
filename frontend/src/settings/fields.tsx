// Small controls the settings dialog and the setup share. Each writes one
// key of the working copy.
import type { ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { SECRET_MASK } from '../secrets';
import type { Settings } from '../tables';

export type SetKey = (key: string, value: string) => void;

export interface FieldProps {
  w: Settings;
  set: SetKey;
  k: string;
  label: ReactNode;
}

export function Text({
  w, set, k, label, placeholder, max, list, mono, filter, autoFocus, noCaps,
}: FieldProps & {
  placeholder?: string; max?: number; list?: string; mono?: boolean; filter?: (v: string) => string;
  autoFocus?: boolean; noCaps?: boolean;
}) {
  return (
    <label className="field">
      <span className="label">{label}</span>
      <input
        name={k}
        value={w[k] ?? ''}
        placeholder={placeholder}
        maxLength={max}
        list={list}
        autoFocus={autoFocus}
        className={mono ? 'mono' : undefined}
        spellCheck={mono || noCaps ? false : undefined}
        autoCapitalize={noCaps || mono ? 'off' : undefined}
        onChange={(e) => set(k, filter ? filter(e.target.value) : e.target.value)}
      />
    </label>
  );
}

/**
 * A masked field. A stored secret arrives only as the mask: the field then
 * stays empty with a "saved" placeholder, and only typed text replaces it.
 * Its erase button empties the stored one at the next Save.
 */
export function Secret({ w, set, k, label, base, mono }: FieldProps & { base: Settings; mono?: boolean }) {
  const { t } = useTranslation();
  const stored = base[k] === SECRET_MASK;
  const erased = stored && w[k] === '';
  const value = w[k] === SECRET_MASK ? '' : w[k] ?? '';
  return (
    <label className="field">
      <span className="label">{label}</span>
      <span className="secret-row">
        <input
          type="password"
          name={k}
          value={value}
          autoComplete="off"
          spellCheck={false}
          className={mono ? 'mono' : undefined}
          placeholder={erased ? t('sharing.secretErased') : stored ? t('settings.secretSaved') : undefined}
          onChange={(e) => set(k, e.target.value === '' && stored ? SECRET_MASK : e.target.value)}
        />
        {stored && w[k] === SECRET_MASK && (
          <button type="button" name={`erase-${k}`} title={t('sharing.secretEraseTitle')} onClick={() => set(k, '')}>
            {t('sharing.secretErase')}
          </button>
        )}
      </span>
    </label>
  );
}

/** "Share my spots": only while sharing with the site is on, which it follows. */
export function SpotShare({ w, set }: Pick<FieldProps, 'w' | 'set'>) {
  const { t } = useTranslation();
  const site = w.site_share === '1';
  return (
    <>
      <label className="check">
        <input
          type="checkbox"
          name="dx_share"
          disabled={!site}
          checked={site && w.dx_share !== '0'}
          onChange={(e) => set('dx_share', e.target.checked ? '1' : '0')}
        />
        <span>{t('dx.share')}</span>
      </label>
      <div className="hint">{t(site ? 'dx.shareHint' : 'sharing.spotsNeedSite')}</div>
    </>
  );
}

/** A check box; a missing or empty value shows the default. */
export function Check({ w, set, k, label, def = true, onlyOne }: FieldProps & { def?: boolean; onlyOne?: boolean }) {
  const v = w[k];
  const on = onlyOne ? v === '1' : v === undefined || v === '' ? def : v !== '0';
  return (
    <label className="check">
      <input type="checkbox" name={k} checked={on} onChange={(e) => set(k, e.target.checked ? '1' : '0')} />
      <span>{label}</span>
    </label>
  );
}

export function Choice({
  w, set, k, label, options, def = '', onChange,
}: FieldProps & { options: [string, string][]; def?: string; onChange?: (v: string) => void }) {
  return (
    <label className="field">
      <span className="label">{label}</span>
      <select
        name={k}
        value={w[k] || def}
        onChange={(e) => (onChange ? onChange(e.target.value) : set(k, e.target.value))}
      >
        {options.map(([value, text]) => (
          <option key={value} value={value}>{text}</option>
        ))}
      </select>
    </label>
  );
}

export function Hint({ children }: { children: ReactNode }) {
  return <div className="hint">{children}</div>;
}
