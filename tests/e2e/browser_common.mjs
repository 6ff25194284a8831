// What the browser tests share: Debian's Chromium with the flags this
// machine's closed network needs, and the test's own small checks.
import { createRequire } from 'node:module';

const require = createRequire(new URL('../../frontend/package.json', import.meta.url));
export const { chromium } = require('playwright-core');

export function launch_chromium(timeout) {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: true,
    timeout,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic',
      '--no-first-run', '--disable-component-update', '--disable-sync',
      // The map's animations redraw the whole canvas in software; tests ask for stillness.
      '--force-prefers-reduced-motion'],
  });
}

// Runs `main(browser)` and ends the process: "NAME OK" and exit 0, or
// "NAME FAILED: <why>" followed by the lines of `report()` and exit 1.
export async function run_browser_test(name, timeout, main, report = () => []) {
  let code = 1;
  let browser;
  try {
    browser = await launch_chromium(timeout);
    await main(browser);
    console.log(`${name} OK`);
    code = 0;
  } catch (err) {
    console.log(`${name} FAILED: ${String(err.message).split('\n')[0]}`);
    for (const l of report()) console.log(l);
  } finally {
    await browser?.close().catch(() => {});
  }
  process.exit(code);
}

export function check(cond, why) {
  if (!cond) throw new Error(why);
}

// Whether a request is for the core at `origin` (a URL), and nobody else.
export function is_core(origin, url) {
  const u = new URL(url);
  return u.hostname === '127.0.0.1' && u.port === origin.port;
}
