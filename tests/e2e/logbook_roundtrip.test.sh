#!/usr/bin/env bash
# A log from another program, edited in the Logbook tab and exported again,
# comes out as it came in; with it the mode choice, the filtered export's
# toast, a refused non-ADIF file and a refused Log QSO dialog.
source "$(dirname "$0")/lib.sh"

start_serving

timeout 240 node "$SRC/tests/e2e/logbook_roundtrip.mjs" "$ADDR" "$ARTIFACTS" "$WORK" >"$WORK/roundtrip.txt" 2>&1 || true
grep -q '^ROUNDTRIP OK' "$WORK/roundtrip.txt" || fail "roundtrip: $(cat "$WORK/roundtrip.txt")"
echo "logbook roundtrip: ok"
