#!/usr/bin/env bash
# A fresh data folder listens on loopback only: the phone listener opens
# once remote access is used (here: a phone paired at an earlier run).
source "$(dirname "$0")/lib.sh"
export QUORIN_PHONE_PORT=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

# Listening sockets (TCP and UDP) of the program that are not on loopback.
outside() {
  ss -Hlntup 2>/dev/null | grep "pid=$PROG," | awk '{print $1, $5}' | grep -Ev ' (127\.[0-9.]+|\[::1\]|\[::ffff:127\.[0-9.]+\]):[0-9]+$' || true
}

start_serving
wait_for_hook
sleep 3  # past start-up: the listener, the site link and the other services have begun
[ -z "$(outside)" ] || fail "a fresh data folder listens beyond loopback: $(outside)"
grep -q "listening on port $QUORIN_PHONE_PORT for the phone" "$LOG" && fail "the phone listener opened at a fresh start"
kill -TERM "$PROG"
wait "$PROG" || fail "exit code $?"

# A phone paired before: the listener opens at start, on every IPv4 interface.
printf '{"phones":[{"client":"Pixel","id":"0123456789ab","key":"%s","since":1}]}' \
  "$(printf 'k%.0s' $(seq 1 64))" >"$QUORIN_DATA_DIR/phones.json"
start_serving
wait_for_hook
for _ in $(seq 1 50); do outside | grep -q ":$QUORIN_PHONE_PORT\$" && break; sleep 0.1; done
[ "$(outside)" = "tcp 0.0.0.0:$QUORIN_PHONE_PORT" ] || fail "with a paired phone: $(outside)"
echo "remote_listen: ok"
