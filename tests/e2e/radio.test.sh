#!/usr/bin/env bash
# The Radio tab in a browser against the real core: Listen, the waterfall,
# click tuning, the page's audio and muting; then the dummy rig of rigctld
# as a real source, its dial followed by the tab.
source "$(dirname "$0")/lib.sh"

start_serving

# A real source: Hamlib's dummy rig behind rigctld, its sound a 1 kHz tone file.
RIG_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rigctld -m 1 -T 127.0.0.1 -t "$RIG_PORT" >"$WORK/rigctld.txt" 2>&1 &
PIDS+=("$!")
sox -n -r 12000 -c 1 -b 16 "$WORK/tone.wav" synth 60 sine 1000 vol 0.3

rm -f "$ARTIFACTS/radio-tab.png"
timeout 180 node "$SRC/tests/e2e/radio.mjs" "$ADDR" "$ARTIFACTS" "127.0.0.1:$RIG_PORT" "$WORK/tone.wav" >"$WORK/radio.txt" 2>&1 || true
grep -E '^(MEASURE|NOTE)' "$WORK/radio.txt" || true
echo "NOTE node done at $(date +%T)"
grep -q '^RADIO OK' "$WORK/radio.txt" || fail "radio: $(cat "$WORK/radio.txt")"
[ -s "$ARTIFACTS/radio-tab.png" ] || fail "no screenshot"
echo "radio: ok"
