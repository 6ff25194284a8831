#!/usr/bin/env bash
# The window video in the program's own window under Xvfb: the screen
# recorder and a microphone from a private PulseAudio's sine source, joined
# into one file with one audio track; the working files are gone afterwards.
source "$(dirname "$0")/lib.sh"

start_xvfb 191 240
mkdir -p -m 700 "$WORK/run" "$WORK/tmp"
start_private_pulse "load-module module-sine-source source_name=testmic frequency=440"
export XDG_RUNTIME_DIR=$WORK/run TMPDIR=$WORK/tmp

"$KESTRELON" >"$WORK/out.txt" 2>"$WORK/err.txt" &
PROG=$!
PIDS+=("$PROG")
wait_for_hook
hook_when_ready 'return document.title' >/dev/null
for _ in $(seq 1 100); do
  ans=$(hook 'return Boolean(window.__kestrelon.radio?.video && window.__kestrelon.store.getState().settingsLoaded)')
  [ "$ans" = true ] && break
  sleep 0.1
done
[ "$ans" = true ] || fail "no Radio tab in the window: $ans"
echo "NOTE page ready at $(date +%T)"

mic=$(hook "const l = await window.__kestrelon.invoke_command('mic_devices'); return (l.find((d) => d.id === 'testmic') ?? {}).id ?? JSON.stringify(l)")
[ "$mic" = '"testmic"' ] || fail "the sine source is not listed: $mic"
echo "NOTE microphones listed at $(date +%T)"
# No receiver runs: the microphone is the only track.
ans=$(hook "return await window.__kestrelon.radio.video.start('testmic', 4, 'none', false)")
[ "$ans" = true ] || fail "video start: $ans ($(tail -5 "$WORK/err.txt"))"
echo "NOTE video started at $(date +%T)"
for _ in $(seq 1 300); do
  f=$(find "$WORK/run/kestrelon" -name '*.screen*.mov' -size +20k 2>/dev/null | head -1)
  [ -n "$f" ] && break
  sleep 0.1
done
echo "NOTE recording at $(date +%T)"
sleep 2
OUT=$WORK/out.mp4
ans=$(hook "await window.__kestrelon.radio.video.stop(async () => '$OUT'); return window.__kestrelon.store.getState().toast")
[[ "$ans" =~ ^\"Video\ of\ [0-9]+\ s\ saved\"$ ]] || fail "video stop: $ans ($(tail -5 "$WORK/err.txt"))"
echo "NOTE saved at $(date +%T)"
streams=$(ffprobe -v error -show_entries stream=codec_type -of csv=p=0 "$OUT" | sort | tr '\n' ' ')
[ "$streams" = "audio video " ] || fail "streams: $streams"
# The microphone's 440 Hz is in the audio track.
hz=$(ffmpeg -v error -i "$OUT" -map 0:a -f s16le -ac 1 -ar 8000 - | python3 -c '
import sys, array
a = array.array("h"); a.frombytes(sys.stdin.buffer.read())
m = a[len(a) // 4:3 * len(a) // 4]
print(round(sum(1 for i in range(1, len(m)) if (m[i - 1] < 0) != (m[i] < 0)) / 2 / (len(m) / 8000)))')
python3 -c "import sys; sys.exit(0 if abs($hz - 440) < 15 else 1)" || fail "microphone track at $hz Hz"
left=$(find "$WORK/run/kestrelon" "$WORK/tmp" -type f)
[ -z "$left" ] || fail "working files left: $left"
kill -TERM "$PROG"
wait "$PROG" || true
echo "MEASURE video streams: $streams, microphone at $hz Hz"
echo "video window: ok"
