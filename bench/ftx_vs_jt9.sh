#!/usr/bin/env bash
# Our ftx-decode beside jt9 -d 3 (WSJT-X tools ft8sim and jt9 must be
# installed): single-signal decode rate against SNR (FT8 from ft8sim, FT4 from
# our own waveform), crowded, close-pair, strong-plus-weak, early-start,
# top-of-band, drift and fading sets, false decodes on noise, and CPU per slot.
#
#   bench/ftx_vs_jt9.sh [build-dir] [files-per-step] [parallel jobs]
#
# JT9_SWEEPS=0 leaves jt9 out of the single-signal sweeps.
#
# Runs under nice. jt9 runs as in use: each worker keeps one working folder
# for all its files, so the FFT plans jt9 saves there on its first run serve
# every later one (a warm-up run per folder, not counted, makes them). Ours
# and jt9 take turns file by file, the order alternating, so both see the
# same load on the machine.
set -euo pipefail
BUILD=$(realpath "${1:-build}")
N=${2:-20}
J=${3:-4}
OURS="$BUILD/ftx-decode"
SIM="$BUILD/ftx-sim"
CPUTIME="python3 $(dirname "$(realpath "$0")")/cputime.py"
for t in ft8sim jt9 python3 "$OURS" "$SIM"; do command -v "$t" >/dev/null || { echo "missing $t" >&2; exit 1; }; done
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
cd "$WORK"
export OURS

# jt9 folders, one per worker, warmed once for each mode.
for w in $(seq 1 "$J"); do mkdir -p "jt9.$w"; done
warm() {
  local mode=$1 f flag=-8
  [ "$mode" = 4 ] && flag=-5
  [ -e "warm.$mode" ] && return 0
  f=$(find "$2" -name '*.wav' | sort | head -1)
  [ -n "$f" ] || return 0
  f=$(realpath "$f")
  for w in $(seq 1 "$J"); do (cd "jt9.$w" && jt9 "$flag" -d 3 "$f" >/dev/null 2>&1 || true); done
  touch "warm.$mode"
}

# one FILE MODE(8|4) JT9(1|0) FOLDER ORDER: writes FILE.ours / FILE.jt9 (texts
# only) and FILE.tours / FILE.tjt9 (user and system seconds of the process).
one() {
  local f mode=$2 folder=$4 order=$5
  f=$(realpath "$1")
  local flag="" jflag=-8
  [ "$mode" = 4 ] && flag="--ft4" jflag=-5
  ours() { $CPUTIME "$f.tours" nice -n 15 "$OURS" $flag "$f" | cut -c25- | sed 's/ *a[0-9]$//; s/ *$//' >"$f.ours"; }
  theirs() {
    (cd "$folder" && $CPUTIME "$f.tjt9" nice -n 15 jt9 "$jflag" -d 3 "$f" | { grep -v '^<Decode' || true; } | cut -c25- |
      sed 's/ *$//; s/ a[0-9]$//; s/ *?$//; s/ *$//' >"$f.jt9")
  }
  if [ "$3" != 1 ]; then ours; elif [ "$order" = 0 ]; then ours; theirs; else theirs; ours; fi
}
# decode DIR MODE [JT9]: the files split among J workers, each in its own jt9
# folder, one file after the other.
decode() {
  local dir=$1 mode=$2 jt=${3:-1}
  if [ "$jt" = 1 ]; then warm "$mode" "$dir"; fi
  find "$dir" -name '*.wav' | sort >"$dir.list"
  for w in $(seq 1 "$J"); do
    (i=0; while read -r f; do
       [ $((i % J + 1)) = "$w" ] && one "$f" "$mode" "$jt" "$WORK/jt9.$w" $((i / J % 2))
       i=$((i + 1))
     done <"$dir.list") &
  done
  wait
}

# score DIR [expected text]: "found/total false cpu" for ours, then for jt9.
score() {
  python3 - "$1" "${2:-}" <<'EOF'
import glob, os, sys
d, fixed = sys.argv[1], sys.argv[2]
out = []
for who in ("ours", "jt9"):
    if not os.path.exists(sorted(glob.glob(os.path.join(d, "*.wav")))[0] + "." + who):
        out.append(f"{'-':>9} {'-':>3} {'-':>6}")
        continue
    found = total = false = 0
    cpu = []
    for w in sorted(glob.glob(os.path.join(d, "*.wav"))):
        txt = w[:-4] + ".txt"
        want = [fixed] if fixed else [l.split("\t")[0] for l in open(txt) if l.strip()] if os.path.exists(txt) else []
        got = set(l.strip() for l in open(w + "." + who) if l.strip())
        total += len(want)
        found += sum(1 for t in set(want) if t in got)
        false += sum(1 for t in got if t not in want)
        u, s = open(w + ".t" + who).read().split()[-2:]
        cpu.append(float(u) + float(s))
    out.append(f"{found:4d}/{total:<4d} {false:3d} {sum(cpu) / max(len(cpu), 1):6.3f}")
print("   ".join(out))
EOF
}

# fifty LIST: SNR of the 50 % point, linear between the steps around it.
fifty() {
  python3 -c '
import sys
pts = [tuple(map(float, p.split(":"))) for p in sys.argv[1:] if not p.endswith(":")]
pts.sort(reverse=True)
for (s1, r1), (s2, r2) in zip(pts, pts[1:]):
    if r1 >= 0.5 > r2:
        print(f"{s1 + (r1 - 0.5) / (r1 - r2) * (s2 - s1):.1f}")
        break
else:
    print("n/a")' "$@"
}

