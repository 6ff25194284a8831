// Opens the station page in headless Chromium and checks that it shows the
// version it got from the core over the bridge.
//
//   node tests/e2e/browser.mjs ADDRESS [SCREENSHOT.png] [HOLD_SECONDS]
//
// Prints "PAGE OK <version text>" and exits 0 once #app-version shows the
// version; otherwise prints what the page logged and exits 1. With
// HOLD_SECONDS the browser stays on the page that long afterwards (or until
// standard input, when it is a pipe, is closed) so a test can talk to the page
// through the core meanwhile.

import { launch_chromium, log_page } from './browser_common.mjs';
import { fstatSync } from 'node:fs';

const EXPECTED_VERSION = '0.4.8';
const WAIT_MS = 20_000;


const [address, screenshotPath, holdArg] = process.argv.slice(2);
if (!address) {
  console.error('usage: browser.mjs ADDRESS [SCREENSHOT.png] [HOLD_SECONDS]');
  process.exit(2);
}
const holdSeconds = holdArg !== undefined && holdArg !== '' ? Number(holdArg) : 0;
if (!Number.isFinite(holdSeconds) || holdSeconds < 0) {
  console.error(`browser.mjs: hold time must be a number of seconds, got "${holdArg}"`);
  process.exit(2);
}

const logged = [];
let browser;

function dumpPageLog() {
  if (logged.length === 0) {
    console.log('(the page logged nothing)');
    return;
  }
  console.log('page log:');
  for (const line of logged) console.log(`  ${line}`);
}

async function screenshot(page) {
  if (!screenshotPath || !page) return;
  try {
    await page.screenshot({ path: screenshotPath, fullPage: true });
  } catch (err) {
    console.error(`browser.mjs: screenshot failed: ${err.message}`);
  }
}

// Only a pipe counts as a "stop now" line from the caller: a background job's
// stdin is /dev/null, which is at its end from the start.
function stdinIsPipe() {
  try {
    const st = fstatSync(0);
    return st.isFIFO() || st.isSocket();
  } catch {
    return false;
  }
}

function hold(seconds) {
  return new Promise((resolve) => {
    const timer = setTimeout(done, seconds * 1000);
    function done() {
      clearTimeout(timer);
      process.stdin.pause();
      process.off('SIGTERM', done);
      process.off('SIGINT', done);
      resolve();
    }
    process.once('SIGTERM', done);
    process.once('SIGINT', done);
    if (stdinIsPipe()) {
      process.stdin.on('end', done);
      process.stdin.on('close', done);
      process.stdin.resume();
    }
  });
}

async function main() {
  browser = await launch_chromium(WAIT_MS);
  const page = log_page(await browser.newPage({ viewport: { width: 1100, height: 700 } }), logged);
  page.on('requestfailed', (req) => logged.push(`request failed: ${req.url()} (${req.failure()?.errorText ?? '?'})`));

  try {
    await page.goto(address, { timeout: WAIT_MS });
    // An error shown by the page is final; no need to sit out the timeout.
    await page.waitForFunction(
      (expected) =>
        document.getElementById('app-version')?.textContent?.includes(expected) ||
        document.getElementById('app-error') !== null,
      EXPECTED_VERSION,
      { timeout: WAIT_MS },
    );
    const shown = await page.evaluate(() => document.getElementById('app-error')?.textContent ?? null);
    if (shown !== null) throw new Error('the page shows an error instead of the version');
  } catch (err) {
    console.log(`PAGE FAILED: ${err.message.split('\n')[0]}`);
    const shownError = await page
      .evaluate(() => document.getElementById('app-error')?.textContent ?? null)
      .catch(() => null);
    if (shownError) console.log(`page shows error: ${shownError}`);
    dumpPageLog();
    await screenshot(page);
    return 1;
  }

  const text = await page.textContent('#app-version');
  await screenshot(page);
  console.log(`PAGE OK ${text}`);

  if (holdSeconds > 0) await hold(holdSeconds);
  return 0;
}

let code = 1;
try {
  code = await main();
} catch (err) {
  console.log(`PAGE FAILED: ${err.message.split('\n')[0]}`);
  dumpPageLog();
} finally {
  await browser?.close().catch(() => {});
}
process.exit(code);
