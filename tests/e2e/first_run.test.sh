#!/usr/bin/env bash
# A new user's first run of the Radio tab in a browser against the real core:
# the public receiver lists and their receivers are loopback stand-ins, the
# dongle program one that finds no dongle.
source "$(dirname "$0")/lib.sh"

python3 "$SRC/tests/e2e/receivers_fake.py" "$WORK/ports.json" >"$WORK/fake.txt" 2>&1 &
PIDS+=("$!")
for _ in $(seq 1 100); do [ -s "$WORK/ports.json" ] && break; sleep 0.05; done
[ -s "$WORK/ports.json" ] || fail "the receiver stand-ins did not start: $(cat "$WORK/fake.txt")"
LISTS=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["lists"])' "$WORK/ports.json")
export QUORIN_KIWI_LIST_BASE=http://127.0.0.1:$LISTS QUORIN_OWRX_MAP_BASE=http://127.0.0.1:$LISTS

printf '#!/bin/sh\necho "No supported devices found." >&2\nexit 1\n' >"$WORK/rtl_tcp"
chmod +x "$WORK/rtl_tcp"
export QUORIN_RTL_TCP=$WORK/rtl_tcp

# A port nothing listens on: a receiver and a rig that cannot be reached.
CLOSED=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')

start_serving
rm -f "$ARTIFACTS"/first-run*.png
timeout 280 node "$SRC/tests/e2e/first_run.mjs" "$ADDR" "$ARTIFACTS" "$WORK/ports.json" "$CLOSED" >"$WORK/first_run.txt" 2>&1 || true
grep -E '^(MEASURE|NOTE)' "$WORK/first_run.txt" || true
grep -q '^FIRST RUN OK' "$WORK/first_run.txt" || fail "first run: $(cat "$WORK/first_run.txt")"
echo "first run: ok"
