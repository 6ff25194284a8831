#!/usr/bin/env bash
# CPU time of tx-wave rtty beside minimodem --tx rtty for one text (12 kHz,
# mark 2125 Hz, space 1955 Hz), each run N times as separate processes, so
# both figures include process start-up; and a check that minimodem decodes
# our file.
# Usage: bench/rtty_vs_minimodem.sh [build-dir] [runs]
set -euo pipefail
BUILD=$(realpath "${1:-build}")
N=${2:-20}
for t in minimodem "$BUILD/tx-wave"; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
TEXT="CQ CQ CQ DE K1ABC K1ABC K1ABC PSE K 599 5NN TU 73"
cpu() {  # user + system seconds of N runs of the command
  /usr/bin/time -f '%U %S' bash -c "for i in \$(seq $N); do $1; done" 2>&1 >/dev/null | tail -1 | awk '{print $1 + $2}'
}
ours=$(cpu "'$BUILD/tx-wave' rtty '$TEXT' ours.wav")
theirs=$(cpu "echo '$TEXT' | minimodem --tx rtty -M 2125 -S 1955 -R 12000 -f theirs.wav")
echo "runs: $N, text: $TEXT"
echo "tx-wave rtty:     $(awk -v c="$ours" -v n="$N" 'BEGIN{printf "%.1f ms CPU per run", 1000*c/n}')"
echo "minimodem --tx:   $(awk -v c="$theirs" -v n="$N" 'BEGIN{printf "%.1f ms CPU per run", 1000*c/n}')"
echo "ratio (ours/minimodem): $(awk -v a="$ours" -v b="$theirs" 'BEGIN{printf "%.2f", a/b}')"
echo "minimodem reads our file: $(minimodem --rx rtty -q -M 2125 -S 1955 -f ours.wav)"
