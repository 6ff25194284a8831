import i18next from 'i18next';
import { initReactI18next } from 'react-i18next';
import { en } from './en';
import { ru } from './ru';

export const resources = { ru: { translation: ru }, en: { translation: en } };

export const i18n = i18next.createInstance();
void i18n.use(initReactI18next).init({
  resources,
  lng: 'ru',
  fallbackLng: 'en',
  interpolation: { escapeValue: false },
  initAsync: false,
});

export const t = (key: string, values?: Record<string, unknown>): string => i18n.t(key, values as any) as string;

export function change_language(code: string): void {
  void i18n.changeLanguage(code);
  // The document says which language it is in (spelling, quotes, screen readers).
  if (typeof document !== 'undefined') document.documentElement.lang = code;
}

/** The setting wins; otherwise Russian for Russian, Ukrainian and Belarusian browsers. */
export function pick_language(setting: string | undefined, browserLanguage: string | undefined): 'ru' | 'en' | string {
  if (setting) return setting;
  return /^(ru|uk|be)/i.test(browserLanguage ?? '') ? 'ru' : 'en';
}

/** A whole number with the digit grouping of the page's language. */
export const number_text = (n: number): string => Math.round(n).toLocaleString(i18n.language);

/** A distance in km, grouped and with the unit of the page's language. */
export const km_text = (km: number): string => `${number_text(km)} ${t('app.u_km')}`;

/** A frequency in MHz with the decimal sign and the unit of the page's language ("7,155 МГц"). */
export const mhz_text = (mhz: number, digits = 3): string =>
  `${mhz.toLocaleString(i18n.language, { minimumFractionDigits: digits, maximumFractionDigits: digits, useGrouping: false })} ${t('units.mhz')}`;
