#!/usr/bin/env bash
# The page's MP3 encoder worker (lamejs in a module worker, in Chromium, as
# the program serves it) beside ffmpeg's libmp3lame on the same recording:
# 600 s of a 1 kHz tone at 12 kHz, mono, 64 kbit/s. Reports the worker's
# wall seconds in the browser, and CPU seconds (user + system, which a
# loaded machine does not inflate) of the same encoder loop in node beside
# ffmpeg's, with their ratio; asserts nothing.
#
#   bench/mp3_bench.sh [path/to/kestrelon] [seconds] [rounds]
KESTRELON=${1:-$(cd "$(dirname "$0")/.." && pwd)/build/kestrelon}
source "$(dirname "$0")/page_common.sh"
SECONDS_OF_AUDIO=${2:-600}
ROUNDS=${3:-3}
ASSETS=$(dirname "$KESTRELON")/frontend-dist/assets
WORKER=$(cd "$ASSETS" && ls mp3_worker-*.js | head -1)
[ -n "$WORKER" ] || { echo "no mp3 worker in $ASSETS"; exit 1; }
start_core

cat >"$WORK/bench.mjs" <<'JS'
import { createRequire } from 'node:module';
const [src, address, worker, seconds, rounds] = process.argv.slice(2);
const require = createRequire(`${src}/frontend/package.json`);
const { chromium } = require('playwright-core');
const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', headless: true,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-quic', '--no-first-run', '--disable-component-update', '--disable-sync'] });
const page = await browser.newPage();
await page.route('**/*', (r) => (new URL(r.request().url()).hostname === '127.0.0.1' || r.request().url().startsWith('data:') ? r.continue() : r.abort()));
await page.goto(address);
const times = await page.evaluate(async ([url, seconds, rounds]) => {
  const rate = 12000;
  const n = rate * seconds;
  const s = new Int16Array(n);
  for (let i = 0; i < n; i++) s[i] = Math.round(8192 * Math.sin((2 * Math.PI * 1000 * i) / rate));
  const w = new Worker(url, { type: 'module' });
  const out = [];
  for (let r = 0; r < rounds; r++) {
    const t = performance.now();
    const bytes = await new Promise((ok, fail) => {
      w.onmessage = (e) => (e.data.bytes ? ok(e.data.bytes) : fail(new Error(e.data.error)));
      w.onerror = (e) => fail(new Error(e.message));
      w.postMessage({ id: r, samples: s, rate });
    });
    out.push({ ms: performance.now() - t, bytes: bytes.length });
  }
  w.terminate();
  return out;
}, [`/assets/${worker}`, Number(seconds), Number(rounds)]);
await browser.close();
console.log(JSON.stringify(times));
JS

cat >"$WORK/node_encode.mjs" <<'JS'
// The worker's loop (1152-sample blocks into lamejs) on the same samples, in node.
import { readFileSync } from 'node:fs';
import { pathToFileURL } from 'node:url';
const [src, wav] = process.argv.slice(2);
const { Mp3Encoder } = await import(pathToFileURL(`${src}/frontend/node_modules/@breezystack/lamejs/dist/lamejs.js`).href);
const b = readFileSync(wav);
const s = new Int16Array(b.buffer, b.byteOffset + 44, (b.length - 44) >> 1);
const enc = new Mp3Encoder(1, 12000, 64);
let n = 0;
for (let i = 0; i < s.length; i += 1152) n += enc.encodeBuffer(s.subarray(i, i + 1152)).length;
n += enc.flush().length;
console.log(n);
JS
cpu() { /usr/bin/time -f '%U %S' -o "$WORK/cpu.txt" "$@" >/dev/null && awk '{ printf "%.2f", $1 + $2 }' "$WORK/cpu.txt"; }

sox -n -r 12000 -b 16 -c 1 "$WORK/in.wav" synth "$SECONDS_OF_AUDIO" sine 1000 vol 0.25
page=$(node "$WORK/bench.mjs" "$SRC" "$ADDR" "$WORKER" "$SECONDS_OF_AUDIO" "$ROUNDS")
best_page=$(python3 -c "import json,sys; t=json.loads(sys.argv[1]); print(f\"{min(x['ms'] for x in t)/1000:.2f}\")" "$page")
first_page=$(python3 -c "import json,sys; t=json.loads(sys.argv[1]); print(f\"{t[0]['ms']/1000:.2f}\")" "$page")
best_ff=
for _ in $(seq 1 "$ROUNDS"); do
  s=$(date +%s.%N)
  ffmpeg -v error -y -i "$WORK/in.wav" -c:a libmp3lame -b:a 64k "$WORK/out.mp3"
  e=$(date +%s.%N)
  t=$(python3 -c "print(f'{$e - $s:.2f}')")
  if [ -z "$best_ff" ] || python3 -c "import sys; sys.exit(0 if $t < $best_ff else 1)"; then best_ff=$t; fi
done
cpu_node=$(cpu node "$WORK/node_encode.mjs" "$SRC" "$WORK/in.wav")
cpu_ff=$(cpu ffmpeg -v error -y -i "$WORK/in.wav" -c:a libmp3lame -b:a 64k "$WORK/out.mp3")
echo "rounds: $page"
echo "MP3 of ${SECONDS_OF_AUDIO} s at 12 kHz: worker ${best_page} s (first, with loading lamejs: ${first_page} s), ffmpeg libmp3lame ${best_ff} s, ratio $(python3 -c "print(f'{$best_page / $best_ff:.1f}')")"
echo "CPU seconds: lamejs loop in node ${cpu_node}, ffmpeg ${cpu_ff}, ratio $(python3 -c "print(f'{$cpu_node / $cpu_ff:.1f}')")"
