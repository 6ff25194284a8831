// Drives the Logbook tab in headless Chromium against the real core: a German
// call shows its country while typed, is saved, survives a reload, is edited
// and deleted; a generated ADIF file is imported and exported through the
// page's path prompts; the map shows the saved contact's square. Nothing may
// be fetched from any host but the core's own address.
//
//   node tests/e2e/logbook.mjs ADDRESS ARTIFACTS_DIR WORK_DIR
//
// Prints "LOGBOOK OK" and exits 0, or "LOGBOOK FAILED: <why>" and the page log.

import { check, core_connected, core_only_page, open_program, run_browser_test } from './browser_common.mjs';
import { readFileSync, writeFileSync, existsSync } from 'node:fs';

const [address, artifacts, work] = process.argv.slice(2);
if (!address || !artifacts || !work) {
  console.error('usage: logbook.mjs ADDRESS ARTIFACTS_DIR WORK_DIR');
  process.exit(2);
}
const origin = new URL(address);
const WAIT = 20_000;
const IMPORT_N = 300;

const logged = [];
const foreign = [];
// Answers for the page's prompt and confirm boxes, taken in order.
const answers = [];
const asked = [];

export function adif(n) {
  const f = (k, v) => `<${k}:${String(v).length}>${v}`;
  const out = ['generated for the logbook test <ADIF_VER:5>3.1.4 <EOH>\n'];
  const bands = [['20m', 14.074], ['40m', 7.074], ['15m', 21.074]];
  for (let i = 0; i < n; i++) {
    const letters = String.fromCharCode(65 + (i % 26), 65 + (Math.floor(i / 26) % 26), 65 + (Math.floor(i / 676) % 26));
    const [band, freq] = bands[i % 3];
    const day = String(1 + (i % 28)).padStart(2, '0');
    const time = `${String(i % 24).padStart(2, '0')}${String(i % 60).padStart(2, '0')}00`;
    out.push(
      [f('CALL', `OK${i % 10}${letters}`), f('QSO_DATE', `202505${day}`), f('TIME_ON', time), f('BAND', band),
        f('FREQ', freq), f('MODE', 'FT8'), f('RST_SENT', '-10'), f('RST_RCVD', '-12'), '<EOR>\n'].join(' '),
    );
  }
  return out.join('');
}

const FOREIGN = new URL('../fixtures/foreign_log.adi', import.meta.url).pathname;

// Texts of the log screen that do not fit their box (shared with the window test).
const cut_labels = `(() => { ${readFileSync(new URL('./cut_labels.js', import.meta.url), 'utf8')} })()`;

