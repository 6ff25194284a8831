#!/usr/bin/env bash
# The Logbook tab in a browser against the real core: a typed contact with its
# country, save, reload, edit, delete, ADIF import and export, and the map.
source "$(dirname "$0")/lib.sh"

"$KESTRELON" --serve >"$WORK/out.txt" 2>"$WORK/err.txt" &
PIDS+=("$!")
for _ in $(seq 1 200); do grep -q . "$WORK/out.txt" && break; sleep 0.05; done
ADDR=$(sed -n 's/^Kestrelon page: //p' "$WORK/out.txt")
[[ "$ADDR" =~ ^http://127\.0\.0\.1:[0-9]+/#k= ]] || fail "bad address line: $(cat "$WORK/out.txt")"

rm -f "$ARTIFACTS/log-tab.png" "$ARTIFACTS/map.png"
timeout 240 node "$SRC/tests/e2e/logbook.mjs" "$ADDR" "$ARTIFACTS" "$WORK" >"$WORK/logbook.txt" 2>&1 || true
cat "$WORK/logbook.txt" | grep -E '^(MEASURE|NOTE)' || true
grep -q '^LOGBOOK OK' "$WORK/logbook.txt" || fail "logbook: $(cat "$WORK/logbook.txt")"
[ -s "$ARTIFACTS/log-tab.png" ] && [ -s "$ARTIFACTS/map.png" ] || fail "no screenshots"
echo "logbook: ok"
