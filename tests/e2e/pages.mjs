// Two tabs on one core, then the core stopped, in headless Chromium:
//  - the second tab takes the core over; the first shows "open in another
//    window" and stays off (no knocking each other off every second);
//  - "Use here" takes the core back;
//  - once the program is stopped, the connected tab shows "not running" and
//    a contact logged in that moment fails with a toast instead of vanishing.
//
//   node tests/e2e/pages.mjs ADDRESS PROGRAM_PID ARTIFACTS_DIR
//
// Prints "PAGES OK" and exits 0, or "PAGES FAILED: <why>" and the page logs.

import { check, core_connected, log_page, run_browser_test } from './browser_common.mjs';

const [address, pidArg, artifacts] = process.argv.slice(2);
if (!address || !pidArg || !artifacts) {
  console.error('usage: pages.mjs ADDRESS PROGRAM_PID ARTIFACTS_DIR');
  process.exit(2);
}
const WAIT = 20_000;
const ELSEWHERE = 'Kestrelon is open in another window';
const NOT_RUNNING = 'Kestrelon is not running — start it again';
const logged = [];

async function open_tab(context, name) {
  const page = log_page(await context.newPage(), logged, name);
  await page.goto(address, { timeout: WAIT });
  await core_connected(page, WAIT);
  return page;
}

const notice = (page) => page.locator('.conn-notice');
const notice_text = async (page) => ((await notice(page).count()) ? (await notice(page).locator('p').textContent()) : null);
const try_call = (page, cmd) =>
  page.evaluate((c) => window.__kestrelon.invoke_command(c).then(() => 'ok', (e) => `failed: ${e}`), cmd);

async function main(browser) {
  const context = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'en-US' });
  const older = await open_tab(context, 'older');
  check((await notice(older).count()) === 0, 'a notice on a tab that is connected');
  const newer = await open_tab(context, 'newer');

  await notice(older).waitFor({ timeout: WAIT });
  check((await notice_text(older)) === ELSEWHERE, `older tab: ${await notice_text(older)}`);
  // Neither comes back for the core on its own: three seconds later the
  // newer tab still has it and the older one is still off.
  await older.waitForTimeout(3000);
  check((await notice_text(older)) === ELSEWHERE, 'the older tab came back on its own');
  check((await notice(newer).count()) === 0, 'the newer tab was knocked off');
  check((await try_call(newer, 'app_info')) === 'ok', 'the newer tab cannot call the core');
  check((await try_call(older, 'app_info')) === `failed: Kestrelon is open in another window`, 'the older tab still calls');
  await older.screenshot({ path: `${artifacts}/pages-elsewhere.png` });

  // "Use here" in the older tab takes the core back.
  await older.bringToFront();
  await notice(older).locator('button', { hasText: 'Use here' }).click();
  await notice(older).waitFor({ state: 'detached', timeout: WAIT });
  await notice(newer).waitFor({ timeout: WAIT });
  check((await notice_text(newer)) === ELSEWHERE, `newer tab: ${await notice_text(newer)}`);
  check((await try_call(older, 'app_info')) === 'ok', 'the older tab did not get the core back');

  // A contact about to be logged when the program stops.
  const wizard = older.locator('.modal.wiz');
  if (await wizard.count()) await older.evaluate(() => window.__quorin.store.getState().openSetup(false));
  await older.evaluate(() =>
    window.__quorin.store.getState().setLogPrompt({
      call: 'DL1ABC', qso_date: '20260105', time_on: '101500', band: '20m', mode: 'FT8', freq: 14.074,
      rst_sent: '-05', rst_rcvd: '-12',
    }),
  );
  await older.locator('.logqso').waitFor({ timeout: WAIT });
  await older.bringToFront();
  process.kill(Number(pidArg), 'SIGTERM');
  // "Log it" once the socket is gone, before the page gives the core up.
  await older.evaluate(async () => {
    while (window.__kestrelon.status() === 'open') await new Promise((r) => setTimeout(r, 10));
    document.querySelector('.logqso button.primary').click();
  });

  await notice(older).waitFor({ timeout: WAIT });
  check((await notice_text(older)) === NOT_RUNNING, `older tab after the stop: ${await notice_text(older)}`);
  const toast = older.locator('.toast');
  await toast.waitFor({ timeout: WAIT });
  check((await toast.textContent()) === NOT_RUNNING, `toast: ${await toast.textContent()}`);
  check((await try_call(older, 'add_qso')) === 'failed: Kestrelon is not running', 'a call after the stop did not fail');
  await older.screenshot({ path: `${artifacts}/pages-down.png` });
  await context.close();
}

await run_browser_test('PAGES', WAIT, main, () => logged.filter((l) => !/ERR_CONNECTION_REFUSED/.test(l)).map((l) => `  ${l}`));
