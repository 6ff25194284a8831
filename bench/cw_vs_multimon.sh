#!/usr/bin/env bash
# Our CW receiver (digi-decode --mode cw) beside multimon-ng -a MORSE_CW on
# ebook2cw audio (25 wpm, 700 Hz, through MP3 as ebook2cw writes it, 12 kHz):
#  - what each reads of a clean transmission, first word included;
#  - character error rate against SNR (white noise, its power in 3 kHz against
#    the signal's power while keyed), the whole sent text counted, and how
#    many of the noisy files have their first word right;
#  - CPU of each, one process per file as each is run by hand, on a 14 s and
#    a 6 min transmission, the two taking turns run by run (the order
#    alternating), so both see the same load.
# Usage: bench/cw_vs_multimon.sh [build-dir] [runs] [seeds per step]
set -euo pipefail
# shellcheck source=bench/text_bench_common.sh
source "$(dirname "$(realpath "$0")")/text_bench_common.sh"
for t in ebook2cw ffmpeg multimon-ng python3 "$OURS"; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
THEIRS=(multimon-ng -q -t wav -a MORSE_CW)
OURS_CMD=("$OURS" --mode cw)
THEIRS_CMD=("${THEIRS[@]}")

echo "CQ CQ CQ DE K1ABC K1ABC PSE K TEST DE W9XYZ UR 5NN TU 73 SK" >short.txt
$TOOLS words 200 2 >long.txt
for f in short long; do
  ebook2cw -w 25 -f 700 -s 12000 -b 64 -q 2 -o "$f" <"$f.txt" >/dev/null 2>&1
  ffmpeg -loglevel error -y -i "${f}0000.mp3" -ar 12000 -ac 1 "$f.wav"
done

echo "# clean transmission, what each reads"
echo "sent:        $(cat short.txt)"
echo "ours:        $("$OURS" --mode cw short.wav | tr '\n' ' ')"
echo "multimon-ng: $("${THEIRS[@]}" short.wav 2>/dev/null | tr '\n' ' ')"

first_ok() { [ "$(tr -s ' \n' '  ' <"$1" | sed 's/^ *//' | cut -d' ' -f1)" = CQ ] && echo 1 || echo 0; }
echo
echo "# character error rate, mean over $SEEDS noise seeds (whole text counted); files with the first word right"
printf '%6s %8s %12s %10s %12s\n' SNR ours multimon-ng first-ours first-multimon
for snr in 20 10 6 3 0 -3; do
  a=0 b=0 fa=0 fb=0
  for seed in $(seq 1 "$SEEDS"); do
    $TOOLS noise short.wav n.wav "$snr" "$seed"
    "$OURS" --mode cw n.wav >o.txt
    a=$(python3 -c "print($a + $($TOOLS cer short.txt o.txt))")
    fa=$((fa + $(first_ok o.txt)))
    "${THEIRS[@]}" n.wav >o.txt 2>/dev/null || true
    b=$(python3 -c "print($b + $($TOOLS cer short.txt o.txt))")
    fb=$((fb + $(first_ok o.txt)))
  done
  printf '%6s %8.3f %12.3f %10s %12s\n' "$snr" "$(python3 -c "print($a / $SEEDS)")" "$(python3 -c "print($b / $SEEDS)")" \
    "$fa/$SEEDS" "$fb/$SEEDS"
done

echo
echo "# CPU, ms per run (process start-up included), $N runs each"
printf '%-22s %8s %12s %7s\n' file ours multimon-ng ratio
printf '%-22s %s\n' "14 s transmission" "$(take_turns short.wav "$N")"
printf '%-22s %s\n' "6 min transmission" "$(take_turns long.wav "$N")"
