#!/usr/bin/env bash
# Opt-in browser measurement of the Logbook tab on a 100,000-contact log:
# time from opening the tab to a drawn table, after a reload, and frame times
# while scrolling. Reports numbers; asserts nothing.
#
#   bench/frontend_log_bench.sh [path/to/kestrelon] [count]
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
KESTRELON=${1:-$SRC/build/kestrelon}
N=${2:-100000}
WORK=$(mktemp -d /tmp/kestrelon-bench-XXXXXX)
export HOME=$WORK/home XDG_DATA_HOME=$WORK/home/.local/share XDG_CONFIG_HOME=$WORK/home/.config QUORIN_DATA_DIR=$WORK/data
mkdir -p "$HOME"
PID=
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT

"$KESTRELON" --serve >"$WORK/out.txt" 2>"$WORK/err.txt" &
PID=$!
for _ in $(seq 1 200); do grep -q . "$WORK/out.txt" && break; sleep 0.05; done
ADDR=$(sed -n 's/^Kestrelon page: //p' "$WORK/out.txt")
[ -n "$ADDR" ] || { echo "no address line"; exit 1; }

cat >"$WORK/bench.mjs" <<'JS'
import { createRequire } from 'node:module';
import { writeFileSync } from 'node:fs';
const [src, address, work, count] = process.argv.slice(2);
const require = createRequire(`${src}/frontend/package.json`);
const { chromium } = require('playwright-core');
const n = Number(count);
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
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic', '--no-first-run', '--disable-component-update', '--disable-sync'] });
const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
await page.route('**/*', (r) => (new URL(r.request().url()).hostname === '127.0.0.1' || r.request().url().startsWith('data:') ? r.continue() : r.abort()));
await page.goto(address);
await page.locator('.modal.wiz').waitFor({ timeout: 20000 });
await page.evaluate(() => window.__quorin.store.getState().openSetup(false));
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
await browser.close();
JS
node "$WORK/bench.mjs" "$SRC" "$ADDR" "$WORK" "$N"
