#!/usr/bin/env bash
# Opt-in browser measurement of the Radio tab's waterfall: "rx:wf" lines at
# 4, 12.5, 25 and 50 lines/s for 10 s each, sent through the page's own
# emit_event. Per rate: frames/s and the main thread's busy share (CDP
# Performance.getMetrics TaskDuration over wall time) of the Radio tab, and
# the same for a bare 1024 x 420 canvas that copies itself one row down and
# writes one row per line, in the same browser run; then their ratio.
# Reports numbers; asserts nothing.
#
#   bench/waterfall_bench.sh [path/to/kestrelon] [seconds per rate]
set -euo pipefail
KESTRELON=${1:-}
SECS=${2:-10}
source "$(dirname "$0")/page_common.sh"
start_core

run_page_js "$SECS" <<'JS'
const secs = Number(args[0]);
const ctx = await browser.newContext({ viewport: { width: 1600, height: 1000 } });
await ctx.route('**/*', local_only);

const tab = await ctx.newPage();
await tab.goto(address);
await ready(tab);
await tab.locator('[data-tab="sdr"]').click();
await tab.locator('canvas.waterfall').waitFor();

const bare = await ctx.newPage();
await bare.setContent('<canvas width="1024" height="420" style="width:100%"></canvas>');

// Both pages get the same lines: 1024 noisy bins with a drifting signal.
const setup = `(() => {
  const lines = [];
  for (let k = 0; k < 64; k++) {
    const b = new Uint8Array(1024);
    for (let i = 0; i < 1024; i++) b[i] = 140 + ((i * 7919 + k * 104729) % 23) + (Math.abs(i - 300 - k) < 6 ? 50 : 0);
    let s = '';
    for (const x of b) s += String.fromCharCode(x);
    lines.push({ bins: btoa(s), zoom: 10, cf_khz: 14074, span_khz: 12 });
  }
  window.__lines = lines;
  window.__frames = 0;
  const count = () => { window.__frames++; requestAnimationFrame(count); };
  requestAnimationFrame(count);
})()`;
await tab.evaluate(setup);
await bare.evaluate(setup);

// The bare canvas: the whole-picture copy and one row per line.
const bareRun = `(rate) => {
  const c = document.querySelector('canvas');
  const g = c.getContext('2d');
  const row = g.createImageData(1024, 1);
  let k = 0;
  window.__timer = setInterval(() => {
    const line = window.__lines[k++ % window.__lines.length];
    const bin = atob(line.bins);
    for (let x = 0; x < 1024; x++) { const v = bin.charCodeAt(x); row.data[x * 4] = v; row.data[x * 4 + 1] = v; row.data[x * 4 + 2] = 255 - v; row.data[x * 4 + 3] = 255; }
    g.drawImage(c, 0, 0, 1024, 419, 0, 1, 1024, 419);
    g.putImageData(row, 0, 0);
  }, 1000 / rate);
}`;
const tabRun = `(rate) => {
  let k = 0;
  window.__timer = setInterval(() => { void window.__kestrelon.emit_event('rx:wf', window.__lines[k++ % window.__lines.length]); }, 1000 / rate);
}`;

async function measure(page, run, rate) {
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');
  const metric = async () => Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  await page.evaluate(`(${run})(${rate})`);
  await page.waitForTimeout(500);
  const f0 = await page.evaluate(() => window.__frames);
  const m0 = await metric();
  const t0 = Date.now();
  await page.waitForTimeout(secs * 1000);
  const m1 = await metric();
  const f1 = await page.evaluate(() => window.__frames);
  const wall = (Date.now() - t0) / 1000;
  await page.evaluate(() => clearInterval(window.__timer));
  await cdp.detach();
  return { fps: (f1 - f0) / wall, busy: (m1.TaskDuration - m0.TaskDuration) / wall };
}

console.log('lines/s   tab fps  tab busy   bare fps  bare busy   busy ratio');
for (const rate of [4, 12.5, 25, 50]) {
  await tab.bringToFront();
  const a = await measure(tab, tabRun, rate);
  await bare.bringToFront();
  const b = await measure(bare, bareRun, rate);
  const pct = (x) => `${(x * 100).toFixed(1)} %`;
  console.log(`${String(rate).padStart(7)}   ${a.fps.toFixed(1).padStart(7)}  ${pct(a.busy).padStart(8)}   ${b.fps.toFixed(1).padStart(8)}  ${pct(b.busy).padStart(9)}   ${(a.busy / b.busy).toFixed(2).padStart(10)}`);
}
JS
