// A log from another program through the Logbook tab of the real core: it is
// imported, the comment of each record is edited in the entry form, and the
// export holds every field of the file as it was but for those comments.
// Also: the mode choice finds submodes, an export under a filter says it
// wrote the whole log, a file that is no ADIF is refused in both languages,
// and the Log QSO dialog keeps what was typed when the core refuses it.
//
//   node tests/e2e/logbook_roundtrip.mjs ADDRESS ARTIFACTS_DIR WORK_DIR
//
// Prints "ROUNDTRIP OK" and exits 0, or "ROUNDTRIP FAILED: <why>" and the page log.

import { readFileSync, writeFileSync } from 'node:fs';
import { check, core_only_page, open_program, run_browser_test } from './browser_common.mjs';

const [address, artifacts, work] = process.argv.slice(2);
if (!address || !artifacts || !work) {
  console.error('usage: logbook_roundtrip.mjs ADDRESS ARTIFACTS_DIR WORK_DIR');
  process.exit(2);
}
const origin = new URL(address);
const WAIT = 20_000;
const SOURCE = new URL('../fixtures/foreign_edit.adi', import.meta.url).pathname;

const logged = [];
const foreign = [];
const answers = [];

// Records of an ADIF text: upper-case name to value, lengths in bytes.
function read_adif(text) {
  const bytes = Buffer.from(text, 'utf8');
  const head = bytes.toString('latin1').search(/<eoh>/i);
  let i = head < 0 ? 0 : head + 5;
  const out = [];
  let rec = {};
  while ((i = bytes.indexOf('<', i)) >= 0) {
    const close = bytes.indexOf('>', i);
    const tag = bytes.subarray(i + 1, close).toString('utf8');
    i = close + 1;
    if (/^eor$/i.test(tag)) {
      out.push(rec);
      rec = {};
      continue;
    }
    const [name, len] = tag.split(':');
    rec[name.toUpperCase()] = bytes.subarray(i, i + Number(len)).toString('utf8');
    i += Number(len);
  }
  return out;
}

