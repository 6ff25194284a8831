import { afterEach, describe, expect, it } from 'vitest';
import { NOT_RUNNING } from './core_bridge';
import { is_offline_error, position_error_text, readable_error, save_error_text } from './errors';
import { change_language } from './i18n';

afterEach(() => change_language('ru'));

describe('readable_error', () => {
  // What the core and the browser answer, and what the page shows, in both languages.
  const table: [string, string, string][] = [
    ['amateur: Could not resolve host: celestrak.org',
      'No internet connection: celestrak.org cannot be found', 'Нет подключения к интернету: celestrak.org не найден'],
    ['Could not resolve host: rx.linkfanel.net',
      'No internet connection: rx.linkfanel.net cannot be found', 'Нет подключения к интернету: rx.linkfanel.net не найден'],
    ['Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server',
      '127.0.0.1 does not answer: check the internet connection', '127.0.0.1 не отвечает: проверьте подключение к интернету'],
    ['Operation timed out after 15000 milliseconds with 0 bytes received',
      'The server did not answer in time: check the internet connection', 'Сервер не ответил вовремя: проверьте подключение к интернету'],
    ['No such file or directory (os error 2)', 'The file was not found', 'Файл не найден'],
    ['/home/op/log.adi: No such file or directory (os error 2)', 'File not found: /home/op/log.adi', 'Файл не найден: /home/op/log.adi'],
    ['/tmp is not a regular file', '/tmp is a folder or a device, not a file', '/tmp — папка или устройство, а не файл'],
    [NOT_RUNNING, 'Kestrelon is not running — start it again', 'Kestrelon не запущен — запустите его снова'],
  ];

  it.each(table)('%s', (raw, english, russian) => {
    change_language('en');
    expect(readable_error(raw)).toBe(english);
    change_language('ru');
    expect(readable_error(raw)).toBe(russian);
  });

  it('keeps our own words before the library text and passes unknown texts through', () => {
    change_language('en');
    expect(readable_error('Update failed: Could not resolve host: example.org')).toBe('Update failed: No internet connection: example.org cannot be found');
    expect(readable_error(new Error('not an ADIF file'))).toBe('not an ADIF file');
    expect(readable_error('rig not found')).toBe('rig not found');
    expect(readable_error(undefined)).toBe('');
  });
});

