#!/usr/bin/env bash
# An FT8 contact run by the page's sequencer on the real core: rigctld's dummy
# rig, a looping file of a station's CQ, report and RR73 as its sound, our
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
# The station calls CQ twice before it answers: a double-click too late for
# the first odd period still gets our call out before the report comes.
sox cq.wav quiet.wav cq.wav quiet.wav rpt.wav quiet.wav rr73.wav quiet.wav slots.wav

timeout 420 node "$SRC/tests/e2e/exchange.mjs" "$ADDR" "127.0.0.1:$RIG_PORT" "$WORK/sim/slots.wav" "$WORK/sim/tx.wav" >"$WORK/exchange.txt" 2>&1 || true
grep -E '^(MEASURE|NOTE|TX)' "$WORK/exchange.txt" || true
grep -q '^EXCHANGE OK' "$WORK/exchange.txt" || fail "exchange: $(cat "$WORK/exchange.txt")"

# The file holds the air time from the first transmission on, silence between;
# cut it into the transmissions.
[ -s tx.wav ] || fail "nothing transmitted"
keep() { cp tx.wav "$ARTIFACTS/exchange-tx.wav"; fail "$@ (the transmissions: $ARTIFACTS/exchange-tx.wav)"; }
sox tx.wav piece.wav silence 1 0.02 0.1% 1 0.3 0.1% : newfile : restart
mapfile -t asked < <(sed -n 's/^TX //p' "$WORK/exchange.txt")
mapfile -t pieces < <(ls piece*.wav | sort)
# sox leaves an empty last piece when the file ends in silence.
[ -s "${pieces[-1]}" ] && [ "$(soxi -D "${pieces[-1]}")" != "0.000000" ] || unset 'pieces[-1]'
[ "${#pieces[@]}" -eq "${#asked[@]}" ] || keep "${#asked[@]} transmissions asked (${asked[*]}), ${#pieces[@]} in the file"

heard=()
for i in "${!asked[@]}"; do
  kind=${asked[$i]%% *} text=${asked[$i]#* }
  case $kind in
    ft8)
      # Each 12.64 s message placed in a 15 s slot as jt9 expects it.
      sox "${pieces[$i]}" -r 12000 -b 16 -c 1 slot.wav pad 0.5 "$(python3 -c "print(max(0.0, 14.5 - $(soxi -D "${pieces[$i]}")))")"
      got=$(jt9 -8 -d 3 slot.wav | sed -n 's/^[0-9]\{6\} *-\?[0-9]* *-\?[0-9.]* *[0-9]* ~ *//p' | sed 's/ *$//' | head -1) ;;
    rtty)
      # Some mark tone before and after, as a receiver needs to lock on.
      sox "${pieces[$i]}" rtty.wav pad 0.3 0.3
      got=$(minimodem --rx rtty -q -M 2125 -S 1955 -f rtty.wav 2>/dev/null | tr -d '\r' | tr '\n' ' ' | sed 's/ *$//') ;;
    *) keep "unexpected transmission: ${asked[$i]}" ;;
  esac
  heard+=("$kind $got")
  echo "NOTE $kind sent \"$text\", heard \"$got\""
  [ "$got" = "$text" ] || [[ $kind = rtty && "$got" == *"$text"* ]] || keep "$kind: sent \"$text\", heard \"$got\""
done

# The contact in the order a station hears it: our call, the report back with
# ours (the measured -10, give or take one), our 73 once, and the RTTY CQ. A
# call or report goes again when the answer was decoded too late for the next
# period (a late double-click, a slow decode on a loaded machine).
order=""
for a in "${asked[@]}"; do
  case $a in
    "ft8 K1ABC DL2XYZ JO62") order+=1 ;;
    "ft8 K1ABC DL2XYZ R-09" | "ft8 K1ABC DL2XYZ R-10" | "ft8 K1ABC DL2XYZ R-11") order+=3 ;;
    "ft8 K1ABC DL2XYZ 73") order+=5 ;;
    "rtty CQ CQ CQ DE DL2XYZ"*) order+=R ;;
    *) order+=? ;;
  esac
done
[[ $order =~ ^1+3+5R$ ]] || keep "transmissions out of order: ${asked[*]}"
[[ "${heard[-1]}" == "rtty "*"CQ CQ CQ DE DL2XYZ"* ]] || keep "rtty: ${heard[-1]}"
echo "exchange: ok"
