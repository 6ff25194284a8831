#!/usr/bin/env bash
# The program without a window: one address line, a browser opens it, the
# page shows the version, and the test hook drives that page.
source "$(dirname "$0")/lib.sh"

"$KESTRELON" --serve >"$WORK/out.txt" 2>"$WORK/err.txt" &
PROG=$!
PIDS+=("$PROG")
for _ in $(seq 1 200); do grep -q . "$WORK/out.txt" && break; sleep 0.05; done
[ "$(wc -l <"$WORK/out.txt")" -eq 1 ] || fail "expected one line, got: $(cat "$WORK/out.txt")"
ADDR=$(sed -n 's/^Kestrelon page: //p' "$WORK/out.txt")
[[ "$ADDR" =~ ^http://127\.0\.0\.1:[0-9]+/#k=[0-9a-f]{32,}$ ]] || fail "bad address line: $(cat "$WORK/out.txt")"
grep -q "${ADDR#*#k=}" "$LOG" && fail "the secret reached the log"

# Without the secret the bridge refuses the page.
PORT=$(echo "$ADDR" | sed 's|http://127.0.0.1:\([0-9]*\)/.*|\1|')
code=$(curl -s -o /dev/null -w '%{http_code}' -H 'Connection: Upgrade' -H 'Upgrade: websocket' \
  -H 'Sec-WebSocket-Version: 13' -H 'Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==' "http://127.0.0.1:$PORT/bridge?k=wrong")
[ "$code" = 403 ] || fail "upgrade with a wrong secret answered $code"

wait_for_hook
node "$SRC/tests/e2e/browser.mjs" "$ADDR" "$ARTIFACTS/serve-page.png" 60 >"$WORK/browser.txt" 2>&1 &
PIDS+=("$!")
for _ in $(seq 1 300); do grep -q 'PAGE' "$WORK/browser.txt" && break; sleep 0.1; done
grep -q 'PAGE OK .*0\.4\.8' "$WORK/browser.txt" || fail "browser: $(cat "$WORK/browser.txt")"

ans=$(hook_when_ready 'return document.querySelector("#app-version").textContent')
[[ "$ans" == *0.4.8* ]] || fail "hook answered $ans"
ans=$(hook 'return (await window.__kestrelon.invoke_command("app_info")).app_version')
[ "$ans" = '"0.4.8"' ] || fail "app_info through the hook: $ans"
ans=$(hook 'throw "plain"')
[ "$ans" = 'ERR plain' ] || fail "throw answered $ans"
ans=$(hook 'return 1 + 1')
[ "$ans" = '2' ] || fail "sum answered $ans"

kill -TERM "$PROG"
wait "$PROG" || fail "exit code $?"
grep -q '\[quorin_lib\]\[INFO\] Kestrelon 0.4.8 — db at ' "$LOG" || fail "no start-up line"
grep -q '\[quorin_lib\]\[INFO\] exiting' "$LOG" || fail "no clean exit"
[ -f "$QUORIN_DATA_DIR/quorin.sqlite" ] || fail "no logbook"
[ "$(stat -c %a "$QUORIN_DATA_DIR")" = 700 ] || fail "data folder mode $(stat -c %a "$QUORIN_DATA_DIR")"
[ "$(stat -c %a "$QUORIN_DATA_DIR/quorin.sqlite")" = 600 ] || fail "logbook mode"
echo "serve: ok"
