#!/usr/bin/env bash
# Decode rate of wspr-decode beside wsprd on the same simulated slots, false
# decodes, and CPU seconds per slot. Every slot carries its own random call,
# locator and power at a random centre between 1410 and 1590 Hz; wspr-sim
# makes it from the channel symbols wsprsim -c prints (114 s at 12 kHz, the
# signal 1 s in, white noise scaled to the SNR in 2500 Hz). A last step holds
# noise alone. Both decoders run once per slot, alternately, as they run in
# use: wsprd keeps one working folder (its plans and hash table) for the run.
# Usage: bench/wspr_vs_wsprd.sh [build-dir] [files-per-step] [first-snr] [last-snr]
set -euo pipefail
BUILD=$(realpath "${1:-build}")
N=${2:-30}
FIRST=${3:--20}
LAST=${4:--33}
for t in wsprsim wsprd "$BUILD/wspr-decode" "$BUILD/wspr-sim"; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"  # wsprsim and wsprd write into the working folder
mkdir -p data

# A random type-1 message from seed $1: call, locator, power.
message() {
  RANDOM=$1; local L=ABCDEFGHIJKLMNOPQRSTUVWXYZ G=ABCDEFGHIJKLMNOPQR call i
  call=${L:RANDOM%26:1}
  ((RANDOM % 2)) && call+=${L:RANDOM%26:1}
  call+=$((RANDOM % 10))
  for ((i = 0; i < 1 + RANDOM % 3; i++)); do call+=${L:RANDOM%26:1}; done
  local p=(0 3 7 10 13 17 20 23 27 30 33 37 40 43 47 50 53 57 60)
  echo "$call ${G:RANDOM%18:1}${G:RANDOM%18:1}$((RANDOM % 10))$((RANDOM % 10)) ${p[RANDOM % 19]}"
}
# Runs a command with its standard output to $2 and answers its CPU seconds.
cpu() { local out=$1; shift; /usr/bin/time -f '%U %S' -o time.txt "$@" > "$out"; awk '{print $1 + $2}' time.txt; }
add() { echo "$1 $2" | awk '{print $1 + $2}'; }
mean() { awk '{s += $1; n++} END {if (n) printf "%.1f", s / n; else printf "-"}' "$1"; }

echo "# decodes out of $N per step, mean reported SNR, false decodes, CPU seconds per slot"
printf '%5s %5s %6s %5s %7s %6s %6s %5s %7s\n' SNR ours snr false cpu wsprd snr false cpu
for snr in $(seq -- "$FIRST" -1 "$LAST") noise; do
  rm -rf slots && mkdir slots
  ok_o=0 ok_t=0 bad_o=0 bad_t=0 cpu_o=0 cpu_t=0
  : > snr_o.txt
  : > snr_t.txt
  for i in $(seq 1 "$N"); do
    if [ "$snr" = noise ]; then seed=$((i + 99000)); else seed=$((i + 1000 * ${snr#-})); fi
    msg=$(message "$seed")
    f=slots/250101_$(printf %04d $((2 * i))).wav
    if [ "$snr" = noise ]; then
      "$BUILD/wspr-sim" -s -200 --seed "$seed" -m "K1ABC FN42 33" "$f"
    else
      sym=$(wsprsim -c "$msg" | tail -1 || true)  # it exits non-zero after printing
      "$BUILD/wspr-sim" -f $((1410 + seed * 7919 % 181)) -s "$snr" --seed "$seed" -c "$sym" "$f"
    fi
    cpu_o=$(add "$cpu_o" "$(cpu ours.out "$BUILD/wspr-decode" "$f")")
    cpu_t=$(add "$cpu_t" "$(cpu theirs.out wsprd -a "$WORK/data" "$f")")
    for who in o t; do
      out=ours.out
      [ $who = t ] && out=theirs.out
      # Output: HHMM SNR DT FREQ DRIFT CALL GRID DBM (wsprd adds nothing after).
      hit=$(awk -v m="$msg" '$6 " " $7 " " $8 == m {print $2; exit}' "$out")
      bad=$(awk -v m="$msg" 'NF >= 8 && $1 ~ /^[0-9]+$/ && $6 " " $7 " " $8 != m' "$out" | wc -l)
      if [ -n "$hit" ] && [ "$snr" != noise ]; then
        echo "$hit" >> "snr_$who.txt"
        eval "ok_$who=\$((ok_$who + 1))"
      fi
      eval "bad_$who=\$((bad_$who + bad))"
    done
  done
  printf '%5s %5d %6s %5d %7.3f %6d %6s %5d %7.3f\n' "$snr" "$ok_o" "$(mean snr_o.txt)" "$bad_o" \
    "$(echo "$cpu_o $N" | awk '{print $1 / $2}')" "$ok_t" "$(mean snr_t.txt)" "$bad_t" \
    "$(echo "$cpu_t $N" | awk '{print $1 / $2}')"
done
