# Sourced by the text-decoder benches (after their own "set -euo pipefail"),
# with the bench's arguments: [build-dir] [runs] [seeds per step]. Sets BUILD,
# N, SEEDS, OURS (digi-decode), TOOLS (digi_tools.py), CPU (cputime.py), makes
# a work folder that goes at exit and enters it.
BENCH_HERE=$(dirname "$(realpath "${BASH_SOURCE[0]}")")
BUILD=$(realpath "${1:-build}")
N=${2:-10}
SEEDS=${3:-4}
OURS="$BUILD/digi-decode"
TOOLS="python3 $BENCH_HERE/digi_tools.py"
CPU="python3 $BENCH_HERE/cputime.py"
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"

# take_turns FILE RUNS runs
# "${OURS_CMD[@]}" FILE and "${THEIRS_CMD[@]}" FILE RUNS times each, one
# process per run, taking turns with the order alternating so both see the
# same load, and prints the mean CPU ms per run of each and their ratio.
take_turns() {
  local file=$1 runs=$2 ours=0 theirs=0 u s i
  for i in $(seq 1 "$runs"); do
    if [ $((i % 2)) = 1 ]; then
      $CPU t.ours "${OURS_CMD[@]}" "$file" >/dev/null 2>&1
      $CPU t.theirs "${THEIRS_CMD[@]}" "$file" >/dev/null 2>&1
    else
      $CPU t.theirs "${THEIRS_CMD[@]}" "$file" >/dev/null 2>&1
      $CPU t.ours "${OURS_CMD[@]}" "$file" >/dev/null 2>&1
    fi
    read -r u s <t.ours
    ours=$(python3 -c "print($ours + $u + $s)")
    read -r u s <t.theirs
    theirs=$(python3 -c "print($theirs + $u + $s)")
  done
  python3 -c "print(f'{1000 * $ours / $runs:8.1f} {1000 * $theirs / $runs:12.1f} {$ours / $theirs:7.2f}')"
}
