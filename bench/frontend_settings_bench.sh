#!/usr/bin/env bash
# Opt-in browser measurement of the settings dialog: opening it and walking
# its eight sections with 20 stored keys and with 2,000, and the ratio.
# Reports numbers; asserts nothing.
#
#   bench/frontend_settings_bench.sh [path/to/kestrelon] [rounds]
set -euo pipefail
SRC=$(cd "$(dirname "$0")/.." && pwd)
KESTRELON=${1:-$SRC/build/kestrelon}
ROUNDS=${2:-10}
WORK=$(mktemp -d /tmp/kestrelon-bench-XXXXXX)
export HOME=$WORK/home XDG_DATA_HOME=$WORK/home/.local/share XDG_CONFIG_HOME=$WORK/home/.config QUORIN_DATA_DIR=$WORK/data
export QUORIN_SITE_URL=http://127.0.0.1:9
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
const [src, address, rounds] = process.argv.slice(2);
const require = createRequire(`${src}/frontend/package.json`);
const { chromium } = require('playwright-core');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic', '--no-first-run', '--disable-component-update', '--disable-sync'] });
const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
await page.route('**/*', (r) => (new URL(r.request().url()).hostname === '127.0.0.1' || r.request().url().startsWith('data:') ? r.continue() : r.abort()));

async function measure(keys) {
  await page.goto('about:blank');
  await page.goto(address);
  await page.waitForFunction(() => window.__quorin?.store.getState().settingsLoaded);
  await page.evaluate(() => window.__quorin.store.getState().openSetup(false));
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
await browser.close();
JS
node "$WORK/bench.mjs" "$SRC" "$ADDR" "$ROUNDS"
