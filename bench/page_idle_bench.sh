#!/usr/bin/env bash
# Opt-in measurement of an idle page with the world map shown: CPU of the
# page's processes over a stretch where nothing changes.
#   1. headless Chromium on the serving program (Logbook tab, map and log);
#   2. the same page after the program has stopped (the "not running" notice);
#   3. the program's own window under Xvfb (WebKitGTK, software drawing).
# Per stretch: CPU in % of one core per process kind, and for Chromium the
# page's main-thread busy share (CDP TaskDuration over wall time) and the
# attribute writes per second in the page's document. Reports numbers;
# asserts nothing.
#
#   bench/page_idle_bench.sh [path/to/kestrelon] [seconds per stretch]
set -euo pipefail
KESTRELON=${1:-}
SECS=${2:-60}
SETTLE=${SETTLE:-8}
source "$(dirname "$0")/page_common.sh"
start_core

# Clock ticks (utime + stime) of PID and of every process below it, one line
# per process: "<pid> <ticks> <kind>", the kind being Chromium's --type or
# the process name. The sampling's own helpers are left out.
tree_ticks() {
  local root=$1
  local -A parent=()
  local pid stat rest
  for stat in /proc/[0-9]*/stat; do
    pid=${stat#/proc/}; pid=${pid%/stat}
    rest=$(cat "$stat" 2>/dev/null) || continue
    rest=${rest##*) }
    parent[$pid]=${rest#* }; parent[$pid]=${parent[$pid]%% *}
  done
  for pid in "${!parent[@]}"; do
    local p=$pid
    while [ -n "$p" ] && [ "$p" != "$root" ] && [ "$p" != 1 ] && [ "$p" != 0 ]; do p=${parent[$p]:-}; done
    if [ "$p" != "$root" ]; then continue; fi
    rest=$(cat "/proc/$pid/stat" 2>/dev/null) || continue
    local name=${rest#*(}; name=${name%%)*}
    case $name in bash|cat|grep|sed|awk|tr|cut|head|sort|sleep|date|bc) continue ;; esac
    rest=${rest##*) }
    local kind f
    # Chromium rewrites its command line into one string, so no NUL split.
    kind=$(grep -ao -- '--type=[a-z-]*' "/proc/$pid/cmdline" 2>/dev/null | head -1 | sed 's/^--type=//' || true)
    read -ra f <<<"$rest"
    echo "$pid $(( f[11] + f[12] )) ${kind:-$name}"
  done
}

# "<kind> <percent of a core>" lines between two tree_ticks snapshots; a
# process that started in between counts from zero.
cpu_between() {
  local secs=$1 before=$2 after=$3 hz
  hz=$(getconf CLK_TCK)
  awk -v secs="$secs" -v hz="$hz" 'FNR == NR { b[$1] = $2; next } { d = $2 - b[$1]; a[$3] += d; tot += d }
    END { for (k in a) printf "  %-24s %6.1f %%\n", k, 100 * a[k] / hz / secs
          printf "  %-24s %6.1f %%\n", "(all)", 100 * tot / hz / secs }' "$before" "$after" | sort
}
export -f tree_ticks cpu_between

echo "== headless Chromium, Logbook tab with the map, ${SECS} s idle after ${SETTLE} s"
run_page_js "$SECS" "$SETTLE" "$PID" <<'JS'
import { execFileSync } from 'node:child_process';
const [secs, settle, corePid] = args.map(Number);
const ctx = await browser.newContext({ viewport: { width: 1440, height: 900 }, locale: 'en-US' });
await ctx.route('**/*', local_only);
const page = await ctx.newPage();
await page.goto(address);
await ready(page);
await page.evaluate(() => window.__kestrelon.invoke_command('save_settings', {
  settings: { setup_done: '1', my_call: 'OK1TST', my_grid: 'JO70FC', language: 'en' } }));
await page.evaluate(() => window.__quorin.store.getState().init());
await page.evaluate(() => window.__quorin.store.getState().openSetup(false));
await page.locator('.map-wrap .maplibregl-canvas').waitFor({ timeout: 60000 });
const cdp = await ctx.newCDPSession(page);
await cdp.send('Performance.enable');
await page.evaluate(() => {
  window.__attrWrites = 0;
  new MutationObserver((l) => { window.__attrWrites += l.length; }).observe(document, { attributes: true, subtree: true });
});

// The driver (node) is left out; the program counts as one kind.
const ticks = () => execFileSync('bash', ['-c', `tree_ticks ${process.pid} | grep -v ' node$'; tree_ticks ${corePid} | awk '{ print $1, $2, "core" }'`], { encoding: 'utf8' });
async function stretch(label) {
  await new Promise((r) => setTimeout(r, settle * 1000));
  const busy = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'TaskDuration').value;
  const b0 = await busy();
  const w0 = await page.evaluate(() => window.__attrWrites);
  const t0 = ticks();
  const start = Date.now();
  await new Promise((r) => setTimeout(r, secs * 1000));
  const wall = (Date.now() - start) / 1000;
  const t1 = ticks();
  const b1 = await busy();
  const w1 = await page.evaluate(() => window.__attrWrites);
  const fs = await import('node:fs');
  fs.writeFileSync(`${work}/t0`, t0);
  fs.writeFileSync(`${work}/t1`, t1);
  console.log(`-- ${label}`);
  process.stdout.write(execFileSync('bash', ['-c', `cpu_between ${wall} ${work}/t0 ${work}/t1`], { encoding: 'utf8' }));
  console.log(`  page tasks (TaskDuration) ${(100 * (b1 - b0) / wall).toFixed(1)} %`);
  console.log(`  attribute writes         ${((w1 - w0) / wall).toFixed(1)} /s`);
}
await stretch('program running');
process.kill(corePid, 'SIGTERM');
await page.locator('.conn-notice').waitFor({ timeout: 30000 });
await stretch('program stopped (notice shown)');
JS

echo "== the program's window under Xvfb, Logbook tab with the map, ${SECS} s idle after ${SETTLE} s"
disp=
for n in $(seq 150 199); do [ -e "/tmp/.X11-unix/X$n" ] || { disp=":$n"; break; }; done
[ -n "$disp" ] || { echo "no free display"; exit 1; }
Xvfb "$disp" -screen 0 1600x1000x24 -nolisten tcp >"$WORK/xvfb.txt" 2>&1 &
XVFB=$!
trap '[ -n "$PID" ] && kill "$PID" 2>/dev/null; kill "$XVFB" 2>/dev/null; wait 2>/dev/null; rm -rf "$WORK"' EXIT
for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${disp#:}" ] && break; sleep 0.05; done
rm -rf "$QUORIN_DATA_DIR"
LOG=$XDG_DATA_HOME/host.brisvan.kestrelon/logs/Kestrelon.log
rm -f "$LOG"
DISPLAY=$disp LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 QUORIN_TEST_PORT=0 \
  "$KESTRELON" >"$WORK/out.txt" 2>"$WORK/err.txt" &
PID=$!
port=
for _ in $(seq 1 300); do
  port=$(grep -o 'test hook listening on 127.0.0.1:[0-9]*' "$LOG" 2>/dev/null | tail -1 | sed 's/.*://') && [ -n "$port" ] && break
  sleep 0.1
done
hook() { printf '%s\n' "$1" | socat -t 35 - "TCP:127.0.0.1:$port"; }
for _ in $(seq 1 150); do
  ans=$(hook 'return Boolean(window.__quorin?.store.getState().settingsLoaded)' || true)
  [ "$ans" = true ] && break
  sleep 0.2
done
hook "await window.__kestrelon.invoke_command('save_settings', {settings: {setup_done: '1', my_call: 'OK1TST', my_grid: 'JO70FC', language: 'en'}}); await window.__quorin.store.getState().init(); window.__quorin.store.getState().openSetup(false); for (let i = 0; i < 300 && !window.__kestrelon.map?.ready(); i++) await new Promise((r) => setTimeout(r, 100)); return window.__kestrelon.map?.ready()" >/dev/null
sleep "$SETTLE"
stalls0=$(grep -c 'main thread stalled' "$LOG" || true)
tree_ticks "$PID" | awk '{ print $1, $2, ($3 ~ /^WebKit/ ? $3 : "core+window") }' >"$WORK/w0"
start=$(date +%s.%N)
sleep "$SECS"
tree_ticks "$PID" | awk '{ print $1, $2, ($3 ~ /^WebKit/ ? $3 : "core+window") }' >"$WORK/w1"
wall=$(echo "$(date +%s.%N) - $start" | bc)
stalls1=$(grep -c 'main thread stalled' "$LOG" || true)
cpu_between "$wall" "$WORK/w0" "$WORK/w1"
echo "  'main thread stalled'     $((stalls1 - stalls0)) lines"
