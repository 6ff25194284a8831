#!/usr/bin/env bash
# A fresh data folder in a browser against a loopback site: with "I accept"
# left unticked nothing at all reaches the site (no check-in, update check,
# cloud copy, sync or spots) until sharing is turned on in Settings; then
# the site hears from the program, and automatic cloud copies stay off.
source "$(dirname "$0")/lib.sh"

SITE_LOG=$WORK/site.log
: >"$SITE_LOG"
python3 "$SRC/tests/e2e/fake_site.py" "$SITE_LOG" >"$WORK/site_port.txt" &
PIDS+=("$!")
for _ in $(seq 1 100); do grep -q . "$WORK/site_port.txt" && break; sleep 0.05; done
SITE_PORT=$(head -1 "$WORK/site_port.txt")
[[ "$SITE_PORT" =~ ^[0-9]+$ ]] || fail "the fake site did not start"
export QUORIN_SITE_URL=http://127.0.0.1:$SITE_PORT
# The background services' short times, so their first rounds fall inside the wait.
export QUORIN_CLOUD_FAST=1 QUORIN_SYNC_FAST=1

start_serving

timeout 200 node "$SRC/tests/e2e/privacy.mjs" "$ADDR" "$ARTIFACTS" "$SITE_LOG" >"$WORK/privacy.txt" 2>&1 || true
grep -q '^PRIVACY OK' "$WORK/privacy.txt" || fail "privacy: $(cat "$WORK/privacy.txt")"

stored=$(sqlite3 "$QUORIN_DATA_DIR/quorin.sqlite" "SELECT value FROM settings WHERE key='site_token'")
[ "$stored" = "e2e-token" ] || fail "the site token was not stored: '$stored'"
kill -TERM "$PROG"
wait "$PROG" || fail "exit code $?"
echo "privacy: ok"
