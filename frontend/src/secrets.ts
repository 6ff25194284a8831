import type { Settings } from './tables';

// The core answers a stored secret as this mask and ignores it when it comes
// back, so the page never holds the secret itself.
export const SECRET_MASK = '••••••••';
export const SECRET_KEYS = [
  'qrz_pass', 'hamqth_pass', 'lotw_pass', 'eqsl_pass', 'clublog_pass', 'clublog_api', 'qrzlog_key', 'lotw_cert_pass',
  'site_token', 'cloud_code',
] as const;

export function is_secret_key(key: string): boolean {
  return (SECRET_KEYS as readonly string[]).includes(key);
}

/** A secret the page may hand to a command: the typed text, or empty for "the stored one". */
export function typed_secret(value: string | undefined): string {
  return !value || value === SECRET_MASK ? '' : value;
}

/** The settings as the page keeps them: a stored secret only as the mask. */
export function mask_secrets(map: Settings): Settings {
  const out: Settings = {};
  for (const [k, v] of Object.entries(map)) out[k] = is_secret_key(k) && v ? SECRET_MASK : v;
  return out;
}