# rate "found/total": the fraction, empty for "-".
rate() { python3 -c 'import sys; a = sys.argv[1]; print("" if a == "-" else eval(a))' "$1"; }

MSG="K1ABC W9XYZ EN37"
echo "# single FT8 signal (ft8sim \"$MSG\", 1500 Hz, dt 0.2 s), $N files per step"
echo "# columns: SNR, then found/total false cpu-s-per-file for ours and for jt9 -8 -d 3"
ours50=() jt50=()
for snr in -16 -17 -18 -19 -20 -21 -22 -23; do
  mkdir -p "s$snr" && (cd "s$snr" && ft8sim "$MSG" 1500 0.2 0 0 "$N" "$snr" >/dev/null)
  decode "s$snr" 8 "${JT9_SWEEPS:-1}"
  line=$(score "s$snr" "$MSG")
  printf '%5d  %s\n' "$snr" "$line"
  read -r a _ _ b _ _ <<<"$line"
  ours50+=("$snr:$(rate "$a")") jt50+=("$snr:$(rate "$b")")
done
echo "50 % point: ours $(fifty "${ours50[@]}") dB, jt9 $(fifty "${jt50[@]}") dB"

echo
echo "# single FT4 signal (our waveform, random message, 500-2500 Hz), $N files per step; jt9 -5 -d 3"
ours50=() jt50=()
for snr in -12 -13 -14 -15 -16 -17 -18 -19; do
  "$SIM" --out "f$snr" --ft4 --files "$N" --seed $((100 - snr)) --random 1 --snr "$snr:$snr" --freq 500:2500 --dt 0:0.5 >/dev/null
  decode "f$snr" 4 "${JT9_SWEEPS:-1}"
  line=$(score "f$snr")
  printf '%5d  %s\n' "$snr" "$line"
  read -r a _ _ b _ _ <<<"$line"
  ours50+=("$snr:$(rate "$a")") jt50+=("$snr:$(rate "$b")")
done
echo "50 % point: ours $(fifty "${ours50[@]}") dB, jt9 $(fifty "${jt50[@]}") dB"

echo
echo "# FT8 sets of our waveform (4 files each unless noted); found/total false cpu-s-per-file, ours then jt9"
K=$(( N / 5 > 4 ? N / 5 : 4 ))
set_line() { decode "$1" "${3:-8}"; printf '%-34s %s\n' "$2" "$(score "$1")"; }
"$SIM" --out c25 --files "$K" --seed 1 --random 25 --snr -18:-5 --freq 200:2900 --dt -0.5:1.0 --min-sep 30 >/dev/null
set_line c25 "crowded 25 (-18..-5 dB)"
"$SIM" --out c40 --files "$K" --seed 2 --random 40 --snr -18:-5 --freq 200:2900 --dt -0.5:1.0 --min-sep 20 >/dev/null
set_line c40 "crowded 40"
"$SIM" --out c60 --files "$K" --seed 3 --random 60 --snr -18:-5 --freq 200:2900 --dt -0.5:1.0 --min-sep 10 >/dev/null
set_line c60 "crowded 60"
"$SIM" --out sw --files "$K" --seed 4 --random 10 --snr -16:-16 --freq 200:2900 --dt 0:0.5 --min-sep 60 \
  --sig "CQ K1ABC FN42|700|0.1|-6" --sig "W9XYZ K1ABC -11|1500|0.2|-6" --sig "CQ DL1AA JO62|2300|0|-6" >/dev/null
set_line sw "ten -16 dB and three -6 dB"
"$SIM" --out cp --files "$K" --seed 5 --sig "CQ K1ABC FN42|1500|0.1|-4" --sig "W9XYZ K1ABC -11|1520|0.3|-14" >/dev/null
set_line cp "close pair (-4, -14 dB, 20 Hz)"
"$SIM" --out early --files "$K" --seed 6 --sig "CQ K1ABC FN42|1200|-2.0|-14" --sig "W9XYZ DL1AA R-05|2200|-2.4|-14" >/dev/null
set_line early "early start (dt -2.0, -2.4 s)"
"$SIM" --out top --files "$K" --seed 7 --sig "CQ K1ABC FN42|3020|0.1|-14" --sig "W9XYZ DL1AA R-05|3090|0.6|-14" >/dev/null
set_line top "top of band (3020, 3090 Hz)"
"$SIM" --out drift --files "$K" --seed 8 --drift 0.8 --sig "CQ K1ABC FN42|1000|0.1|-16" --sig "W9XYZ DL1AA R-05|2000|0.6|-16" >/dev/null
set_line drift "drift 0.8 Hz/s (-16 dB)"
"$SIM" --out fade --files "$K" --seed 9 --fade 1 --sig "CQ K1ABC FN42|1000|0.1|-16" --sig "W9XYZ DL1AA R-05|2000|0.6|-16" >/dev/null
set_line fade "fading 1 Hz (-16 dB)"
"$SIM" --out c25f4 --ft4 --files "$K" --seed 10 --random 15 --snr -14:-5 --freq 200:2900 --dt -0.3:0.5 --min-sep 90 >/dev/null
set_line c25f4 "FT4 crowded 15 (-14..-5 dB)" 4
"$SIM" --out noise --files $((2 * N)) --seed 11 >/dev/null
set_line noise "FT8 noise only ($((2 * N)) files)"
"$SIM" --out noise4 --ft4 --files $((2 * N)) --seed 12 >/dev/null
set_line noise4 "FT4 noise only ($((2 * N)) files)" 4
