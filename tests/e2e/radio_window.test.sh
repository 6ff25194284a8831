#!/usr/bin/env bash
# The page's receiver audio in the program's own window under Xvfb, with a
# private PulseAudio server as the sound output: the audio context runs
# without any click, and a block of "rx:audio" is played.
source "$(dirname "$0")/lib.sh"

start_xvfb 141 190

export XDG_RUNTIME_DIR=$WORK/run
mkdir -p -m 700 "$XDG_RUNTIME_DIR"
pulseaudio --daemonize=no --exit-idle-time=-1 -n --load=module-null-sink --load=module-native-protocol-unix \
  >"$WORK/pulse.txt" 2>&1 &
PIDS+=("$!")
for _ in $(seq 1 100); do [ -S "$XDG_RUNTIME_DIR/pulse/native" ] && break; sleep 0.05; done
[ -S "$XDG_RUNTIME_DIR/pulse/native" ] || fail "no sound server: $(cat "$WORK/pulse.txt")"
# The suite points every test at a missing server; this one has its own.
export PULSE_SERVER=unix:$XDG_RUNTIME_DIR/pulse/native

"$KESTRELON" >"$WORK/out.txt" 2>"$WORK/err.txt" &
PROG=$!
PIDS+=("$PROG")
wait_for_hook
hook_when_ready 'return document.title' >/dev/null

# One second of a 1 kHz tone, sent as the core sends it, with no click anywhere.
TONE='const rate = 12000, n = 1200; for (let b = 0; b < 10; b++) { const pcm = new Uint8Array(n * 2); for (let i = 0; i < n; i++) { const v = Math.round(12000 * Math.sin(2 * Math.PI * 1000 * (b * n + i) / rate)); pcm[2 * i] = v & 255; pcm[2 * i + 1] = (v >> 8) & 255; } let s = ""; for (const x of pcm) s += String.fromCharCode(x); await window.__kestrelon.emit_event("rx:audio", { rate, pcm: btoa(s) }); await new Promise((r) => setTimeout(r, 100)); }'
for _ in $(seq 1 100); do
  ans=$(hook 'return Boolean(window.__kestrelon.radio && window.__kestrelon.store.getState().settingsLoaded)')
  [ "$ans" = true ] && break
  sleep 0.1
done
[ "$ans" = true ] || fail "no Radio tab in the window: $ans"
ans=$(hook "$TONE return true")
[ "$ans" = true ] || fail "sending the tone: $ans"
ans=$(hook 'for (let i = 0; i < 50 && window.__kestrelon.radio.player.ctx?.state !== "running"; i++) await new Promise((r) => setTimeout(r, 100)); return window.__kestrelon.radio.player.ctx?.state ?? "none"')
[ "$ans" = '"running"' ] || fail "the window's audio context is $ans ($(cat "$WORK/err.txt" | tail -5))"
kill -TERM "$PROG"
wait "$PROG" || true
echo "radio window: ok"
