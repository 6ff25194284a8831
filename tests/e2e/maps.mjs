// The maps in headless Chromium (software WebGL 2) against the real core.
//
//   node tests/e2e/maps.mjs ADDRESS ARTIFACTS_DIR
//
// Prints "MAPS OK" and exits 0, or "MAPS FAILED: <why>" and the page logs.
import { check, is_core, log_page, run_browser_test } from './browser_common.mjs';

const [address, artifacts] = process.argv.slice(2);
if (!address || !artifacts) {
  console.error('usage: maps.mjs ADDRESS ARTIFACTS_DIR');
  process.exit(2);
}
const WAIT = 30_000;
const origin = new URL(address);
const logged = [];
const foreign = [];
// The forecast hosts, answered here: a page each and a banner picture.
const FORECAST = ['https://prop.kc2g.com/', 'https://www.dxmaps.com/', 'https://www.hamqsl.com/'];
const PNG = Buffer.from('iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==', 'base64');

const new_page = async (context, name) => log_page(await context.newPage(), logged, name);

async function guard(context, seen) {
  await context.route('**/*', (route) => {
    const url = route.request().url();
    seen?.push(url);
    if (url.startsWith('data:') || url.startsWith('blob:') || is_core(origin, url)) return route.continue();
    if (FORECAST.some((h) => url.startsWith(h))) {
      return url.includes('solar101vhf')
        ? route.fulfill({ status: 200, contentType: 'image/png', body: PNG })
        : route.fulfill({ status: 200, contentType: 'text/html', body: `<html><body>fixture ${url}</body></html>` });
    }
    foreign.push(url);
    return route.abort();
  });
}

const call = (page, cmd, args) => page.evaluate(([c, a]) => window.__kestrelon.invoke_command(c, a), [cmd, args]);

async function log_map(browser) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'en-US' });
  const seen = [];
  await guard(context, seen);
  const page = await new_page(context, 'map');
  await page.goto(address, { timeout: WAIT });
  await page.waitForFunction(() => window.__kestrelon?.map?.ready(), null, { timeout: WAIT });
  await page.locator('.map-wrap canvas.maplibregl-canvas').waitFor({ timeout: WAIT });
  await page.waitForFunction(() => performance.getEntriesByType('resource').some((e) => e.name.endsWith('.pbf')), null, { timeout: WAIT });
  const worker = seen.filter((u) => /\/assets\/maplibre-gl-worker-[\w-]+\.mjs$/.test(u));
  const glyphs = seen.filter((u) => /\/fonts\/Open%20Sans%20Semibold\/\d+-\d+\.pbf$/.test(u));
  check(worker.length > 0, `no worker from the program: ${seen.filter((u) => /worker/.test(u)).join(', ')}`);
  check(glyphs.length > 0 && glyphs.every((u) => is_core(origin, u)), `glyphs: ${glyphs.join(', ')}`);
  await page.locator('.map-wrap').screenshot({ path: `${artifacts}/log-map.png` });

  // Reported, not asserted: frame time with many stations and running links beside the empty map.
  const ms = await page.evaluate(async () => {
    const m = window.__kestrelon.map;
    const empty = await m.benchFrames(0, 0, 12);
    const full = await m.benchFrames(2000, 500, 12);
    return [empty, full];
  });
  console.log(`MEASURE map frame ${ms[0].toFixed(1)} ms empty, ${ms[1].toFixed(1)} ms with 2000 spots and 500 links (x${(ms[1] / ms[0]).toFixed(2)})`);
  await context.close();
}

async function satellites(browser) {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 }, locale: 'en-US' });
  await guard(context);
  const page = await new_page(context, 'sats');
  await page.goto(address, { timeout: WAIT });
  await page.waitForFunction(() => window.__kestrelon?.invoke_command, null, { timeout: WAIT });
  await call(page, 'save_settings', { settings: { my_call: 'OK1TST', setup_done: '1', my_grid: 'JO62qm', language: 'en', sats_group: 'all' } });
  await call(page, 'sat_refresh', {});
  await page.reload();
  await page.locator('.tabs [data-tab="sats"], nav [data-tab="sats"]').first().click();
  const row = page.locator('.sats-list .row', { hasText: 'ISS (ZARYA)' });
  await row.waitFor({ timeout: WAIT });
  await row.click();
  await page.locator('.sats-side h3', { hasText: 'ISS (ZARYA)' }).waitFor({ timeout: WAIT });
  await page.locator('.sats-side table.txs tbody tr', { hasText: 'APRS digipeater' }).waitFor({ timeout: WAIT });
  await page.locator('.sats-side table.passes tbody tr.pass').first().waitFor({ timeout: WAIT });
  await page.locator('svg.sats-sky polyline').waitFor({ timeout: WAIT });
  await page.locator('.sats-side h3 button').click();
  await page.locator('.sats-info', { hasText: 'ARISS' }).waitFor({ timeout: WAIT });
  await page.locator('.sats-info .close').click();
  await page.waitForFunction(() => document.querySelector('.sats-map .map')?.dataset.ready === '1', null, { timeout: WAIT });
  await page.screenshot({ path: `${artifacts}/sats-tab.png` });
  await context.close();
}

