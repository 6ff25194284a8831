#!/usr/bin/env bash
# First-run setup and the settings dialog in a browser against the real core
# and a loopback site: no check-in before consent, a position from the
# browser, saves that keep keys written meanwhile, secrets kept off the page.
source "$(dirname "$0")/lib.sh"

SITE_LOG=$WORK/site.log
: >"$SITE_LOG"
# A release signed with a key of the test's own, offered by the fake site.
UPD=$WORK/update
mkdir -p "$UPD"
(cd "$UPD" && minisign -G -W -p t.pub -s t.key >/dev/null 2>&1 &&
  head -c 4096 /dev/urandom >kestrelon-99.0.0.tar.gz &&
  minisign -S -s t.key -m kestrelon-99.0.0.tar.gz -t "version:99.0.0" >/dev/null 2>&1) || fail "minisign could not sign"
minisign -V -p "$UPD/t.pub" -m "$UPD/kestrelon-99.0.0.tar.gz" 2>&1 | grep -q "Signature and comment signature verified" ||
  fail "minisign does not verify its own signature"
python3 - "$UPD" <<'PY'
import json, sys, os
d = sys.argv[1]
sig = open(os.path.join(d, "kestrelon-99.0.0.tar.gz.minisig")).read()
json.dump({"version": "99.0.0", "notes": "Faster decoding\nNew maps", "pub_date": "2026-12-01T10:00:00Z",
           "url": "{BASE}/files/kestrelon-99.0.0.tar.gz", "signature": sig}, open(os.path.join(d, "manifest.json"), "w"))
PY
export QUORIN_UPDATE_PUBKEY="$(cat "$UPD/t.pub")"
python3 "$SRC/tests/e2e/fake_site.py" "$SITE_LOG" "$UPD" >"$WORK/site_port.txt" &
PIDS+=("$!")
for _ in $(seq 1 100); do grep -q . "$WORK/site_port.txt" && break; sleep 0.05; done
SITE_PORT=$(head -1 "$WORK/site_port.txt")
[[ "$SITE_PORT" =~ ^[0-9]+$ ]] || fail "the fake site did not start"
export QUORIN_SITE_URL=http://127.0.0.1:$SITE_PORT

start_serving

timeout 240 node "$SRC/tests/e2e/settings.mjs" "$ADDR" "$ARTIFACTS" "$SITE_LOG" "$QUORIN_DATA_DIR" >"$WORK/settings.txt" 2>&1 || true
grep -q '^SETTINGS OK' "$WORK/settings.txt" || fail "settings: $(cat "$WORK/settings.txt")"
grep '^NOTE' "$WORK/settings.txt" || true

# The secret typed through the bridge is still stored after the dialog's Save.
stored=$(sqlite3 "$QUORIN_DATA_DIR/quorin.sqlite" "SELECT value FROM settings WHERE key='qrz_pass'")
[ "$stored" = "e2e-secret-pw" ] || fail "the stored password was changed: '$stored'"
token=$(sqlite3 "$QUORIN_DATA_DIR/quorin.sqlite" "SELECT value FROM settings WHERE key='site_token'")
[ "$token" = "e2e-token" ] || fail "the site token was not stored: '$token'"
# A fetched update is kept, checked, and nothing replaced the running program.
cmp -s "$UPD/kestrelon-99.0.0.tar.gz" "$QUORIN_DATA_DIR/updates/kestrelon-99.0.0.tar.gz" ||
  fail "the checked package is not in the data folder: $(ls -l "$QUORIN_DATA_DIR/updates" 2>&1)"
kill -0 "$PROG" 2>/dev/null || fail "the program ended"
echo "settings: ok"
