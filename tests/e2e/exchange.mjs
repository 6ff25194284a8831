// The FT8 exchange panel on the real core: the receiver runs on rigctld's
// dummy rig with a file as its sound; the CQ shows with its distance, a
// double-click works the station and the contact is logged with its report.
// Then the RTTY CQ macro goes out.
//
//   node tests/e2e/exchange.mjs ADDRESS RIGCTLD_HOST:PORT SLOTS_WAV TX_WAV
//
// Prints one "TX <kind> <text>" line per transmission asked of the core, in
// order, then "EXCHANGE OK" and exits 0; or "EXCHANGE FAILED: <why>" and the
// page log.

import { check, core_only_page, open_program, run_browser_test, stage_clock, until } from './browser_common.mjs';

const [address, rigHost, slotsWav, txWav] = process.argv.slice(2);
if (!address || !rigHost || !slotsWav || !txWav) {
  console.error('usage: exchange.mjs ADDRESS RIGCTLD_HOST:PORT SLOTS_WAV TX_WAV');
  process.exit(2);
}
const origin = new URL(address);
const WAIT = 20_000;
const logged = [];
const stage = stage_clock();

// The page's calls to the core from the n-th on.
const calls = (page, n = 0) => page.evaluate((k) => window.__sentCalls.slice(k), n);

async function main(browser) {
  let page = null;
  try {
    await steps(browser, (p) => (page = p));
  } catch (err) {
    const st = await page?.evaluate(() => {
      const s = window.__kestrelon.store.getState();
      return JSON.stringify({ status: s.rxStatus, ft8: { ...s.ft8, log: s.ft8.log.slice(0, 8) }, decodes: s.rxDecodes.slice(0, 6).map((d) => d.text),
        dial: document.querySelector('.dial')?.textContent, mode: document.querySelector('.mode-card button.active')?.textContent,
        rx_freq: s.settings.rx_freq, rx_kiwi: s.settings.rx_kiwi });
    }).catch(() => '');
    logged.push(`state: ${st}`);
    logged.push(...String(err.message).split('\n').slice(1, 30));
    throw err;
  }
}

async function steps(browser, keep) {
  // Nothing but the core; its own socket is not routed through here, since
  // passing every waterfall line to this process and back costs more than the
  // page itself. The page's calls are kept by the page.
  const { page } = await core_only_page(browser, origin, [], logged, {
    socket: 'direct',
    init: () => {
      const kept = (window.__sentCalls = []);
      const send = WebSocket.prototype.send;
      WebSocket.prototype.send = function (m) {
        try {
          kept.push(JSON.parse(String(m)));
        } catch {
          // Not a call.
        }
        return send.call(this, m);
      };
    },
  });
  keep(page);
  await open_program(page, address, WAIT);
  await page.evaluate(([host, wav, tx]) => window.__kestrelon.store.getState().saveSettings({
    my_call: 'DL2XYZ', my_grid: 'JO62', log_prompt: '0', rig_protocol: 'rigctld', rig_host: host, rig_port: '',
    rig_audio_in: `file:${wav}`, rig_audio_out: `file:${tx}`,
  }), [rigHost, slotsWav, txWav]);
  stage('page');
  await page.locator('[data-tab="sdr"]').click();
  await page.locator('.src-buttons button').nth(1).click();
  await page.locator('.source-group[data-kind="mine"]').waitFor({ timeout: WAIT });
  // First run lands on a broadcast station; FT8 is offered on an amateur band only.
  await page.locator('.freq-card .dial').click();
  await page.locator('input[name="dial-entry"]').fill('14074');
  await page.locator('input[name="dial-entry"]').press('Enter');
  await page.locator('.mode-card button[data-mode="FT8"]').click();
  // The core starts a file of whole 15 s pieces on a slot boundary.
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
  // Our period is open for 2.5 s; a later click calls at the station's next CQ.
  stage(`answered ${((Date.now() / 1000) % 15).toFixed(1)} s into the period`);
  const add = await until('add_qso', () => page.evaluate(() => window.__sentCalls.find((m) => JSON.stringify(m).includes('"add_qso"'))), 170_000);
  const qso = JSON.stringify(add);
  check(qso.includes('"rst_rcvd":"-12"') && qso.includes('"call":"K1ABC"'), `add_qso: ${qso}`);
  stage('logged');
  await until('the exchange done', () => page.evaluate(() => window.__kestrelon.store.getState().ft8.stage === 'done'), 30_000);
  // Our 73 ends before the RTTY goes out; it may still wait for its start,
  // and a transmission asked for meanwhile would take its place.
  await until('ptt on for the 73', () => page.evaluate(() => Boolean(window.__kestrelon.store.getState().rxStatus?.ptt)), 20_000);
  await until('ptt off', () => page.evaluate(() => !window.__kestrelon.store.getState().rxStatus?.ptt), 20_000);

  await page.locator('.mode-card button[data-mode="RTTY"]').click();
  await page.locator('.text-tx').waitFor({ timeout: WAIT });
  const mark = (await calls(page)).length;
  await page.locator('.text-tx .tx-macros button', { hasText: /^CQ$/ }).click();
  await until('rtty tx', async () => (await calls(page, mark)).find((m) => JSON.stringify(m).includes('"kind":"rtty"')), WAIT);
  await until('ptt on', () => page.evaluate(() => Boolean(window.__kestrelon.store.getState().rxStatus?.ptt)), 10_000).catch(() => {});
  await until('ptt off', () => page.evaluate(() => !window.__kestrelon.store.getState().rxStatus?.ptt), 30_000);
  stage('rtty sent');
  // Stopping closes the file the transmissions went to.
  await page.locator('.stop-btn').click();
  await page.locator('.listen-btn').waitFor({ timeout: WAIT });
  for (const m of await calls(page)) {
    const tx = tx_of(m);
    if (tx) console.log(`TX ${tx.kind} ${tx.text}`);
  }
}

// The transmission a WebSocket call asks for, if it is one.
function tx_of(m) {
  if (!m || typeof m !== 'object') return null;
  if (m.cmd === 'tx' && typeof m.text === 'string') return m;
  for (const v of Object.values(m)) {
    const t = tx_of(v);
    if (t) return t;
  }
  return null;
}

await run_browser_test('EXCHANGE', 360_000, main, () => logged.map((l) => `  ${l}`));