async function main(browser) {
  // A socket to anyone but the core is refused as well; the core's is passed on as it is.
  const { context, page } = await core_only_page(browser, origin, foreign, logged, { viewport: { width: 1440, height: 900 }, socket: () => {} });
  page.on('dialog', async (d) => {
    asked.push(`${d.type()}: ${d.message()}`);
    const a = answers.shift();
    if (a === undefined || a === false) return d.dismiss();
    return d.type() === 'prompt' ? d.accept(String(a)) : d.accept();
  });

  await open_program(page, address, WAIT);
  await core_connected(page, WAIT);
  // A station locator, so that distance, bearing and the own square show.
  await page.evaluate(() => window.__kestrelon.invoke_command('save_settings', { settings: { my_call: 'OK1TST', my_grid: 'JO70' } }));

  const rows = page.locator('.log table.qsos tbody tr:not(.spacer)');
  const rowOf = (call) => rows.filter({ has: page.locator('td.call', { hasText: new RegExp(`^${call}$`) }) });
  const toast = page.locator('.toast');
  const waitToast = async (re, why) => {
    await page.waitForFunction((src) => new RegExp(src).test(document.querySelector('.toast')?.textContent ?? ''), re.source, { timeout: WAIT })
      .catch(async () => { throw new Error(`${why}: toast "${await toast.textContent().catch(() => '')}"`); });
  };

  check(/The log is empty/.test(await page.locator('.log').textContent()), 'a fresh log is not shown as empty');

  // The country shows while the call is typed.
  const call = page.locator('.entry input[name="call"]');
  await call.click();
  await call.pressSequentially('dl1abc', { delay: 30 });
  check((await call.inputValue()) === 'DL1ABC', 'the call is not upper-cased');
  await page.locator('.callinfo-country', { hasText: 'Fed. Rep. of Germany' }).waitFor({ timeout: WAIT });
  await page.locator('.entry input[name="grid"]').fill('jo62');
  await page.locator('.entry input[name="name"]').fill('Anna');
  await page.locator('.entry .save-btn').click();
  await rowOf('DL1ABC').waitFor({ timeout: WAIT });
  check((await call.inputValue()) === '', 'the form was not cleared after saving');
  const row = rowOf('DL1ABC');
  check(/Fed\. Rep\. of Germany/.test(await row.textContent()), 'the saved row has no country');
  check(/JO62/.test(await row.textContent()), 'the saved row has no locator');

  // The row is still there after a reload of the page.
  await page.reload({ timeout: WAIT });
  await rowOf('DL1ABC').waitFor({ timeout: WAIT });

  // Edit: the form takes the contact; a changed name is saved in place.
  await rowOf('DL1ABC').locator('.edit-btn').click();
  await page.locator('.entry', { hasText: 'Editing a QSO' }).waitFor({ timeout: WAIT });
  check((await call.inputValue()) === 'DL1ABC', 'the edited call is not in the form');
  check(await page.locator('.entry input[name="time"]').count() === 1, 'no time field while editing');
  await page.locator('.entry input[name="name"]').fill('Hans');
  await page.locator('.entry .save-btn').click();
  await page.waitForFunction(() => /Hans/.test(document.querySelector('.log table.qsos tbody')?.textContent ?? ''), null, { timeout: WAIT });
  check(await rowOf('DL1ABC').count() === 1, 'editing made a second contact');

  // The map shows the saved contact's square once worked squares are on.
  await page.locator('.map-legend [data-layer="worked"] input').check();
  await page.waitForFunction(() => (window.__kestrelon.map?.squares() ?? []).includes('JO62'), null, { timeout: WAIT })
    .catch(async () => { throw new Error(`map squares: ${await page.evaluate(() => JSON.stringify(window.__kestrelon.map?.squares()))}`); });
  await rowOf('DL1ABC').click();
  await page.locator('.map-path', { hasText: 'DL1ABC' }).waitFor({ timeout: WAIT });
  await page.waitForTimeout(300);
  await page.locator('.map-wrap').screenshot({ path: `${artifacts}/map.png` });

  // Delete with confirmation: a refused box keeps the row, an accepted one
  // removes it and ends the edit.
  await rowOf('DL1ABC').locator('.edit-btn').click();
  await page.locator('.entry', { hasText: 'Editing a QSO' }).waitFor({ timeout: WAIT });
  answers.push(false);
  await rowOf('DL1ABC').locator('.del-btn').click();
  await page.waitForTimeout(500);
  check(await rowOf('DL1ABC').count() === 1, 'a cancelled delete removed the contact');
  answers.push(true);
  await rowOf('DL1ABC').locator('.del-btn').click();
  await page.locator('.log', { hasText: 'The log is empty' }).waitFor({ timeout: WAIT });
  check(asked.some((a) => /Delete QSO with DL1ABC\?/.test(a)), `no confirmation asked: ${asked.join(' | ')}`);
  check(!/Editing a QSO/.test(await page.locator('.entry').textContent()), 'the deleted contact is still being edited');
  check((await call.inputValue()) === '', 'the deleted contact stays in the form');

  // Import a generated ADIF file, then export the log again.
  const inFile = `${work}/import.adi`;
  const outFile = `${work}/export.adi`;
  writeFileSync(inFile, adif(IMPORT_N));
  answers.push(inFile);
  await page.locator('.log-toolbar .import-btn').click();
  await waitToast(new RegExp(`Imported ${IMPORT_N}, duplicates 0`), 'import');
  await page.locator('.log-toolbar', { hasText: `Showing ${IMPORT_N}` }).waitFor({ timeout: WAIT });
  const drawn = await rows.count();
  check(drawn > 0 && drawn < IMPORT_N, `the table draws ${drawn} rows of ${IMPORT_N}: not virtualised`);
  answers.push(outFile);
  await page.locator('.log-toolbar .export-btn').click();
  await waitToast(new RegExp(`Exported ${IMPORT_N} QSOs`), 'export');
  check(existsSync(outFile), 'no exported file');
  const eor = (readFileSync(outFile, 'utf8').match(/<EOR>/gi) ?? []).length;
  check(eor === IMPORT_N, `the exported file holds ${eor} records`);

  // Search narrows the list as it is typed.
  await page.locator('.log-toolbar input[type="search"]').fill('OK1AB');
  await page.waitForFunction(() => /Showing \d+/.test(document.querySelector('.log-toolbar')?.textContent ?? '')
    && !/Showing 300/.test(document.querySelector('.log-toolbar')?.textContent ?? ''), null, { timeout: WAIT });
  await page.locator('.log-toolbar input[type="search"]').fill('');
  await page.locator('.log-toolbar', { hasText: `Showing ${IMPORT_N}` }).waitFor({ timeout: WAIT });

  // Statistics count the imported contacts.
  await page.locator('.log-toolbar [data-view="stats"]').click();
  await page.locator('.stat-card', { hasText: String(IMPORT_N) }).first().waitFor({ timeout: WAIT });
  await page.locator('.log-toolbar [data-view="qsos"]').click();

  // A log from another program: the United States have their flag, the
  // MFSK row is named FT4 and keeps its mode in the title.
  answers.push(FOREIGN);
  await page.locator('.log-toolbar .import-btn').click();
  await waitToast(/Imported 3, duplicates 0, skipped 0/, 'foreign import');
  await page.locator('.log-toolbar input[type="search"]').fill('K1ABC');
  await rowOf('K1ABC').waitFor({ timeout: WAIT });
  check(await rowOf('K1ABC').locator('.fi-us').count() === 1, 'K1ABC has no US flag');
  check(/MFSK · FT4/.test(await rowOf('K1ABC').locator('td', { hasText: /^FT4$/ }).getAttribute('title') ?? ''), 'the FT4 submode is not shown');
  await page.locator('.log-toolbar input[type="search"]').fill('');

  // The form refuses what it cannot log, and keeps the operator's frequency.
  await call.fill('DL2XYZ');
  await page.locator('.entry input[name="grid"]').fill('ZZ99zz');
  await page.locator('.entry .save-btn').click();
  await page.locator('.entry .form-error[data-problem="badGrid"]').waitFor({ timeout: WAIT });
  check(await rowOf('DL2XYZ').count() === 0, 'a locator that is not one was logged');
  await page.locator('.entry input[name="grid"]').fill('JO62');
  await page.locator('.entry select[name="band"]').selectOption('40m');
  await page.locator('.entry input[name="freq"]').fill('7.155');
  await page.locator('.entry .save-btn').click();
  await rowOf('DL2XYZ').waitFor({ timeout: WAIT });
  check((await page.locator('.entry input[name="freq"]').inputValue()) === '7.155', 'the frequency jumped back after logging');

  for (const lang of ['en', 'ru']) {
    await page.evaluate((l) => window.__quorin.store.getState().saveSettings({ language: l }), lang);
    await page.locator('.log-toolbar [data-view="qsos"]', { hasText: lang === 'ru' ? 'Связи' : 'QSOs' }).waitFor({ timeout: WAIT });
    const cut = await page.evaluate(cut_labels);
    check(cut.length === 0, `${lang}: labels cut off: ${cut.join('; ')}`);
    await page.screenshot({ path: `${artifacts}/log-tab${lang === 'ru' ? '-ru' : ''}.png` });
  }
  await page.evaluate(() => window.__quorin.store.getState().saveSettings({ language: 'en' }));

  // A station heard calling us: the view turns to the roster once, and a
  // click hands the call to the entry form.
  const emitted = await page.evaluate(() => window.__kestrelon.emit_event('wsjtx:decode', {
    call: 'JA1ZZ', to: 'OK1TST', grid: 'PM95', lat: 35.6, lon: 139.7, is_cq: false, band: '20m', mode: 'FT8', snr: -7,
    entity: 'Japan', message: 'OK1TST JA1ZZ PM95', seen: Date.now(),
  }).then(() => true, (e) => String(e)));
  if (emitted === true) {
    const rosterRow = page.locator('table.roster tbody tr', { hasText: 'JA1ZZ' });
    await rosterRow.waitFor({ timeout: WAIT });
    check(/calls you/.test(await rosterRow.textContent()), 'the calling station has no "calls you" status');
    await rosterRow.click();
    await page.waitForFunction(() => document.querySelector('.entry input[name="call"]')?.value === 'JA1ZZ', null, { timeout: WAIT });
    check((await page.evaluate(() => window.__kestrelon.map.heard())).includes('JA1ZZ'), 'the heard station is not on the map');
    await page.locator('.log-toolbar [data-view="qsos"]').click();
  } else {
    console.log(`NOTE the core does not echo page events (${emitted}); roster not driven`);
  }

  // Reported, not asserted: one map draw with 10,000 heard stations.
  const ms = await page.evaluate(() => {
    const m = window.__kestrelon.map;
    m.benchSpots(10000);
    const runs = [1, 2, 3].map(() => m.benchSpots(10000));
    return Math.min(...runs);
  });
  console.log(`MEASURE map redraw with 10000 heard stations: ${ms.toFixed(1)} ms`);

  const csp = logged.filter((l) => /Content Security Policy/i.test(l));
  check(csp.length === 0, `content-security violations: ${csp.join('; ')}`);
  check(foreign.length === 0, `requests left the machine: ${foreign.join(', ')}`);
  await context.close();
}

await run_browser_test('LOGBOOK', WAIT, main, () => [
  ...(foreign.length ? [`foreign requests: ${foreign.join(', ')}`] : []),
  ...(asked.length ? [`dialogs: ${asked.join(' | ')}`] : []),
  ...logged.map((l) => `  ${l}`),
]);
