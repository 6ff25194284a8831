#!/usr/bin/env bash
# Our RTTY receiver (digi-decode --mode rtty) beside minimodem --rx rtty on
# minimodem's own audio (45.45 baud, mark 2125 Hz, space 1955 Hz, 12 kHz):
#  - what each reads of a clean transmission, first characters included;
#  - character error rate against SNR (white noise, its power in 3 kHz against
#    the signal's power while keyed), the whole sent text counted, so text
#    lost before a lock counts; minimodem is given the tones, ours the shift
#    (it finds the tones itself);
#  - CPU of each, one process per file as each is run by hand, on a 15 s and
#    a 4 min transmission, the two taking turns run by run (the order
#    alternating), so both see the same load;
#  - and the transmit side: tx-wave rtty beside minimodem --tx for one text.
# Usage: bench/rtty_vs_minimodem.sh [build-dir] [runs] [seeds per step]
set -euo pipefail
# shellcheck source=bench/text_bench_common.sh
source "$(dirname "$(realpath "$0")")/text_bench_common.sh"
for t in minimodem python3 "$OURS" "$BUILD/tx-wave"; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
MM_RX=(minimodem --rx rtty -q -M 2125 -S 1955)
OURS_CMD=("$OURS" --mode rtty)
THEIRS_CMD=("${MM_RX[@]}" -f)

printf 'RYRYRYRYRYRY CQ CQ DE K1ABC K1ABC K1ABC\nUR 599 599 DONT WORRY 73 DE W9XYZ SK\n' >short.txt
$TOOLS words 330 1 >long.txt
for f in short long; do minimodem --tx rtty -R 12000 -M 2125 -S 1955 -f "$f.wav" <"$f.txt"; done

echo "# clean transmission, what each reads"
echo "sent:      $(tr '\n' ' ' <short.txt)"
echo "ours:      $("$OURS" --mode rtty short.wav | tr '\n' ' ')"
echo "minimodem: $("${MM_RX[@]}" -f short.wav | tr '\n' ' ')"

echo
echo "# character error rate, mean over $SEEDS noise seeds (whole text counted)"
printf '%6s %8s %10s\n' SNR ours minimodem
for snr in 6 3 0 -3 -6 -9 -12; do
  a=0 b=0
  for seed in $(seq 1 "$SEEDS"); do
    $TOOLS noise short.wav n.wav "$snr" "$seed"
    "$OURS" --mode rtty n.wav >o.txt
    a=$(python3 -c "print($a + $($TOOLS cer short.txt o.txt))")
    "${MM_RX[@]}" -f n.wav >o.txt 2>/dev/null || true
    b=$(python3 -c "print($b + $($TOOLS cer short.txt o.txt))")
  done
  printf '%6s %8.3f %10.3f\n' "$snr" "$(python3 -c "print($a / $SEEDS)")" "$(python3 -c "print($b / $SEEDS)")"
done

echo
echo "# receive CPU, ms per run (process start-up included), $N runs each"
printf '%-22s %8s %10s %7s\n' file ours minimodem ratio
printf '%-22s %s\n' "15 s transmission" "$(take_turns short.wav "$N")"
printf '%-22s %s\n' "4 min transmission" "$(take_turns long.wav "$N")"

echo
echo "# transmit: one text, ms per run, $N runs each"
TEXT="CQ CQ CQ DE K1ABC K1ABC K1ABC PSE K 599 5NN TU 73"
echo "$TEXT" >tx.txt
ours=0 theirs=0
for i in $(seq 1 "$N"); do
  $CPU t.ours "$BUILD/tx-wave" rtty "$TEXT" ours.wav >/dev/null
  $CPU t.theirs minimodem --tx rtty -M 2125 -S 1955 -R 12000 -f theirs.wav <tx.txt
  read -r u s <t.ours; ours=$(python3 -c "print($ours + $u + $s)")
  read -r u s <t.theirs; theirs=$(python3 -c "print($theirs + $u + $s)")
done
python3 -c "print(f'tx-wave rtty {1000 * $ours / $N:.1f}   minimodem --tx {1000 * $theirs / $N:.1f}   ratio {$ours / $theirs:.2f}')"
echo "minimodem reads our file: $("${MM_RX[@]}" -f ours.wav)"
