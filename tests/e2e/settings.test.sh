#!/usr/bin/env bash
# First-run setup and the settings dialog in a browser against the real core
# and a loopback site: no check-in before consent, a position from the
# browser, saves that keep keys written meanwhile, secrets kept off the page.
source "$(dirname "$0")/lib.sh"

SITE_LOG=$WORK/site.log
: >"$SITE_LOG"
python3 "$SRC/tests/e2e/fake_site.py" "$SITE_LOG" >"$WORK/site_port.txt" &
PIDS+=("$!")
for _ in $(seq 1 100); do grep -q . "$WORK/site_port.txt" && break; sleep 0.05; done
SITE_PORT=$(head -1 "$WORK/site_port.txt")
[[ "$SITE_PORT" =~ ^[0-9]+$ ]] || fail "the fake site did not start"
export QUORIN_SITE_URL=http://127.0.0.1:$SITE_PORT

start_serving

timeout 240 node "$SRC/tests/e2e/settings.mjs" "$ADDR" "$ARTIFACTS" "$SITE_LOG" >"$WORK/settings.txt" 2>&1 || true
grep -q '^SETTINGS OK' "$WORK/settings.txt" || fail "settings: $(cat "$WORK/settings.txt")"
grep '^NOTE' "$WORK/settings.txt" || true

# The secret typed through the bridge is still stored after the dialog's Save.
stored=$(sqlite3 "$QUORIN_DATA_DIR/quorin.sqlite" "SELECT value FROM settings WHERE key='qrz_pass'")
[ "$stored" = "e2e-secret-pw" ] || fail "the stored password was changed: '$stored'"
echo "settings: ok"
