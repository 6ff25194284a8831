import { afterEach, describe, expect, it } from 'vitest';
import { NOT_RUNNING } from './core_bridge';
import { position_error_text, readable_error } from './errors';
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
