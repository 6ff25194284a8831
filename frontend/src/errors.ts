// Error texts as the user reads them. The core and the browser answer in
// the words of their libraries ("Could not resolve host: …", "(os error 2)",
// "User denied Geolocation") and in the core's own English sentences
// ("nothing answered on /dev/ttyS0 at 57600 Bd"); the known ones become a
// sentence in the page's language, the rest stays as it came. The core's
// texts stay English for its log and tests; only the page translates them.
import { t } from './i18n';

type Rule = [RegExp, (m: RegExpMatchArray) => string];

const host_of = (h: string) => h.replace(/[.,;:)]+$/, '');
const say = (key: string, values?: Record<string, unknown>) => t(`errs.${key}`, values);
// "who" is what stood before the library's words ("KiwiSDR h:p", "/dev/ttyUSB0").
const about = (m: RegExpMatchArray, key: string) => (m[1] ? say(key, { who: m[1] }) : say(`${key}Bare`));

// The online logbooks by the core's names for them.
const SERVICE_NAMES: Record<string, string> = { qrz: 'QRZ.com', clublog: 'Club Log', eqsl: 'eQSL', lotw: 'LoTW' };

// KiwiSDR's refusals by the server's own word, as the core words them.
const KIWI: [string, RegExp][] = [
  ['kiwiPassword', /^wrong password$/],
  ['kiwiNeedsPwd', /^this receiver needs the owner's password$/],
  ['kiwiStarting', /^the receiver is still starting up; try again in a minute$/],
  ['kiwiBlocked', /^this receiver does not allow connections from your address$/],
  ['kiwiOnePerIp', /^this receiver allows one connection per address and one from yours is still open; wait a few seconds and try again$/],
  ['kiwiUpdating', /^the receiver is updating its database; try again in a minute$/],
  ['kiwiOffline', /^receiver is offline$/],
  ['kiwiNoApi', /^this receiver does not allow API clients \(owner set 0 API channels\); pick another one$/],
  ['kiwiFull', /^receiver is full \(all channels busy\)$/],
];

// Tried in order on the whole text; the first that matches replaces the
// library's words (and whatever technical prefix stands before them).
const RULES: Rule[] = [
  // The download library's words.
  [/Could not resolve (?:host|proxy): (\S+)/, (m) => t('app.err_noHost', { host: host_of(m[1]) })],
  [/Failed to connect to (\S+?)(?: port \d+)?(?: after \d+ ms)?: .*/, (m) => t('app.err_noConnect', { host: host_of(m[1]) })],
  [/(?:Operation|Connection) timed out (?:after|while).*|Timeout was reached.*/, () => t('app.err_timeout')],
  [/SSL (?:certificate problem|connect error|peer certificate).*/, () => t('app.err_tls')],

  // Web receivers.
  [/^(KiwiSDR|OpenWebRX) (\S+?) closed the connection( \(.*\))?$/, (m) => say('closed', { rx: m[1], addr: m[2], why: m[3] ?? '' })],
  [/^OpenWebRX refused: (\S+?) closed the connection at once( \(.*\))?$/, (m) => say('owrxRefused', { addr: m[1], why: m[2] ?? '' })],
  [/^KiwiSDR (\S+?): timed out: no sound from the receiver in (\d+) s$/, (m) => say('noSound', { addr: m[1], s: m[2] })],
  [/^(KiwiSDR|OpenWebRX) connection lost: .*$/, (m) => say('lost', { rx: m[1] })],
  [/^KiwiSDR: busy: all (\d+) channels of this receiver that need no password are taken, the other (\d+) need the owner's password; try later or pick another one$/,
    (m) => say('kiwiBusyPwd', { free: m[1], rest: m[2] })],
  [/^KiwiSDR: connection refused \(code (\w+)\)$/, (m) => say('kiwiRefusedCode', { code: m[1] })],
  [/^KiwiSDR: daily limit: this receiver allows (\d+) minutes a day from one address and today's are used up; pick another one$/,
    (m) => say('kiwiDaily', { m: m[1] })],
  [/^KiwiSDR: (.*)$/, (m) => {
    const known = KIWI.find(([, re]) => re.test(m[1]));
    return known ? say(known[0]) : m[0];
  }],
  [/^OpenWebRX: no profile of this receiver covers ([\d.]+) MHz$/, (m) => say('owrxNoProfile', { f: m[1] })],

  // Radios, ports and the dongle.
  [/^nothing answered on (.+) at (\d+) Bd$/, (m) => say('rigSilent', { port: m[1], baud: m[2] })],
  [/^no serial port found: is the radio plugged in and switched on\?$/, () => say('noSerial')],
  [/^no radio answered$/, () => say('noRadio')],
  [/^no rig found$/, () => say('noRig')],
  [/^no serial port chosen$/, () => say('noPortChosen')],
  [/^(.+): in use by another program$/, (m) => say('portBusy', { port: m[1] })],
  [/^(\/dev\/\S+): No such file or directory(?: \(os error 2\))?$/, (m) => say('portMissing', { port: m[1] })],
  [/^(\/dev\/\S+): Permission denied(?: \(os error 13\))?$/, (m) => say('portDenied', { port: m[1] })],
  [/^the sound input stopped$/, () => say('rigSoundStopped')],
  [/^no SDR dongle found on USB$/, () => say('noDongle')],
  [/^the dongle could not be opened \(Linux: .*\)$/, () => say('dongleBlocked')],
  [/^the dongle sends nothing$/, () => say('dongleSilent')],

  // A link that cannot be made, after the name of what it went to.
  [/^(?:(.*\S): )?(?:could not resolve the host name \(.*\)|Name or service not known|Temporary failure in name resolution|No address associated with hostname|[Hh]ost not found \((?:non-)?authoritative\).*|no address)$/,
    (m) => about(m, 'hostUnknown')],
  [/^(?:(.*\S): )?Connection refused(?: \(os error 111\))?$/, (m) => about(m, 'refused')],
  [/^(?:(.*\S): )?(?:Network is unreachable|No route to host)(?: \(os error 11[03]\))?$/, (m) => about(m, 'unreachable')],
  [/^(?:(.*\S): )?(?:Connection|Operation) timed out(?: \(os error 110\))?$/, (m) => about(m, 'slow')],

  // Uploads to the online logbooks.
  [/^TQSL \d+: .*Unable to initialize GTK\+.*$/, () => say('tqslNoDesktop')],
  [/^TQSL 11: .*$/, () => say('tqslOffline')],
  [/^TQSL 8: .*$/, () => say('tqslAllSent')],
  [/^TQSL 9: .*$/, () => say('tqslSomeSent')],
  [/^TQSL (\d+): (.*)$/, (m) => say('tqslCode', { code: m[1], text: m[2] })],
  [/^TQSL: no result within (\d+) minutes$/, (m) => say('tqslSlow', { n: m[1] })],
  [/^LoTW: the TQSL program is not installed$/, () => say('tqslMissing')],
  [/^LoTW: the station location name from TQSL is not set$/, () => say('tqslNoLocation')],
  [/^Club Log: the application key is missing$/, () => say('clublogKey')],
  [/^eQSL: login refused$/, () => say('eqslRefused')],
  [/^(qrz|clublog|eqsl|lotw): not set up$/, (m) => say('notSetUp', { service: SERVICE_NAMES[m[1]] })],
  [/^an upload is running already$/, () => say('uploadRunning')],

  // Serve mode has no window to record.
  [/^screen recording needs the program's window \(it is not open in serve mode\)$/, () => say('screenServe')],

  // Files.
  [/(?:(\/[^:]*): )?No such file or directory(?: \(os error 2\))?/, (m) => (m[1] ? t('app.err_noFileAt', { path: m[1] }) : t('app.err_noFile'))],
  [/(?:(\/[^:]*): )?Permission denied(?: \(os error 13\))?/, (m) => (m[1] ? t('app.err_noAccessAt', { path: m[1] }) : t('app.err_noAccess'))],
  [/(\/.*?) is not a regular file/, (m) => t('app.err_notFile', { path: m[1] })],
  // The bridge's own refusals (its NOT_RUNNING and OPEN_ELSEWHERE).
  [/^Kestrelon is not running$/, () => t('app.notRunning')],
  [/^Kestrelon is open in another window$/, () => t('app.openElsewhere')],
];

const text_of = (e: unknown): string =>
  e instanceof Error ? e.message : typeof e === 'string' ? e : e == null ? '' : String(e);

/** The browser's position errors by their code (1 refused, 2 unknown, 3 too slow). */
export function position_error_text(e: { code?: number; message?: string } | null | undefined): string {
  if (e?.code === 1) return t('app.err_geoDenied');
  if (e?.code === 2) return t('app.err_geoUnknown');
  if (e?.code === 3) return t('app.err_geoTimeout');
  return readable_error(e?.message ?? '');
}

/** A readable sentence for an error of a command, a fetch or the browser. */
export function readable_error(e: unknown): string {
  const text = text_of(e).trim();
  for (const [re, say_it] of RULES) {
    const m = text.match(re);
    if (!m || m.index === undefined) continue;
    // What stood before the library's words: kept when it reads as text of
    // ours ("Update failed: "), dropped when it is a bare technical label
    // ("amateur: ", "kiwi list: ").
    const before = text.slice(0, m.index).replace(/^(?:[a-z][\w .-]*: )+/, '');
    return before + say_it(m) + text.slice(m.index + m[0].length);
  }
  return text;
}

/** Whether an error only says the computer is offline (a name not found, a server that does not answer). */
export function is_offline_error(e: unknown): boolean {
  return /Could not resolve (?:host|proxy)|Failed to connect to|Timeout was reached|(?:Operation|Connection) timed out/.test(text_of(e));
}

// The folder a path lies in, as the user typed it.
const folder_of = (path: string) => {
  const cut = path.replace(/\/+$/, '').lastIndexOf('/');
  return cut < 0 ? '.' : cut === 0 ? '/' : path.slice(0, cut);
};

/**
 * An error of saving to `path`. The system's words name no file ("Is a
 * directory", "No such file or directory"), and a missing folder is not a
 * missing file: on a save these say what is wrong with the path.
 */
export function save_error_text(e: unknown, path: string): string {
  const text = text_of(e);
  const dir = folder_of(path);
  if (/Is a directory|os error 21\)/.test(text)) return say('saveIsFolder', { path });
  if (/No such file or directory|os error 2\)/.test(text)) return say('saveNoFolder', { dir });
  if (/Not a directory|os error 20\)/.test(text)) return say('saveNoFolder', { dir });
  if (/Permission denied|os error 13\)/.test(text)) return say('saveDenied', { dir });
  if (/Read-only file system|os error 30\)/.test(text)) return say('saveReadOnly', { dir });
  if (/No space left on device|os error 28\)/.test(text)) return say('saveFull');
  const own = text.match(/^refused: (.+) is (a file of the open logbook|the data folder)$/);
  if (own) return say(own[2] === 'the data folder' ? 'saveDataFolder' : 'saveLogbook', { path: own[1] });
  return readable_error(text);
}
