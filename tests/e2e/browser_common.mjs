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

// The page's console lines and errors go to `logged`, after `name` when given.
export function log_page(page, logged, name = '') {
  const who = name ? `${name} ` : '';
  page.on('console', (m) => logged.push(`${who}console.${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => logged.push(`${who}page error: ${e.message}`));
  return page;
}

// A page on the core alone: any other address is refused and kept in
// `foreign`; the page's console and errors go to `logged`. Options:
//   viewport  the window's size, 1600 × 1000 unless given;
//   init      a script the page runs before its own;
//   socket    'direct': a WebSocket to anyone else is refused and kept, the
//             core's is left alone; a function (ws, server): the core's goes
//             through this process too and is handed over, its messages passed
//             on both ways unless the function takes a side with onMessage.
export async function core_only_page(browser, origin, foreign, logged, options = {}) {
  const { viewport = { width: 1600, height: 1000 }, init, socket } = options;
  const context = await browser.newContext({ viewport, locale: 'en-US' });
  await context.route('**/*', (route) => {
    const url = route.request().url();
    if (url.startsWith('data:') || url.startsWith('blob:') || is_core(origin, url)) return route.continue();
    foreign.push(url);
    return route.abort();
  });
  const refuse = (ws) => {
    foreign.push(ws.url());
    return ws.close();
  };
  if (socket === 'direct') {
    await context.routeWebSocket((url) => !is_core(origin, url.href), refuse);
  } else if (socket) {
    await context.routeWebSocket(/.*/, (ws) => (is_core(origin, ws.url()) ? socket(ws, ws.connectToServer()) : refuse(ws)));
  }
  if (init) await context.addInitScript(init);
  const page = log_page(await context.newPage(), logged);
  return { context, page };
}

// Waits until the page shows the version the core answered: it is connected.
export async function core_connected(page, timeout) {
  await page.waitForFunction(() => /\d+\.\d+\.\d+/.test(document.getElementById('app-version')?.textContent ?? ''), null, { timeout });
}

// Opens the program and closes its first-run setup.
export async function open_program(page, address, timeout) {
  await page.goto(address, { timeout });
  await page.locator('.modal.wiz').waitFor({ timeout });
  await page.evaluate(() => window.__quorin.store.getState().openSetup(false));
}

// Waits until `fn` answers something true, and answers it; throws after `ms`.
export async function until(what, fn, ms = 30_000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// A "NOTE <what> at <seconds> s" line, counted from the call that made it;
// `on(what)` hears of each stage first.
export function stage_clock(on = () => {}) {
  const t0 = Date.now();
  return (what) => {
    on(what);
    console.log(`NOTE ${what} at ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  };
}
