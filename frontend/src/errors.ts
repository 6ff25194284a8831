// Error texts as the user reads them. The core and the browser answer in
// the words of their libraries ("Could not resolve host: …", "(os error 2)",
// "User denied Geolocation"); the known ones become a sentence in the page's
// language that says what is missing, the rest stays as it came.
import { t } from './i18n';

type Rule = [RegExp, (m: RegExpMatchArray) => string];

const host_of = (h: string) => h.replace(/[.,;:)]+$/, '');

// Tried in order on the whole text; the first that matches replaces the
// library's words (and whatever technical prefix stands before them).
const RULES: Rule[] = [
  [/Could not resolve (?:host|proxy): (\S+)/, (m) => t('app.err_noHost', { host: host_of(m[1]) })],
  [/Failed to connect to (\S+?)(?: port \d+)?(?: after \d+ ms)?: .*/, (m) => t('app.err_noConnect', { host: host_of(m[1]) })],
  [/(?:Operation|Connection) timed out.*|Timeout was reached.*/, () => t('app.err_timeout')],
  [/SSL (?:certificate problem|connect error|peer certificate).*/, () => t('app.err_tls')],
  [/(?:(\/[^:]*): )?No such file or directory(?: \(os error 2\))?/, (m) => (m[1] ? t('app.err_noFileAt', { path: m[1] }) : t('app.err_noFile'))],
  [/(?:(\/[^:]*): )?Permission denied(?: \(os error 13\))?/, (m) => (m[1] ? t('app.err_noAccessAt', { path: m[1] }) : t('app.err_noAccess'))],
  [/(\/.*?) is not a regular file/, (m) => t('app.err_notFile', { path: m[1] })],
  // The bridge's own refusals (its NOT_RUNNING and OPEN_ELSEWHERE).
  [/^Kestrelon is not running$/, () => t('app.notRunning')],
  [/^Kestrelon is open in another window$/, () => t('app.openElsewhere')],
];

/** The browser's position errors by their code (1 refused, 2 unknown, 3 too slow). */
export function position_error_text(e: { code?: number; message?: string } | null | undefined): string {
  if (e?.code === 1) return t('app.err_geoDenied');
  if (e?.code === 2) return t('app.err_geoUnknown');
  if (e?.code === 3) return t('app.err_geoTimeout');
  return readable_error(e?.message ?? '');
}

/** A readable sentence for an error of a command, a fetch or the browser. */
export function readable_error(e: unknown): string {
  const text = e instanceof Error ? e.message : typeof e === 'string' ? e : e == null ? '' : String(e);
  for (const [re, say] of RULES) {
    const m = text.match(re);
    if (!m || m.index === undefined) continue;
    // What stood before the library's words: kept when it reads as text of
    // ours ("Update failed: "), dropped when it is a bare technical label
    // ("amateur: ", "kiwi list: ").
    const before = text.slice(0, m.index).replace(/^(?:[a-z][\w .-]*: )+/, '');
    return before + say(m) + text.slice(m.index + m[0].length);
  }
  return text;
}
