#!/usr/bin/env bash
# The program in its window under Xvfb: the test hook answers from the page
# inside the window, and a screenshot is kept.
source "$(dirname "$0")/lib.sh"

start_xvfb 90 140

"$KESTRELON" >"$WORK/out.txt" 2>"$WORK/err.txt" &
PROG=$!
PIDS+=("$PROG")
wait_for_hook
ans=$(hook_when_ready 'return document.title')
[ "$ans" = '"Kestrelon"' ] || fail "title from the page: $ans ($(cat "$WORK/err.txt"))"
for _ in $(seq 1 100); do
  ans=$(hook 'return document.querySelector("#app-version")?.textContent ?? ""')
  [[ "$ans" == *0.4.8* ]] && break
  sleep 0.1
done
[[ "$ans" == *0.4.8* ]] || fail "the window's page shows $ans"
[ ! -s "$WORK/out.txt" ] || fail "a window run printed: $(cat "$WORK/out.txt")"

# The world map draws in the window's own engine (WebGL 2 in software).
for _ in $(seq 1 12); do
  ans=$(hook 'for (let i = 0; i < 100 && !window.__kestrelon.map?.ready(); i++) await new Promise((r) => setTimeout(r, 100)); return [Boolean(window.__kestrelon.map?.ready()), Boolean(document.createElement("canvas").getContext("webgl2")), Boolean(document.querySelector(".maplibregl-canvas"))]' || true)
  [ "$ans" = '[true,true,true]' ] && break
done
[ "$ans" = '[true,true,true]' ] || fail "the map did not draw in the window: $ans"

geom=$(xwininfo -display "$DISPLAY" -name Kestrelon | sed -n 's/.*-geometry \([0-9]*x[0-9]*\).*/\1/p')
[ "$geom" = 1440x900 ] || fail "first-start window is $geom"
import -display "$DISPLAY" -window root "$ARTIFACTS/window.png"
[ -s "$ARTIFACTS/window.png" ] || fail "no screenshot"

# A short screen recording of the window through the real recorder program.
MOV="$WORK/clip.screen.mov"
ans=$(hook "return await window.__kestrelon.invoke_command('screen_record_start', {path: '$MOV'})")
[ "$ans" = null ] || fail "screen_record_start: $ans"
ans=$(hook "return await window.__kestrelon.invoke_command('screen_record_start', {path: '$MOV'}).catch(e => e)")
[ "$ans" = '"already recording"' ] || fail "second start: $ans"
# Frames take their time on a loaded machine: stop once some have been written.
for _ in $(seq 1 300); do
  [ "$(stat -c %s "$MOV" 2>/dev/null || echo 0)" -gt 20000 ] && break
  sleep 0.1
done
sleep 0.5
ans=$(hook "return await window.__kestrelon.invoke_command('screen_record_stop')")
[[ "$ans" =~ ^[0-9]+$ ]] && [ "$ans" -gt 1000 ] || fail "screen_record_stop: $ans"
ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$MOV" | grep -q '^1440,900$' || \
  fail "recording is $(ffprobe -v error -show_entries stream=width,height -of csv=p=0 "$MOV")"

# The log screen in both languages in the window's own engine: every label fits its box.
hook 'window.__quorin.store.getState().openSetup(false)' >/dev/null
for lang in en ru; do
  [ "$lang" = ru ] && word='Связи' || word='QSOs'
  # Measured once the page shows the language and has drawn a frame since.
  ans=$(hook "await window.__quorin.store.getState().saveSettings({language: '$lang'}); for (let i = 0; i < 200 && document.querySelector('.log-toolbar [data-view=qsos]')?.textContent !== '$word'; i++) await new Promise((r) => setTimeout(r, 50)); await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 100))); $(tr '\n' ' ' <"$SRC/tests/e2e/cut_labels.js")")
  [ "$ans" = "[]" ] || fail "labels cut off in the window ($lang): $ans"
done
ans=$(hook 'return document.querySelector(".log-toolbar [data-view=qsos]")?.textContent')
[ "$ans" = '"Связи"' ] || fail "the window did not turn Russian: $ans"
import -display "$DISPLAY" -window root "$ARTIFACTS/window-ru.png"

kill -TERM "$PROG"
wait "$PROG" || fail "exit code $?"
[ -f "$XDG_CONFIG_HOME/host.brisvan.kestrelon/.window-state.json" ] || fail "window state not saved"
echo "window: ok"
