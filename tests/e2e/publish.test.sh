#!/usr/bin/env bash
# Publishing a signal in a browser against the real core: the dummy rig of
# rigctld with a tone file as its sound, played into a private PulseAudio;
# six seconds recorded, published to a loopback site with its picture, the
# receiver started again after Close; a second, short one answered with id 0
# (no picture) and saved as a copy. Nothing may be left in TMPDIR.
source "$(dirname "$0")/lib.sh"

SITE_LOG=$WORK/site.log
: >"$SITE_LOG"
mkdir -p "$WORK/bodies"
BODY_DIR=$WORK/bodies RECORDING_IDS=17,0 python3 "$SRC/tests/e2e/fake_site.py" "$SITE_LOG" >"$WORK/site_port.txt" &
PIDS+=("$!")
for _ in $(seq 1 100); do grep -q . "$WORK/site_port.txt" && break; sleep 0.05; done
SITE_PORT=$(head -1 "$WORK/site_port.txt")
[[ "$SITE_PORT" =~ ^[0-9]+$ ]] || fail "the fake site did not start"
export QUORIN_SITE_URL=http://127.0.0.1:$SITE_PORT

# The program's sound output: a private server with a null sink.
start_private_pulse

RIG_PORT=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
rigctld -m 1 -T 127.0.0.1 -t "$RIG_PORT" -P RIG >"$WORK/rigctld.txt" 2>&1 &
PIDS+=("$!")
sox -n -r 12000 -b 16 -c 1 "$WORK/tone.wav" synth 30 sine 1000 vol 0.5

# The program's own temporary files belong in its private folder, never in TMPDIR.
export XDG_RUNTIME_DIR=$WORK/run
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$WORK/tmp"
OLD_TMPDIR=${TMPDIR-}
export TMPDIR=$WORK/tmp
start_serving
if [ -n "$OLD_TMPDIR" ]; then export TMPDIR=$OLD_TMPDIR; else unset TMPDIR; fi

timeout 200 node "$SRC/tests/e2e/publish.mjs" "$ADDR" "$ARTIFACTS" "127.0.0.1:$RIG_PORT" "$WORK/tone.wav" "$SITE_LOG" \
  >"$WORK/publish.txt" 2>&1 || true
grep -E '^(MEASURE|NOTE)' "$WORK/publish.txt" || true
grep -q '^PUBLISH OK' "$WORK/publish.txt" || fail "publish: $(cat "$WORK/publish.txt")"

left=$(find "$WORK/tmp" -mindepth 1 | head -5)
[ -z "$left" ] || fail "files left in TMPDIR: $left"
copy=$(find "$WORK" -path "$WORK/bodies" -prune -o -name 'kestrelon_*MHz_*UTC.mp3' -print | head -1)
[ -n "$copy" ] || fail "the copy was not saved"
[ "$(ffprobe -v error -show_entries stream=codec_name -of csv=p=0 "$copy")" = mp3 ] || fail "the copy is no MP3: $copy"
echo "publish: ok"
