// Drives the application shell in headless Chromium against the real core:
// both languages, tab switching by click and by key, a command error shown as
// a toast, secrets kept off the page's globals, and no request to any host
// but the core's own address.
//
//   node tests/e2e/shell.mjs ADDRESS ARTIFACTS_DIR
//
// Prints "SHELL OK" and exits 0, or "SHELL FAILED: <why>" and the page log.

import { check, core_connected, core_only_page, run_browser_test } from './browser_common.mjs';

const [address, artifacts] = process.argv.slice(2);
if (!address || !artifacts) {
  console.error('usage: shell.mjs ADDRESS ARTIFACTS_DIR');
  process.exit(2);
}
const origin = new URL(address);
const WAIT = 20_000;

const logged = [];
const foreign = [];
const frames = [];
// What the page sent to the core.
const toCore = [];

async function main(browser) {
  // Every request and socket goes through here: anything not for the core is
  // stopped and counted as a fault; what each side sends is kept.
  const { context, page } = await core_only_page(browser, origin, foreign, logged, {
    viewport: { width: 1440, height: 900 },
    socket: (ws, server) => {
      ws.onMessage((m) => {
        toCore.push(String(m));
        server.send(m);
      });
      server.onMessage((m) => {
        frames.push(String(m));
        ws.send(m);
      });
    },
  });
  // Everything the page, the script and the style sheet name must be served.
  const missing = [];
  page.on('response', (r) => {
    if (r.status() >= 400) missing.push(`${r.status()} ${r.url()}`);
  });

  await page.goto(address, { timeout: WAIT });
  await core_connected(page, WAIT);

  // A fresh station: the first-run setup opens, in the browser's language.
  const wiz = page.locator('.modal.wiz');
  await wiz.waitFor({ timeout: WAIT });
  check((await wiz.locator('.modal-title').textContent()) === 'Welcome to Kestrelon', 'setup not in English');
  await page.evaluate(() => window.__quorin.store.getState().openSetup(false));
  check(await page.locator('.modal.wiz').count() === 0, 'setup did not close');

  const tabText = async (id) => (await page.locator(`[data-tab="${id}"]`).textContent())?.trim();
  const active = async () => page.locator('.tabs button.active').getAttribute('data-tab');
  check((await tabText('log')) === 'Logbook' && (await tabText('phone')) === 'Remote', 'tabs not in English');
  check(!(await page.locator('[data-tab="both"]').isVisible()), 'combined tab shown in a 1440 px window');

  // Background polls of unbuilt services stay quiet: nothing is toasted.
  await page.waitForTimeout(5000);
  check(await page.locator('.toast').count() === 0, `a toast on a quiet start: ${await page.locator('.toast').textContent().catch(() => '')}`);

  // Tabs by click.
  await page.locator('[data-tab="sdr"]').click();
  check((await active()) === 'sdr' && (await page.locator('.sdr').isVisible()), 'Radio tab did not open by click');
  check(!(await page.locator('.sidebar').isVisible()), 'sidebar shown on the Radio tab');
  await page.locator('[data-tab="dx"]').click();
  check((await active()) === 'dx' && (await page.locator('.tab-pane.dx').isVisible()), 'DX tab did not open by click');

  // Tabs by key.
  await page.locator('body').click({ position: { x: 700, y: 600 } });
  await page.keyboard.press('1');
  check((await active()) === 'log', 'key 1 did not open the logbook');
  await page.keyboard.press('3');
  check((await active()) === 'log', 'key 3 opened the combined tab in a narrow window');
  await page.keyboard.press('7');
  check((await active()) === 'phone', 'key 7 did not open Remote');
  await page.keyboard.press('Control+5');
  check((await active()) === 'sats', 'Ctrl+5 did not open Satellites');
  await page.keyboard.press('1');
  await page.locator('.sidebar input').first().focus();
  await page.keyboard.press('2');
  check((await active()) === 'log', 'a digit typed in the call field switched tabs');
  check((await page.locator('.sidebar input').first().inputValue()) === '2', 'the digit did not reach the field');
  await page.keyboard.press('Control+2');
  check((await active()) === 'sdr', 'Ctrl+2 from the call field did not open Radio');
  await page.keyboard.press('Control+1');

  // The hotkey sheet lists exactly what the shell handles.
  await page.locator('body').click({ position: { x: 700, y: 600 } });
  await page.keyboard.press('Shift+Slash');
  const rows = await page.locator('.keys-table tr').evaluateAll((trs) => trs.map((tr) => tr.getAttribute('data-key')));
  check(
    JSON.stringify(rows) === JSON.stringify(['tabsMod', 'tabsCycle', 'tabs', 'qsos', 'heard', 'roster', 'stats', 'mapView', 'focusCall', 'help']),
    `hotkey sheet rows: ${rows}`,
  );
  check(/Kestrelon/.test((await page.locator('.about-name').textContent()) ?? ''), 'no About block');
  // In a browser an outside link opens a tab of its own (here a blank one:
  // nothing leaves the machine); the core is not asked.
  await page.evaluate(() => {
    window.__opened = [];
    const open = window.open.bind(window);
    window.open = (url, name) => (window.__opened.push(url), open('about:blank', name));
  });
  const sent = toCore.length;
  await page.locator('.about-links a').first().click();
  const opened = await page.evaluate(() => window.__opened);
  check(opened.length === 1 && /^https:\/\/.+/.test(opened[0]), `the site link opened ${JSON.stringify(opened)}`);
  for (const p of context.pages()) if (p !== page) await p.close();
  await page.waitForTimeout(300);
  check(!toCore.slice(sent).some((f) => f.includes('open_url')), 'the site link went to the core in a browser');
  await page.keyboard.press('Escape');
  check(await page.locator('.keys-table').count() === 0, 'Escape did not close the sheet');

  // A command that fails shows the core's error text in the toast.
  await page.evaluate(() =>
    window.__quorin.store.getState().setLogPrompt({
      call: 'dl1abc', qso_date: '20260105', time_on: '101500', band: '20m', mode: 'FT8', freq: 'not a number',
      rst_sent: '-05', rst_rcvd: '-12',
    }),
  );
  await page.locator('.logqso').waitFor();
  frames.length = 0;
  await page.locator('.logqso button.primary').click();
  const toast = page.locator('.toast');
  await toast.waitFor({ timeout: WAIT });
  const replies = frames.map((f) => JSON.parse(f)).filter((m) => typeof m.id === 'number' && 'err' in m);
  const shown = (await toast.textContent()) ?? '';
  check(replies.some((m) => m.err === shown), `toast "${shown}" is not the core's error (${JSON.stringify(replies)})`);
  // The refused contact stays in its dialog with the reason; Cancel closes it.
  check(await page.locator('.logqso [role="alert"]').count() === 1, 'the Log QSO dialog does not say why it was refused');
  await page.locator('.logqso .modal-footer button:not(.primary)').click();
  check(await page.locator('.logqso').count() === 0, 'Log QSO dialog stayed open after Cancel');
  await page.screenshot({ path: `${artifacts}/shell-en.png` });

  // Secrets never reach the page's globals.
  await page.evaluate(() => window.__kestrelon.invoke_command('save_settings', { settings: { site_token: 'e2e-secret-token', qrz_pass: 'e2e-secret-pass' } }));

  // The language through the settings dialog.
  await page.locator('.settings-btn').click();
  await page.locator('.modal.settings [data-section="general"]').click();
  await page.locator('.modal.settings select[name="language"]').selectOption('ru');
  await page.locator('.modal.settings button[name="save"]').click();
  await page.waitForFunction(() => document.querySelector('[data-tab="log"]')?.textContent === 'Журнал', null, { timeout: WAIT });
  check(await page.locator('.modal.settings').count() === 0, 'Save did not close the settings');

  // On the next start the saved language wins over the English browser. (The
  // secret lives only in the address the core printed, so open that again.)
  await page.goto('about:blank');
  await page.goto(address, { timeout: WAIT });
  await page.waitForFunction(() => document.querySelector('[data-tab="log"]')?.textContent === 'Журнал', null, { timeout: WAIT });
  const wizRu = page.locator('.modal.wiz');
  await wizRu.waitFor({ timeout: WAIT });
  check((await wizRu.locator('.modal-title').textContent()) === 'Добро пожаловать в Kestrelon', 'setup not in Russian');
  await page.evaluate(() => window.__quorin.store.getState().openSetup(false));
  check((await tabText('sdr')) === 'Радио' && (await tabText('phone')) === 'Пульт', 'tabs not in Russian');
  const exposed = await page.evaluate(() => JSON.stringify(window.__quorin.store.getState().settings));
  check(exposed.includes('"language":"ru"'), 'inspector does not show the settings');
  check(!exposed.includes('e2e-secret'), 'a secret is readable from window.__kestrelon');
  await page.locator('body').click({ position: { x: 700, y: 600 } });
  await page.keyboard.press('5');
  check((await active()) === 'sats', 'key 5 did not open Satellites in Russian');
  await page.keyboard.press('1');
  await page.waitForTimeout(300);
  await page.screenshot({ path: `${artifacts}/shell-ru.png` });

  const csp = logged.filter((l) => /Content Security Policy/i.test(l));
  check(csp.length === 0, `content-security violations: ${csp.join('; ')}`);
  check(foreign.length === 0, `requests left the machine: ${foreign.join(', ')}`);
  check(missing.length === 0, `files the page asked for are missing: ${missing.join(', ')}`);
  await context.close();
}

await run_browser_test('SHELL', WAIT, main, () => [
  ...(foreign.length ? [`foreign requests: ${foreign.join(', ')}`] : []),
  ...logged.map((l) => `  ${l}`),
]);
