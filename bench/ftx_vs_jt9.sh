#!/usr/bin/env bash
# Decode rate of ftx-decode beside jt9 -8 on ft8sim files, and CPU time per
# slot for 0, 1 and 25 signals. Usage: bench/ftx_vs_jt9.sh [build-dir] [files-per-step]
set -euo pipefail
BUILD=$(realpath "${1:-build}")
N=${2:-20}
OURS="$BUILD/ftx-decode"
for t in ft8sim jt9 "$OURS"; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
MSG="K1ABC W9XYZ EN37"
# DT 0 falls on our frame grid; DT 0.04 s sits halfway between two frames.
echo "# decode rate, $N ft8sim files per step and DT (\"$MSG\", 1500 Hz)"
printf '%5s %9s %9s %9s %9s\n' SNR ours@0 jt9@0 ours@0.04 jt9@0.04
for snr in $(seq -10 -1 -22); do
  row=$(printf '%5d' "$snr")
  for dt in 0.0 0.04; do
    rm -f ./*.wav
    ft8sim "$MSG" 1500 "$dt" 0 0 "$N" "$snr" >/dev/null
    ours=$("$OURS" ./*.wav | grep -c "$MSG" || true)
    jt=0
    for f in ./*.wav; do jt=$((jt + $(jt9 -8 "$f" | grep -c "$MSG" || true))); done
    row="$row $(printf '%9d %9d' "$ours" "$jt")"
  done
  echo "$row"
done
rm -f ./*.wav
# The slots of the Google benchmark: 0, 1 and 25 simulated signals.
mkdir -p slots
FTX_BENCH_WAV_DIR="$WORK/slots" "$BUILD/kestrelon_bench" --benchmark_filter='BM_Ft8DecodeSlot' --benchmark_min_time=0.01 >/dev/null 2>&1
cpu() { /usr/bin/time -f '%U %S' "$@" 2>&1 >/dev/null | tail -1 | awk '{printf "%.3f", $1 + $2}'; }
echo
echo "# CPU seconds per slot (one process run each) and decodes"
printf '%8s %8s %6s %8s %6s\n' signals ours n jt9 n
for n in 0 1 25; do
  f="slots/ft8_${n}sig.wav"
  printf '%8d %8s %6d %8s %6d\n' "$n" "$(cpu "$OURS" "$f")" "$("$OURS" "$f" | wc -l)" "$(cpu jt9 -8 "$f")" "$(jt9 -8 "$f" | grep -vc Decode || true)"
done
