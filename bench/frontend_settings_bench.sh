#!/usr/bin/env bash
# Opt-in browser measurement of the settings dialog: opening it and walking
# its eight sections with 20 stored keys and with 2,000, and the ratio.
# Reports numbers; asserts nothing.
#
#   bench/frontend_settings_bench.sh [path/to/kestrelon] [rounds]
set -euo pipefail
KESTRELON=${1:-}
ROUNDS=${2:-10}
source "$(dirname "$0")/page_common.sh"
start_core

run_page_js "$ROUNDS" <<'JS'
const rounds = Number(args[0]);
const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
await page.route('**/*', local_only);

async function measure(keys) {
  await page.goto('about:blank');
  await page.goto(address);
  await ready(page);
  const extra = {};
  for (let i = 0; i < keys; i++) extra[`bench_key_${i}`] = `value ${i} `.repeat(3);
  await page.evaluate((m) => window.__kestrelon.invoke_command('save_settings', { settings: { setup_done: '1', my_call: 'OK1TST', ...m } }), extra);
  await page.evaluate(() => window.__quorin.store.getState().init());
  const times = [];
  for (let r = 0; r < Number(rounds); r++) {
    times.push(await page.evaluate(async () => {
      const frame = () => new Promise((res) => requestAnimationFrame(() => requestAnimationFrame(res)));
      const start = performance.now();
      window.__quorin.store.getState().openSettings(true);
      await frame();
      for (const s of ['station', 'cloud', 'services', 'alerts', 'receivers', 'rig', 'general', 'about']) {
        document.querySelector(`.settings-nav [data-section=${s}]`).click();
        await frame();
      }
      document.querySelector('.modal.settings button[name=save]').click();
      await frame();
      return performance.now() - start;
    }));
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const small = await measure(0); // the program's own ~20 keys
const large = await measure(2000);
console.log(`settings dialog, open + 8 sections + Save, median of ${rounds}: ${small.toFixed(1)} ms with ~20 keys, ${large.toFixed(1)} ms with 2,000 more; ratio ${(large / small).toFixed(2)}`);
JS
