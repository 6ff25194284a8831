#!/usr/bin/env bash
# The maps and the sky in a browser against the real core: the log map from
# the program's own worker and glyphs, the Satellites tab on an orbit fake,
# the DX tab on a site fake, the forecast frames answered by the test, and a
# page without WebGL 2.
source "$(dirname "$0")/lib.sh"

python3 "$SRC/tests/e2e/sky_fake.py" >"$WORK/sky-port.txt" &
PIDS+=("$!")
for _ in $(seq 1 100); do grep -q . "$WORK/sky-port.txt" && break; sleep 0.05; done
export QUORIN_CELESTRAK_BASE="http://127.0.0.1:$(cat "$WORK/sky-port.txt")" QUORIN_SITE_URL="http://127.0.0.1:$(cat "$WORK/sky-port.txt")"

start_serving

rm -f "$ARTIFACTS/sats-tab.png" "$ARTIFACTS/log-map.png"
timeout 280 node "$SRC/tests/e2e/maps.mjs" "$ADDR" "$ARTIFACTS" >"$WORK/maps.txt" 2>&1 || true
grep -E '^(MEASURE|NOTE)' "$WORK/maps.txt" || true
grep -q '^MAPS OK' "$WORK/maps.txt" || fail "maps: $(cat "$WORK/maps.txt")"
echo "maps: ok"
