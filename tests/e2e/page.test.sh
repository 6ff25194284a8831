#!/usr/bin/env bash
# Page-wide states in a browser against the real core: offline sentences,
# error texts in both languages, reconnecting after a restart, check-box
# layout and a Russian page without English left in it.
source "$(dirname "$0")/lib.sh"

# A name that cannot be found, so the satellite refresh meets an unknown host.
export QUORIN_CELESTRAK_BASE=http://celestrak.invalid
timeout 280 node "$SRC/tests/e2e/page.mjs" "$KESTRELON" "$SRC" "$ARTIFACTS" >"$WORK/page.txt" 2>&1 || true
grep -q '^PAGE OK' "$WORK/page.txt" || fail "page: $(cat "$WORK/page.txt")"
echo "page: ok"
