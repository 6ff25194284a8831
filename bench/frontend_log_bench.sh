#!/usr/bin/env bash
# Opt-in browser measurement of the Logbook tab on a 100,000-contact log:
# time from opening the tab to a drawn table, after a reload, and frame times
# while scrolling. Reports numbers; asserts nothing.
#
#   bench/frontend_log_bench.sh [path/to/kestrelon] [count]
set -euo pipefail
KESTRELON=${1:-}
N=${2:-100000}
source "$(dirname "$0")/page_common.sh"
start_core

run_page_js "$N" <<'JS'
import { writeFileSync } from 'node:fs';
const n = Number(args[0]);
const f = (k, v) => `<${k}:${String(v).length}>${v}`;
const parts = ['bench <EOH>\n'];
for (let i = 0; i < n; i++) {
  const s = String.fromCharCode(65 + (i % 26), 65 + (Math.floor(i / 26) % 26), 65 + (Math.floor(i / 676) % 26));
  const d = new Date(Date.UTC(2015, 0, 1) + i * 60_000);
  const date = d.toISOString().slice(0, 10).replace(/-/g, '');
  const time = d.toISOString().slice(11, 19).replace(/:/g, '');
  parts.push(`${f('CALL', `OK${i % 10}${s}`)}${f('QSO_DATE', date)}${f('TIME_ON', time)}${f('BAND', '20m')}${f('MODE', 'FT8')}<EOR>\n`);
}
writeFileSync(`${work}/big.adi`, parts.join(''));
const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
await page.route('**/*', local_only);
await page.goto(address);
await ready(page);
await page.evaluate(() => window.__kestrelon.invoke_command('save_settings', { settings: { setup_done: '1', my_call: 'OK1TST' } }));
let t0 = Date.now();
const imp = await page.evaluate((p) => window.__kestrelon.invoke_command('import_adif', { path: p }), `${work}/big.adi`);
console.log(`import of ${n}: ${Date.now() - t0} ms ${JSON.stringify(imp)}`);
const row = page.locator('.log table.qsos tbody tr:not(.spacer)').first();
t0 = Date.now();
await page.reload();
await row.waitFor({ timeout: 60000 });
console.log(`reload to a drawn table: ${Date.now() - t0} ms`);
await page.locator('[data-tab="sdr"]').click();
const open = await page.evaluate(async () => {
  const start = performance.now();
  document.querySelector('[data-tab="log"]').click();
  await window.__quorin.store.getState().reload();
  await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
  return performance.now() - start;
});
console.log(`open the Log tab (with a fresh list) to a drawn table: ${open.toFixed(0)} ms`);
const frames = await page.evaluate(async () => {
  const box = document.querySelector('.log-scroll');
  const times = [];
  let last = performance.now();
  for (let i = 0; i < 240; i++) {
    box.scrollTop += 900;
    await new Promise((r) => requestAnimationFrame(r));
    const now = performance.now();
    times.push(now - last);
    last = now;
  }
  times.sort((a, b) => a - b);
  return { median: times[120], p95: times[228], max: times[239], rows: window.__quorin.store.getState().qsos.length,
    drawn: document.querySelectorAll('.log table.qsos tbody tr:not(.spacer)').length };
});
console.log(`scroll frames: median ${frames.median.toFixed(1)} ms, p95 ${frames.p95.toFixed(1)} ms, max ${frames.max.toFixed(1)} ms; rows loaded ${frames.rows}, rows in the page ${frames.drawn}`);
JS
