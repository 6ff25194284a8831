# What the browser page benchmarks share; sourced, not run. Gives a private
# home with every outside service on a closed local port, `start_core`
# (the program without a window; sets ADDR) and `run_page_js` (runs the
# script on stdin in headless Chromium; see the prologue below).
#
#   KESTRELON=... source "$(dirname "$0")/page_common.sh"
set -euo pipefail
SRC=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
KESTRELON=${KESTRELON:-$SRC/build/kestrelon}
WORK=$(mktemp -d /tmp/kestrelon-bench-XXXXXX)
export HOME=$WORK/home XDG_DATA_HOME=$WORK/home/.local/share XDG_CONFIG_HOME=$WORK/home/.config QUORIN_DATA_DIR=$WORK/data
export QUORIN_SITE_URL=http://127.0.0.1:9 QUORIN_GEOIP_URLS=http://127.0.0.1:9/ QUORIN_CELESTRAK_BASE=http://127.0.0.1:9
export QUORIN_POTA_BASE=http://127.0.0.1:9 QUORIN_PSK_COLLECTOR=127.0.0.1:9
export QUORIN_KIWI_LIST_BASE=http://127.0.0.1:9 QUORIN_OWRX_MAP_BASE=https://127.0.0.1:9
mkdir -p "$HOME"
PID=
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT

start_core() {
  "$KESTRELON" --serve >"$WORK/out.txt" 2>"$WORK/err.txt" &
  PID=$!
  for _ in $(seq 1 600); do grep -qs . "$WORK/out.txt" && break; sleep 0.05; done
  ADDR=$(sed -n 's/^Kestrelon page: //p' "$WORK/out.txt")
  [ -n "$ADDR" ] || { echo "no address line: $(cat "$WORK/err.txt")"; exit 1; }
}

# The script on stdin runs after this prologue, which gives it `src`,
# `address`, `work`, `args` (run_page_js's arguments), `chromium`, a launched
# `browser`, `local_only` (a route handler that lets only the core and
# inline data through) and `ready(page)` (waits for the loaded settings and
# closes the first-run setup). The browser is closed when the script ends.
run_page_js() {
  {
    cat <<'JS'
import { createRequire } from 'node:module';
const [src, address, work, ...args] = process.argv.slice(2);
const require = createRequire(`${src}/frontend/package.json`);
const { chromium } = require('playwright-core');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic', '--no-first-run', '--disable-component-update', '--disable-sync'] });
const local_only = (r) => {
  const url = r.request().url();
  return new URL(url).hostname === '127.0.0.1' || /^(data|blob|about):/.test(url) ? r.continue() : r.abort();
};
const ready = async (page) => {
  await page.waitForFunction(() => window.__quorin?.store.getState().settingsLoaded, null, { timeout: 60000 });
  await page.evaluate(() => window.__quorin.store.getState().openSetup(false));
};
JS
    cat
    echo 'await browser.close();'
  } >"$WORK/bench.mjs"
  node "$WORK/bench.mjs" "$SRC" "$ADDR" "$WORK" "$@"
}
