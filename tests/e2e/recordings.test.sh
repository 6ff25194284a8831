#!/usr/bin/env bash
# Record in a browser against the real core: the dummy rig of rigctld with a
# 1 kHz tone file as its sound, played into a private PulseAudio server; the
# Record button's MP3 is checked with ffprobe and ffmpeg, and no working file
# is left in the temporary folders.
source "$(dirname "$0")/lib.sh"

mkdir -p -m 700 "$WORK/tmp" "$WORK/run"
start_private_pulse
export TMPDIR=$WORK/tmp XDG_RUNTIME_DIR=$WORK/run

start_serving

RIG_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rigctld -m 1 -T 127.0.0.1 -t "$RIG_PORT" >"$WORK/rigctld.txt" 2>&1 &
PIDS+=("$!")
sox -n -r 12000 -b 16 -c 1 "$WORK/tone.wav" synth 30 sine 1000 vol 0.3

OUT=$WORK/out/recorded.mp3
mkdir -p "$WORK/out"
timeout 180 node "$SRC/tests/e2e/recordings.mjs" "$ADDR" "127.0.0.1:$RIG_PORT" "$WORK/tone.wav" "$OUT" >"$WORK/rec.txt" 2>&1 || true
grep -E '^(MEASURE|NOTE)' "$WORK/rec.txt" || true
grep -q '^RECORDINGS OK' "$WORK/rec.txt" || fail "recordings: $(cat "$WORK/rec.txt")"

probe=$(ffprobe -v error -show_entries format=format_name,duration:stream=sample_rate -of default=nw=1 "$OUT")
echo "$probe"
grep -qx 'format_name=mp3' <<<"$probe" || fail "not an MP3: $probe"
grep -qx 'sample_rate=12000' <<<"$probe" || fail "rate: $probe"
dur=$(sed -n 's/^duration=//p' <<<"$probe")
python3 -c "import sys; d = float('$dur'); sys.exit(0 if 4.0 <= d <= 6.5 else 1)" || fail "duration $dur s"
# The tone's frequency from zero crossings of the decoded middle second.
hz=$(ffmpeg -v error -i "$OUT" -f s16le -ac 1 - | python3 -c '
import sys, array
a = array.array("h"); a.frombytes(sys.stdin.buffer.read())
m = a[len(a) // 2 - 6000:len(a) // 2 + 6000]
print(sum(1 for i in range(1, len(m)) if (m[i - 1] < 0) != (m[i] < 0)) / 2 / (len(m) / 12000))')
python3 -c "import sys; sys.exit(0 if abs($hz - 1000) < 20 else 1)" || fail "tone at $hz Hz"
echo "MEASURE tone in the MP3 at $hz Hz, $dur s"

left=$(find "$WORK/tmp" "$WORK/run/kestrelon" -type f)
[ -z "$left" ] || fail "working files left: $left"
[ "$(stat -c %a "$WORK/run/kestrelon")" = 700 ] || fail "temporary folder mode $(stat -c %a "$WORK/run/kestrelon")"
echo "recordings: ok"