describe('the core\'s own sentences', () => {
  // Radio, receiver, upload and recording failures as the core words them: the
  // English page keeps the core's sentence (library words become one), the
  // Russian page says it in Russian with the same values.
  const table: [string, string, string][] = [
    ['KiwiSDR my-kiwi.lan:8073: could not resolve the host name (host not found (authoritative))',
      'KiwiSDR my-kiwi.lan:8073 cannot be found: check the address and the internet connection',
      'KiwiSDR my-kiwi.lan:8073 не найден: проверьте адрес и подключение к интернету'],
    ['KiwiSDR 127.0.0.1:8073: Connection refused',
      'KiwiSDR 127.0.0.1:8073 does not accept the connection: check the address and the port',
      'KiwiSDR 127.0.0.1:8073 не принимает соединение: проверьте адрес и порт'],
    ['rigctld 127.0.0.1:4532: No route to host',
      'rigctld 127.0.0.1:4532 cannot be reached: check the network connection', 'rigctld 127.0.0.1:4532 недоступен: проверьте подключение к сети'],
    ['OpenWebRX hill.example:8073: Connection timed out',
      'OpenWebRX hill.example:8073 did not answer in time: check the address and the connection',
      'OpenWebRX hill.example:8073 не ответил вовремя: проверьте адрес и подключение'],
    ['KiwiSDR 10.0.0.5:8073 closed the connection (1000 going away now)',
      'KiwiSDR 10.0.0.5:8073 closed the connection (1000 going away now)', 'KiwiSDR 10.0.0.5:8073 закрыл соединение (1000 going away now)'],
    ['KiwiSDR 10.0.0.5:8073 closed the connection', 'KiwiSDR 10.0.0.5:8073 closed the connection', 'KiwiSDR 10.0.0.5:8073 закрыл соединение'],
    ['KiwiSDR 10.0.0.5:8073: timed out: no sound from the receiver in 20 s',
      'KiwiSDR 10.0.0.5:8073: timed out: no sound from the receiver in 20 s', 'KiwiSDR 10.0.0.5:8073: от приёмника нет звука 20 с'],
    ['KiwiSDR: busy: all 3 channels of this receiver that need no password are taken, the other 1 need the owner\'s password; try later or pick another one',
      'KiwiSDR: busy: all 3 channels of this receiver that need no password are taken, the other 1 need the owner\'s password; try later or pick another one',
      'KiwiSDR: занято: все каналы этого приёмника без пароля (3) заняты, остальным (1) нужен пароль владельца; попробуйте позже или выберите другой'],
    ['KiwiSDR: receiver is full (all channels busy)', 'KiwiSDR: receiver is full (all channels busy)', 'KiwiSDR: приёмник заполнен (все каналы заняты)'],
    ['nothing answered on /dev/ttyS0 at 57600 Bd', 'nothing answered on /dev/ttyS0 at 57600 Bd', 'На /dev/ttyS0 на скорости 57600 бод никто не ответил'],
    ['/dev/ttyUSB0: No such file or directory', '/dev/ttyUSB0 is not there: is the radio plugged in?', '/dev/ttyUSB0 нет в системе: подключён ли трансивер?'],
    ['/dev/ttyS0: in use by another program', '/dev/ttyS0: in use by another program', '/dev/ttyS0 занят другой программой'],
    ['no SDR dongle found on USB', 'no SDR dongle found on USB', 'SDR-свисток на USB не найден'],
    ['TQSL 255: 17:50:41: Error: Unable to initialize GTK+, is DISPLAY set properly?',
      'TQSL cannot start here: it needs a graphical desktop session', 'TQSL здесь не запускается: ему нужен графический рабочий стол'],
    ['TQSL 2: Rejected by LoTW', 'TQSL ended with code 2: Rejected by LoTW', 'TQSL завершился с кодом 2: Rejected by LoTW'],
    ['clublog: not set up', 'Club Log: not set up', 'Club Log: не настроено'],
    ['screen recording needs the program\'s window (it is not open in serve mode)',
      'screen recording needs the program\'s window (it is not open in serve mode)', 'Для записи экрана нужно окно программы, а в режиме сервера его нет'],
    // Texts it does not know stay as they came.
    ['KiwiSDR: redirect=http://x', 'KiwiSDR: redirect=http://x', 'KiwiSDR: redirect=http://x'],
  ];

  it.each(table)('%s', (raw, english, russian) => {
    change_language('en');
    expect(readable_error(raw)).toBe(english);
    change_language('ru');
    expect(readable_error(raw)).toBe(russian);
  });

  it('tells an offline computer from other failures', () => {
    expect(is_offline_error('kiwi list: Could not resolve host: rx.linkfanel.net')).toBe(true);
    expect(is_offline_error('Failed to connect to 127.0.0.1 port 9 after 0 ms: Couldn\'t connect to server')).toBe(true);
    expect(is_offline_error('kiwi list: HTTP 500')).toBe(false);
  });
});

describe('save_error_text', () => {
  // The system names no path on a failed save; the page names the folder that is wrong.
  const table: [string, string, string, string][] = [
    ['Is a directory (os error 21)', '/tmp', '/tmp is a folder: type the name of a file in it', '/tmp — это папка: укажите имя файла в ней'],
    ['No such file or directory (os error 2)', '/nonexistent-dir/x.adi', 'The folder /nonexistent-dir does not exist', 'Папки /nonexistent-dir нет'],
    ['Permission denied (os error 13)', '/x.adi', 'No permission to write into /', 'Нет прав на запись в /'],
    ['refused: /d/quorin.sqlite is a file of the open logbook', '/d/quorin.sqlite',
      '/d/quorin.sqlite is a file of the open logbook: choose another name', '/d/quorin.sqlite — файл открытого журнала: выберите другое имя'],
    ['Kestrelon is not running', '/tmp/x.adi', 'Kestrelon is not running — start it again', 'Kestrelon не запущен — запустите его снова'],
  ];
  it.each(table)('%s on %s', (raw, path, english, russian) => {
    change_language('en');
    expect(save_error_text(raw, path)).toBe(english);
    change_language('ru');
    expect(save_error_text(raw, path)).toBe(russian);
  });
});

describe('position_error_text', () => {
  it('names each refusal of the position service by its code, not by the browser text', () => {
    change_language('ru');
    expect(position_error_text({ code: 1, message: 'User denied Geolocation' })).toMatch(/^Компьютер не разрешает/);
    expect(position_error_text({ code: 2, message: 'Position unavailable' })).toMatch(/не знает своего положения/);
    expect(position_error_text({ code: 3, message: 'Timeout expired' })).toMatch(/не пришло вовремя/);
    change_language('en');
    expect(position_error_text({ code: 1, message: 'User denied Geolocation' })).toBe('The computer does not let the page know its position: allow it, or type the locator');
  });
});