async function dx(browser) {
  const context = await browser.newContext({ viewport: { width: 1920, height: 1000 }, locale: 'en-US' });
  await guard(context);
  const page = await new_page(context, 'dx');
  await page.goto(address, { timeout: WAIT });
  await page.waitForFunction(() => window.__quorin?.store.getState().settingsLoaded, null, { timeout: WAIT });
  // A site token through the store: the feed is polled from the next tick, no reload needed.
  await page.evaluate(() => {
    const s = window.__quorin.store.getState();
    s.openSetup(false);
    return s.saveSettings({ site_token: 'test-token', site_share: '1', my_call: 'OK1TST', setup_done: '1', language: 'en' });
  });
  await page.locator('[data-tab="dx"]').first().click();
  const row = page.locator('table.dx-table tbody tr', { hasText: 'JA1ZZ' });
  await row.waitFor({ timeout: WAIT });
  check(await page.locator('.dx-bar .rxstate.on').count() === 1, 'the feed does not read live');
  check(/Twente, Enschede/.test(await row.textContent()), 'no receiver text');
  // The Radio takes the request out of the store at once: keep what went by.
  await page.evaluate(() => {
    window.__tunes = [];
    window.__quorin.store.subscribe((s, p) => {
      for (const r of [s.tuneRequest, p.tuneRequest]) if (r && !window.__tunes.includes(r)) window.__tunes.push(r);
    });
  });
  await row.click();
  // The combined tab, drawn and kept: a narrow window would fall back to the Log.
  await page.locator('.app.both').waitFor({ timeout: WAIT });
  await page.waitForTimeout(200);
  check(await page.evaluate(() => window.__quorin.store.getState().tab) === 'both', 'the combined tab did not stay');
  const req = await page.evaluate(() => window.__tunes);
  check(JSON.stringify(req) === JSON.stringify([{ dial_khz: 14074, df: 1900, call: 'JA1ZZ', mode: 'FT8', rx: 'kiwi.example.org:8073', near: { lat: 52.2, lon: 6.9 } }]),
    `tune request ${JSON.stringify(req)}`);
  await context.close();
}

async function forecast(browser) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'en-US' });
  await guard(context);
  const page = await new_page(context, 'forecast');
  // Two minutes before a quarter hour.
  const t0 = Math.ceil(Date.now() / 900_000) * 900_000 + 900_000 - 120_000;
  await page.clock.install({ time: t0 });
  await page.goto(address, { timeout: WAIT });
  await page.waitForFunction(() => window.__kestrelon?.invoke_command, null, { timeout: WAIT });
  await page.locator('[data-tab="forecast"]').first().click();
  const frame = page.locator('iframe.forecast-frame');
  await frame.waitFor({ timeout: WAIT });
  check(await frame.getAttribute('sandbox') === 'allow-scripts allow-same-origin allow-popups allow-forms', 'the frame is not sandboxed');
  check(await frame.getAttribute('referrerpolicy') === 'no-referrer', 'the frame sends a referrer');
  await page.frameLocator('iframe.forecast-frame').locator('body', { hasText: 'fixture' }).waitFor({ timeout: WAIT });
  await page.locator('.forecast-bar [data-view="solar"]').click();
  const img = page.locator('.forecast-image img');
  await img.waitFor({ timeout: WAIT });
  const before = await img.getAttribute('src');
  check(before.endsWith(`?t=${Math.floor(t0 / 900_000)}`), `banner ${before}`);
  await page.clock.runFor(180_000);
  await page.waitForFunction((b) => document.querySelector('.forecast-image img')?.getAttribute('src') !== b, before, { timeout: WAIT });
  const after = await img.getAttribute('src');
  check(after.endsWith(`?t=${Math.floor(t0 / 900_000) + 1}`), `banner after the quarter hour: ${after}`);
  await context.close();
}

async function no_webgl(browser) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 }, locale: 'en-US' });
  await guard(context);
  await context.addInitScript(() => {
    const get = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
      return kind === 'webgl2' ? null : get.call(this, kind, ...rest);
    };
  });
  const page = await new_page(context, 'nogl');
  await page.goto(address, { timeout: WAIT });
  await page.waitForFunction(() => window.__kestrelon?.invoke_command, null, { timeout: WAIT });
  await page.locator('.log table.qsos, .log .empty').first().waitFor({ timeout: WAIT });
  for (let i = 0; i < 50 && !logged.some((l) => l.startsWith('nogl') && l.includes('map unavailable:')); i++) await page.waitForTimeout(100);
  check(logged.some((l) => l.startsWith('nogl console.error') && l.includes('map unavailable:')), 'no "map unavailable:" line on the console');
  // The pane says what is missing instead of showing switches for a map that is not there.
  const why = await page.locator('.map-wrap .map-failed').textContent({ timeout: WAIT });
  check(why.includes('WebGL 2') && why.includes('graphics driver'), `the empty map says ${why}`);
  check(await page.locator('.map-wrap .map-legend').count() === 0, 'layer switches shown without a map');
  const id = await call(page, 'add_qso', { qso: { qso_date: '20260105', time_on: '101500', call: 'OK2NOG', band: '20m', freq: 14.074, mode: 'FT8' } });
  check(typeof id === 'number', `a contact could not be logged without WebGL: ${id}`);
  await context.close();
}

run_browser_test('MAPS', WAIT, async (browser) => {
  const parts = [];
  for (const part of [log_map, satellites, dx, forecast, no_webgl]) {
    const t0 = Date.now();
    await part(browser);
    parts.push(`${part.name} ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  }
  console.log(`NOTE ${parts.join(', ')}`);
  check(foreign.length === 0, `requests left the machine: ${foreign.join(', ')}`);
  const errors = logged.filter((l) => / page error: /.test(l));
  check(errors.length === 0, `page errors: ${errors.join('; ')}`);
}, () => logged.slice(-40).map((l) => `  ${l}`));
