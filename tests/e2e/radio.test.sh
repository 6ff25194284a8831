#!/usr/bin/env bash
# The Radio tab in a browser against the real core: Listen, the waterfall,
# click tuning, the page's audio and muting.
source "$(dirname "$0")/lib.sh"

start_serving

rm -f "$ARTIFACTS/radio-tab.png"
timeout 180 node "$SRC/tests/e2e/radio.mjs" "$ADDR" "$ARTIFACTS" >"$WORK/radio.txt" 2>&1 || true
grep -E '^(MEASURE|NOTE)' "$WORK/radio.txt" || true
grep -q '^RADIO OK' "$WORK/radio.txt" || fail "radio: $(cat "$WORK/radio.txt")"
[ -s "$ARTIFACTS/radio-tab.png" ] || fail "no screenshot"
echo "radio: ok"
