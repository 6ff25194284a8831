// The FT8 exchange panel on the real core: the receiver runs on rigctld's
// dummy rig with a file as its sound; the CQ shows with its distance, a
// double-click works the station and the contact is logged with its report.
// Then the RTTY CQ macro goes out.
//
//   node tests/e2e/exchange.mjs ADDRESS RIGCTLD_HOST:PORT SLOTS_WAV TX_WAV
//
// Prints "EXCHANGE OK" and exits 0, or "EXCHANGE FAILED: <why>" and the page log.

import { check, is_core, run_browser_test } from './browser_common.mjs';

const [address, rigHost, slotsWav, txWav] = process.argv.slice(2);
if (!address || !rigHost || !slotsWav || !txWav) {
  console.error('usage: exchange.mjs ADDRESS RIGCTLD_HOST:PORT SLOTS_WAV TX_WAV');
  process.exit(2);
}
const origin = new URL(address);
const WAIT = 20_000;
const logged = [];
const sent = [];
const t0 = Date.now();
const stage = (what) => console.log(`NOTE ${what} at ${((Date.now() - t0) / 1000).toFixed(1)} s`);

async function until(what, fn, ms = WAIT) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function main(browser) {
  let page = null;
  try {
    await steps(browser, (p) => (page = p));
  } catch (err) {
    const st = await page?.evaluate(() => {
      const s = window.__kestrelon.store.getState();
      return JSON.stringify({ status: s.rxStatus, ft8: { ...s.ft8, log: s.ft8.log.slice(0, 8) }, decodes: s.rxDecodes.slice(0, 6).map((d) => d.text) });
    }).catch(() => '');
    logged.push(`state: ${st}`);
    throw err;
  }
}

async function steps(browser, keep) {
  const context = await browser.newContext({ viewport: { width: 1600, height: 1000 }, locale: 'en-US' });
  await context.route('**/*', (route) => (route.request().url().startsWith('data:') || is_core(origin, route.request().url()) ? route.continue() : route.abort()));
  await context.routeWebSocket(/.*/, (ws) => {
    if (!is_core(origin, ws.url())) return ws.close();
    const server = ws.connectToServer();
    ws.onMessage((m) => {
      try {
        sent.push(JSON.parse(String(m)));
      } catch {
        // Not a call.
      }
      server.send(m);
    });
    server.onMessage((m) => ws.send(m));
  });
  const page = await context.newPage();
  keep(page);
  page.on('console', (m) => logged.push(`console.${m.type()}: ${m.text()}`));
  page.on('pageerror', (e) => logged.push(`page error: ${e.message}`));
  await page.goto(address, { timeout: WAIT });
  await page.locator('.modal.wiz button').click({ timeout: WAIT });
  await page.evaluate(([host, wav, tx]) => window.__kestrelon.store.getState().saveSettings({
    my_call: 'DL2XYZ', my_grid: 'JO62', log_prompt: '0', rig_protocol: 'rigctld', rig_host: host, rig_port: '',
    rig_audio_in: `file:${wav}`, rig_audio_out: `file:${tx}`,
  }), [rigHost, slotsWav, txWav]);
  await page.locator('[data-tab="sdr"]').click();
  await page.locator('.src-buttons button').nth(1).click();
  await page.locator('.source-group[data-kind="mine"]').waitFor({ timeout: WAIT });
  await page.locator('.mode-card button[data-mode="FT8"]').click();
  // The file's 15 s pieces line up with the UTC slots when it starts on one.
  await page.waitForFunction(() => (Date.now() / 1000) % 15 > 14.4, null, { timeout: WAIT, polling: 20 });
  await page.locator('.listen-btn').click();
  await page.locator('.stop-btn').waitFor({ timeout: WAIT });
  if (!(await page.locator('.exchange-panel').count())) await page.locator('.mode-card button[data-mode="FT8"]').click();
  await page.locator('.exchange-panel').waitFor({ timeout: WAIT });
  stage('listening');

  const row = page.locator('.decode-list tr', { hasText: 'CQ K1ABC FN42' }).first();
  await row.waitFor({ timeout: 40_000 });
  const text = await row.textContent();
  check(/ · \d+° · \d+ km$/.test(text), `CQ row: ${text}`);
  await row.dblclick();
  stage('answered');
  const add = await until('add_qso', () => sent.find((m) => JSON.stringify(m).includes('"add_qso"')), 130_000);
  const qso = JSON.stringify(add);
  check(qso.includes('"rst_rcvd":"-12"') && qso.includes('"call":"K1ABC"'), `add_qso: ${qso}`);
  stage('logged');
  await until('the exchange done', () => page.evaluate(() => window.__kestrelon.store.getState().ft8.stage === 'done'), 30_000);
  // Our 73 ends before the RTTY goes out.
  await until('ptt off', () => page.evaluate(() => !window.__kestrelon.store.getState().rxStatus?.ptt), 20_000);

  await page.locator('.mode-card button[data-mode="RTTY"]').click();
  await page.locator('.text-tx').waitFor({ timeout: WAIT });
  const mark = sent.length;
  await page.locator('.text-tx .tx-macros button', { hasText: /^CQ$/ }).click();
  await until('rtty tx', () => sent.slice(mark).find((m) => JSON.stringify(m).includes('"kind":"rtty"')));
  await until('ptt on', () => page.evaluate(() => Boolean(window.__kestrelon.store.getState().rxStatus?.ptt)), 10_000).catch(() => {});
  await until('ptt off', () => page.evaluate(() => !window.__kestrelon.store.getState().rxStatus?.ptt), 30_000);
  stage('rtty sent');
  await page.locator('.stop-btn').click();
}

await run_browser_test('EXCHANGE', 360_000, main, () => logged.map((l) => `  ${l}`));