async function main(browser) {
  const { context, page } = await core_only_page(browser, origin, foreign, logged);
  page.on('dialog', async (d) => {
    const a = answers.shift();
    return a === undefined ? d.dismiss() : d.accept(String(a));
  });
  await open_program(page, address, WAIT);
  // The station's own call, locator and power of today: none of them may reach an old contact.
  await page.evaluate(() => window.__quorin.store.getState().saveSettings({ my_call: 'OK1TST', my_grid: 'JO70', my_power: '5', language: 'en' }));

  const rows = page.locator('.log table.qsos tbody tr:not(.spacer)');
  const rowOf = (call) => rows.filter({ has: page.locator('td.call', { hasText: new RegExp(`^${call}$`) }) });
  const toastIs = async (re, why) => {
    await page.waitForFunction((src) => new RegExp(src).test(document.querySelector('.toast')?.textContent ?? ''), re.source, { timeout: WAIT })
      .catch(async () => { throw new Error(`${why}: toast "${await page.locator('.toast').textContent().catch(() => '')}"`); });
  };
  const select = (scope, name) => page.locator(`${scope} select[name="${name}"]`);

  // The new contact being prepared: an edit must leave it as it is.
  await select('.entry', 'band').selectOption('40m');
  await page.locator('.entry input[name="freq"]').fill('7.155');
  await select('.entry', 'mode').selectOption('CW');

  answers.push(SOURCE);
  await page.locator('.log-toolbar .import-btn').click();
  await toastIs(/Imported 4, duplicates 0, skipped 0/, 'import');
  await rowOf('JA1XYZ').waitFor({ timeout: WAIT });
  const mode = async (call) => (await rowOf(call).locator('td').nth(7).textContent()).trim();
  check(await mode('K1ABC') === 'FT4' && await mode('DL1ABC') === 'USB' && await mode('UA3ABC') === 'PSK31',
    'the Mode column does not name the submodes');

  const source = read_adif(readFileSync(SOURCE, 'utf8'));
  for (const rec of source) {
    const call = rec.CALL;
    await rowOf(call).locator('.edit-btn').click();
    await page.locator('.entry', { hasText: 'Editing a QSO' }).waitFor({ timeout: WAIT });
    await page.locator('.entry [name="comment"]').fill(`edited ${call}`);
    await page.locator('.entry .save-btn').click();
    await rowOf(call).filter({ hasText: `edited ${call}` }).waitFor({ timeout: WAIT });
  }
  check(await select('.entry', 'band').inputValue() === '40m' && await page.locator('.entry input[name="freq"]').inputValue() === '7.155'
    && await select('.entry', 'mode').inputValue() === 'CW', 'an edit changed the new contact being prepared');

  const outFile = `${work}/roundtrip.adi`;
  answers.push(outFile);
  await page.locator('.log-toolbar .export-btn').click();
  await toastIs(/^Exported 4 QSOs$/, 'export');
  const got = read_adif(readFileSync(outFile, 'utf8'));
  check(got.length === source.length, `the export holds ${got.length} records`);
  // Field by field: what the file had, the edited comment, what completion
  // takes from the call, a position only where the file or a locator gives
  // one, and a submode written as the mode moved to its place.
  const derived = new Set(['COUNTRY', 'CQZ', 'ITUZ', 'CONT']);
  const modeAs = { USB: ['SSB', 'USB'], PSK31: ['PSK', 'PSK31'] };
  for (let i = 0; i < source.length; i++) {
    const want = { ...source[i], COMMENT: `edited ${source[i].CALL}` };
    if (modeAs[want.MODE]) [want.MODE, want.SUBMODE] = modeAs[want.MODE];
    const have = { ...got[i] };
    for (const k of derived) delete have[k];
    if (!want.LAT && want.GRIDSQUARE) {
      check(have.LAT && have.LON, `${want.CALL}: no position from its locator`);
      delete have.LAT;
      delete have.LON;
    }
    check(Math.abs(Number(have.FREQ) - Number(want.FREQ)) < 1e-9, `${want.CALL}: FREQ ${have.FREQ}`);
    have.FREQ = want.FREQ;
    const names = new Set([...Object.keys(want), ...Object.keys(have)]);
    const differ = [...names].filter((k) => want[k] !== have[k]).map((k) => `${k}: ${JSON.stringify(want[k])} → ${JSON.stringify(have[k])}`);
    check(differ.length === 0, `${want.CALL} changed: ${differ.join('; ')}`);
  }

  // The mode choice finds the submodes; DIGI every data mode.
  const shown = () => page.locator('.log-toolbar .log-count').textContent();
  for (const [choice, n] of [['FT4', 1], ['SSB', 1], ['PSK31', 1], ['DIGI', 3]]) {
    await select('.log-toolbar', 'mode').selectOption(choice);
    await page.waitForFunction((want) => document.querySelector('.log-toolbar .log-count')?.textContent === `Showing ${want}`, n, { timeout: WAIT })
      .catch(async () => { throw new Error(`mode ${choice}: ${await shown()}`); });
  }
  // Under a filter the export still writes the whole log, and says so.
  answers.push(`${work}/filtered.adi`);
  await page.locator('.log-toolbar .export-btn').click();
  await toastIs(/Exported the whole log, 4 QSOs/, 'filtered export');
  check(read_adif(readFileSync(`${work}/filtered.adi`, 'utf8')).length === 4, 'the filtered export is not the whole log');
  await select('.log-toolbar', 'mode').selectOption('');

  // Three thousand bytes of noise are no log, in either language.
  const noise = Buffer.alloc(3000);
  for (let i = 0, x = 7; i < noise.length; i++) noise[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 24;
  writeFileSync(`${work}/noise.bin`, noise);
  for (const [lang, re] of [['en', /^This file is not an ADIF log: nothing was imported$/], ['ru', /^Это не журнал ADIF: ничего не загружено$/]]) {
    await page.evaluate((l) => window.__quorin.store.getState().saveSettings({ language: l }), lang);
    answers.push(`${work}/noise.bin`);
    await page.locator('.log-toolbar .import-btn').click();
    await toastIs(re, `noise import (${lang})`);
  }
  await page.evaluate(() => window.__quorin.store.getState().saveSettings({ language: 'en' }));

  // The Log QSO dialog: a contact the core refuses stays in the dialog, as typed.
  await page.evaluate(() => window.__quorin.store.getState().setLogPrompt({
    qso_date: '20241345', time_on: '101500', call: 'SP1ABC', band: '20m', mode: 'FT8', freq: 14.074, rst_sent: '-10', rst_rcvd: '-07',
  }));
  const dialog = page.locator('.modal.logqso');
  await dialog.locator('input[name="comment"]').fill('tnx');
  await dialog.locator('button[type="submit"]').click();
  await dialog.locator('[role="alert"]', { hasText: /Not logged: the date 20241345 is not a day of the calendar/ }).waitFor({ timeout: WAIT });
  check(await dialog.locator('input[name="comment"]').inputValue() === 'tnx', 'the dialog lost what was typed');
  await page.screenshot({ path: `${artifacts}/logqso-refused.png` });
  await dialog.locator('button[type="button"]').click();
  check(await rowOf('SP1ABC').count() === 0, 'a refused contact is in the log');

  check(foreign.length === 0, `requests left the machine: ${foreign.join(', ')}`);
  await context.close();
}

await run_browser_test('ROUNDTRIP', WAIT, main, () => [
  ...(foreign.length ? [`foreign requests: ${foreign.join(', ')}`] : []),
  ...logged.map((l) => `  ${l}`),
]);
