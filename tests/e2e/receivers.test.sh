#!/usr/bin/env bash
# The Radio tab's receiver list and station catalogue in a browser against
# the real core, the directory answered from a fixed list on the page's socket.
source "$(dirname "$0")/lib.sh"

start_serving
rm -f "$ARTIFACTS/receivers.png"
timeout 200 node "$SRC/tests/e2e/receivers.mjs" "$ADDR" "$ARTIFACTS" >"$WORK/receivers.txt" 2>&1 || true
grep -E '^(MEASURE|NOTE)' "$WORK/receivers.txt" || true
grep -q '^RECEIVERS OK' "$WORK/receivers.txt" || fail "receivers: $(cat "$WORK/receivers.txt")"
echo "receivers: ok"
