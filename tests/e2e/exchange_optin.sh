#!/usr/bin/env bash
# Opt-in (not in the suite yet): bash tests/e2e/exchange_optin.sh build/kestrelon, with
# KESTRELON_SOURCE_DIR and KESTRELON_BINARY_DIR set as CTest sets them.
# An FT8 contact run by the page's sequencer on the real core: rigctld's dummy
# rig, a looping 90 s file of a station's CQ, report and RR73 as its sound, our
# transmissions written to a file and decoded back with jt9; then the RTTY CQ
# macro, read back with minimodem.
source "$(dirname "$0")/lib.sh"

start_serving

RIG_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rigctld -m 1 -T 127.0.0.1 -t "$RIG_PORT" -P RIG >"$WORK/rigctld.txt" 2>&1 &
PIDS+=("$!")
# The dummy rig starts on 2 m FM; put it on the 20 m FT8 dial.
for _ in $(seq 1 50); do rigctl -m 2 -r "127.0.0.1:$RIG_PORT" F 14074000 M USB 2400 2>/dev/null && break; sleep 0.2; done

# ft8sim and jt9 write into the working folder.
mkdir -p "$WORK/sim" && cd "$WORK/sim"
slot() { ft8sim "$1" 1500 0.0 0 0 1 -10 >/dev/null && mv 000000_000001.wav "$2"; }
slot "CQ K1ABC FN42" cq.wav
slot "DL2XYZ K1ABC -12" rpt.wav
slot "DL2XYZ K1ABC RR73" rr73.wav
sox -n -r 12000 -b 16 -c 1 quiet.wav trim 0 15
sox cq.wav quiet.wav rpt.wav quiet.wav rr73.wav quiet.wav slots.wav

timeout 400 node "$SRC/tests/e2e/exchange.mjs" "$ADDR" "127.0.0.1:$RIG_PORT" "$WORK/sim/slots.wav" "$WORK/sim/tx.wav" >"$WORK/exchange.txt" 2>&1 || true
grep -E '^(MEASURE|NOTE)' "$WORK/exchange.txt" || true
grep -q '^EXCHANGE OK' "$WORK/exchange.txt" || fail "exchange: $(cat "$WORK/exchange.txt")"

# Each FT8 transmission is 12.64 s, written back to back; pad each to a 15 s slot.
[ -s tx.wav ] || fail "nothing transmitted"
sox tx.wav tx_.wav trim 0 12.64 : newfile : restart 2>/dev/null || true
heard=()
for i in 1 2 3; do
  [ -f "tx_00$i.wav" ] || fail "transmission $i missing"
  sox "tx_00$i.wav" -r 12000 -b 16 -c 1 "p$i.wav" pad 0.5 1.86
  heard+=("$(jt9 -8 -d 3 "p$i.wav" | sed -n 's/^[0-9]\{6\} *-\?[0-9]* *-\?[0-9.]* *[0-9]* ~ *//p' | sed 's/ *$//' | head -1)")
done
echo "NOTE heard: ${heard[*]}"
[ "${heard[0]}" = "K1ABC DL2XYZ JO62" ] || fail "Tx1: ${heard[0]}"
[[ "${heard[1]}" =~ ^K1ABC\ DL2XYZ\ R-(09|10|11)$ ]] || fail "Tx3: ${heard[1]}"
[ "${heard[2]}" = "K1ABC DL2XYZ 73" ] || fail "Tx5: ${heard[2]}"
minimodem --rx rtty -q -M 2125 -S 1955 -f tx.wav 2>/dev/null | tr -d '\r' >rtty.txt || true
grep -q "CQ CQ CQ DE DL2XYZ" rtty.txt || fail "rtty: $(cat rtty.txt)"
echo "exchange: ok"
