// Drives the Radio tab's receiver list and station catalogue in headless
// Chromium against the real core. The directory commands and the receiver
// starts are answered on the page's own socket from a fixed list, so
// nothing leaves the machine: the picker's order from the own locator, a
// landing after picking a 2 m receiver, a station played on the receiver
// near its transmitter, a refused start failing over, a station chosen by
// its country and a full receiver retried after 15 s.
//
//   node tests/e2e/receivers.mjs ADDRESS ARTIFACTS_DIR
//
// Prints "RECEIVERS OK" and exits 0, or "RECEIVERS FAILED: <why>" and the page log.

import { check, core_only_page, run_browser_test, stage_clock, until } from './browser_common.mjs';

const [address, artifacts] = process.argv.slice(2);
if (!address || !artifacts) {
  console.error('usage: receivers.mjs ADDRESS ARTIFACTS_DIR');
  process.exit(2);
}
const origin = new URL(address);
const WAIT = 30_000;
const logged = [];
const foreign = [];
const starts = [];

const rx = (name, gps, over = {}) => ({
  kind: 'kiwi', url: `${name}.example.net:8073`, name, loc: `${name} town`, users: 0, users_max: 4, snr: '20',
  bands: '0-30000000', gps, ...over,
});
// The own locator JO40 is at 50.5° N, 9° E.
const directory = [
  rx('japan', [35.7, 139.7], { snr: '35' }),
  rx('near', [50.6, 9.1], { snr: '15' }),
  // Short wave up to 7 MHz: the Tokyo fax on 7.8 MHz needs another receiver.
  rx('close', [51.5, 9.0], { snr: '30', bands: '0-7000000' }),
  rx('vhf', [50.4, 8.9], { bands: '144000000-146000000' }),
];
const refused = new Set(['near.example.net']);

const stage = stage_clock();

async function main(browser) {
  // The directory and the receiver starts are answered here; the rest goes to the core.
  const { page } = await core_only_page(browser, origin, foreign, logged, {
    socket: (ws, server) => {
      const settings_ids = new Set();
      ws.onMessage((m) => {
        let msg = null;
        try {
          msg = JSON.parse(String(m));
        } catch {
          // Not a call.
        }
        const answer = (ok) => ws.send(JSON.stringify({ id: msg.id, ok }));
        if (msg?.cmd === 'kiwi_list') return answer(directory);
        if (msg?.cmd === 'kiwi_list_limited') return answer([]);
        if (msg?.cmd === 'kiwi_info') return answer(null);
        if (msg?.cmd === 'rx_start') {
          const p = msg.args?.params ?? {};
          starts.push(p);
          if (refused.has(p.host)) return ws.send(JSON.stringify({ id: msg.id, err: `connect ${p.host}: Connection refused` }));
          return answer(null);
        }
        if (msg?.cmd === 'rx_stop') return answer(null);
        if (msg?.cmd === 'get_settings') settings_ids.add(msg.id);
        server.send(m);
      });
      server.onMessage((m) => {
        // The own place and a finished setup, as if the user had set them.
        try {
          const msg = JSON.parse(String(m));
          if (settings_ids.has(msg.id) && msg.ok) {
            Object.assign(msg.ok, { my_grid: 'JO40', my_call: 'DL0TST', setup_done: '1', rx_favorites_init: '1', rx_freq: '14074', rx_mode: 'FT8' });
            return ws.send(JSON.stringify(msg));
          }
        } catch {
          // Pass it on as it is.
        }
        ws.send(m);
      });
    },
  });
  await page.goto(address, { timeout: WAIT });
  await page.locator('[data-tab="sdr"]').click();
  await page.locator('.sdr .radio').waitFor({ timeout: WAIT });
  const emit = (ev, payload) => page.evaluate(([e, p]) => window.__kestrelon.emit_event(e, p), [ev, payload]);

  // The picker: one 300-km bucket ordered by rating, Japan last.
  await page.getByRole('button', { name: 'Choose', exact: true }).click();
  const rows = page.locator('.rx-table tbody tr:not(.group)');
  await until('four rows', async () => (await rows.count()) === 4);
  const names = await rows.evaluateAll((trs) => trs.map((tr) => /^\s*([a-z]+)/.exec(tr.textContent)[1]));
  check(names.join() === 'close,vhf,near,japan', `picker order: ${names}`);
  stage('picker');

  // The 2 m receiver cannot take 14074 kHz: the tab lands on 145.500 FM.
  await rows.nth(1).click();
  await until('the 2 m landing', async () => (await page.locator('.dial').textContent()) === '145.500.000');
  stage('landing');

  // DCF77 is heard best near Mainflingen: "near" is picked, refuses, and "close" takes over.
  await page.getByRole('button', { name: /All stations/ }).click();
  await page.locator('.station-panel input').fill('DCF77');
  await page.locator('.station-panel .station-row').first().click();
  await until('the failover start', () => starts.some((p) => p.host === 'close.example.net'));
  check(starts[0]?.host === 'near.example.net' && starts[0]?.freq_khz === 77.5, `first start: ${JSON.stringify(starts[0])}`);
  const toast = await page.getByText('Receiver near is unavailable, switching to close').count();
  check(toast > 0, 'no failover toast');
  stage('failover');

  // The Tokyo fax goes to the receiver in Japan.
  await page.getByRole('button', { name: /All stations/ }).click();
  await page.locator('.station-panel input').fill('JMH');
  await page.locator('.station-panel .station-row').first().click();
  const jp = await until('the start in Japan', () => starts.find((p) => p.host === 'japan.example.net'));
  check(Math.abs(jp.freq_khz - 7793.1) < 1e-6, `fax start: ${JSON.stringify(jp)}`);
  stage('country');

  // A full receiver: the next try comes 15 s later.
  await emit('rx:status', { running: true, message: 'receiving', source: 'kiwi', freq_khz: 7793.1, mode: 'usb', max_freq_khz: 30000, ranges_khz: [] });
  await emit('rx:status', { running: false, message: 'stopped', source: 'kiwi' });
  const before = starts.length;
  const at = Date.now();
  await emit('rx:error', 'receiver is full');
  await until('the busy retry', () => starts.length > before, 25_000);
  const waited = (Date.now() - at) / 1000;
  check(waited > 14 && starts.at(-1).host === 'japan.example.net', `busy retry after ${waited} s: ${JSON.stringify(starts.at(-1))}`);
  stage('busy retry');

  await page.screenshot({ path: `${artifacts}/receivers.png` });
  check(foreign.length === 0, `requests left the machine: ${foreign.join(', ')}`);
}

await run_browser_test('RECEIVERS', WAIT * 4, main, () => [
  ...(foreign.length ? [`foreign requests: ${foreign.join(', ')}`] : []),
  ...logged.map((l) => `  ${l}`),
]);
