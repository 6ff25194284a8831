#!/usr/bin/env bash
# Opt-in browser measurement of the Radio tab's receiver picker over a
# directory of 2,000 receivers (answered on the page's own socket): from the
# click on Choose to the first painted frame with the rows, and from one
# keystroke in its search field to the painted, filtered rows; medians, each
# also as a ratio to a 16.7 ms frame. Real mouse and key input; the time
# runs from the event's own time stamp to the end of the frame after it.
# Reports numbers; asserts nothing.
#
#   bench/receiver_picker_bench.sh [path/to/kestrelon] [rounds]
set -euo pipefail
KESTRELON=${1:-}
ROUNDS=${2:-20}
source "$(dirname "$0")/page_common.sh"
start_core

run_page_js "$ROUNDS" <<'JS'
const rounds = Number(args[0]);
const N = 2000;
const origin = new URL(address);
const core = (url) => { const u = new URL(url); return u.hostname === '127.0.0.1' && u.port === origin.port; };

// Receivers spread over the world; a third of them also cover 2 m.
const words = ['Kiwi', 'Web SDR', 'Hilltop', 'Coast', 'Valley', 'Tower', 'Farm', 'Club station'];
const directory = [];
for (let i = 0; i < N; i++) {
  const lat = -60 + ((i * 37) % 130) + (i % 7) / 10;
  const lon = -180 + ((i * 73) % 360) + (i % 5) / 10;
  directory.push({
    kind: 'kiwi', url: `rx${i}.example.net:8073`, name: `${words[i % words.length]} ${i}`, loc: `Place ${i % 97}`,
    users: i % 5, users_max: 4 + (i % 5), snr: `${10 + (i % 25)},${8 + (i % 20)}`,
    bands: i % 3 === 0 ? '0-30000000,144000000-146000000' : '0-30000000', gps: [lat, lon],
  });
}

const ctx = await browser.newContext({ viewport: { width: 1600, height: 1000 }, locale: 'en-US' });
await ctx.route('**/*', local_only);
await ctx.routeWebSocket(/.*/, (ws) => {
  if (!core(ws.url())) return ws.close();
  const server = ws.connectToServer();
  const settings_ids = new Set();
  ws.onMessage((m) => {
    let msg = null;
    try { msg = JSON.parse(String(m)); } catch { /* not a call */ }
    const answer = (ok) => ws.send(JSON.stringify({ id: msg.id, ok }));
    if (msg?.cmd === 'kiwi_list') return answer(directory);
    if (msg?.cmd === 'kiwi_list_limited') return answer([]);
    if (msg?.cmd === 'kiwi_info') return answer(null);
    if (msg?.cmd === 'get_settings') settings_ids.add(msg.id);
    server.send(m);
  });
  server.onMessage((m) => {
    try {
      const msg = JSON.parse(String(m));
      if (settings_ids.has(msg.id) && msg.ok) {
        Object.assign(msg.ok, { my_grid: 'JO62', my_call: 'DL0TST', setup_done: '1', rx_favorites_init: '1', language: 'en' });
        return ws.send(JSON.stringify(msg));
      }
    } catch { /* passed on as it is */ }
    ws.send(m);
  });
});

const page = await ctx.newPage();
await page.goto(address);
await ready(page);
await page.locator('[data-tab="sdr"]').click({ timeout: 30000 });
await page.locator('.sdr .radio').waitFor({ timeout: 30000 });
const choose = page.locator('button', { hasText: /^Choose$/ });
const rows = page.locator('.rx-table tbody tr:not(.group)');

// Arms a wait for the next `type` event: resolves with the time from its
// time stamp to the end of the first frame after it, and the rows drawn then.
const arm = (type) => page.evaluate((t) => {
  window.__took = new Promise((done) => {
    document.addEventListener(t, (e) => {
      const t0 = e.timeStamp;
      requestAnimationFrame(() => {
        const c = new MessageChannel();
        c.port1.onmessage = () => done({ ms: performance.now() - t0, rows: document.querySelectorAll('.rx-table tbody tr:not(.group)').length });
        c.port2.postMessage(0);
      });
    }, { capture: true, once: true });
  });
}, type);
const took = () => page.evaluate(() => window.__took);
const settle = () => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(r, 50)))));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// The first open also loads and ranks the list.
await arm('click');
await choose.click();
const first = await took();
await rows.first().waitFor({ timeout: 30000 });
const total = await page.evaluate(() => document.querySelector('.rx-figures')?.textContent ?? '');
await page.keyboard.press('Escape');
await settle();

const opens = [];
let drawn = 0;
for (let r = 0; r < rounds; r++) {
  await arm('click');
  await choose.click();
  const t = await took();
  opens.push(t.ms);
  drawn = t.rows;
  await page.keyboard.press('Escape');
  await settle();
}

// One keystroke into the empty search field, the field emptied between rounds.
await choose.click();
await rows.first().waitFor();
const search = page.locator('.rx-filters input').first();
await search.click();
const keys = [];
let left = 0;
for (let r = 0; r < rounds; r++) {
  await arm('keydown');
  await page.keyboard.press('k');
  const t = await took();
  keys.push(t.ms);
  left = t.rows;
  await search.fill('');
  await settle();
}

const FRAME = 16.7;
console.log(`directory: ${total.trim()}`);
console.log(`first Choose click (list loads and ranks) to painted rows: ${first.ms.toFixed(1)} ms (x${(first.ms / FRAME).toFixed(2)} of a frame), ${first.rows} rows`);
console.log(`Choose click to painted rows, median of ${rounds}: ${median(opens).toFixed(1)} ms (x${(median(opens) / FRAME).toFixed(2)} of a frame; min ${Math.min(...opens).toFixed(1)}, max ${Math.max(...opens).toFixed(1)}), ${drawn} rows drawn`);
console.log(`one keystroke "k" in the search to painted rows, median of ${rounds}: ${median(keys).toFixed(1)} ms (x${(median(keys) / FRAME).toFixed(2)} of a frame; min ${Math.min(...keys).toFixed(1)}, max ${Math.max(...keys).toFixed(1)}), ${left} rows drawn`);
JS
