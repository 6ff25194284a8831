# Shared steps of the whole-program tests: a private home for the program,
# start and stop, and the test hook.
set -euo pipefail

KESTRELON=${1:?path of the kestrelon program}
SRC=${KESTRELON_SOURCE_DIR:?}
ARTIFACTS=${KESTRELON_BINARY_DIR:?}/test-artifacts
mkdir -p "$ARTIFACTS"

WORK=$(mktemp -d /tmp/kestrelon-e2e-XXXXXX)
export HOME=$WORK/home XDG_DATA_HOME=$WORK/home/.local/share XDG_CONFIG_HOME=$WORK/home/.config
export QUORIN_DATA_DIR=$WORK/data QUORIN_TEST_PORT=0
# Every outside service points at a closed port on this machine.
export QUORIN_SITE_URL=http://127.0.0.1:9 QUORIN_GEOIP_URLS=http://127.0.0.1:9/ QUORIN_CELESTRAK_BASE=http://127.0.0.1:9
export QUORIN_POTA_BASE=http://127.0.0.1:9 QUORIN_PSK_COLLECTOR=127.0.0.1:9
export QUORIN_KIWI_LIST_BASE=http://127.0.0.1:9 QUORIN_OWRX_MAP_BASE=https://127.0.0.1:9
mkdir -p "$HOME"
LOG=$XDG_DATA_HOME/host.brisvan.kestrelon/logs/Kestrelon.log
PIDS=()

cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -f "$LOG" ] && { echo "--- log" >&2; cat "$LOG" >&2; }
  exit 1
}

# Starts the program without a window; sets PROG (its pid) and ADDR (the
# page's address).
start_serving() {
  "$KESTRELON" --serve "$@" >"$WORK/out.txt" 2>"$WORK/err.txt" &
  PROG=$!
  PIDS+=("$PROG")
  for _ in $(seq 1 200); do grep -q . "$WORK/out.txt" && break; sleep 0.05; done
  ADDR=$(sed -n 's/^Kestrelon page: //p' "$WORK/out.txt")
  [[ "$ADDR" =~ ^http://127\.0\.0\.1:[0-9]+/#k= ]] || fail "bad address line: $(cat "$WORK/out.txt")"
}

# Waits until the log names the test hook's port; sets HOOK_PORT.
wait_for_hook() {
  for _ in $(seq 1 300); do
    if [ -f "$LOG" ] && HOOK_PORT=$(grep -o 'test hook listening on 127.0.0.1:[0-9]*' "$LOG" | tail -1 | sed 's/.*://') && [ -n "$HOOK_PORT" ]; then
      return 0
    fi
    sleep 0.1
  done
  fail "the test hook did not start"
}

# Sends one line to the hook; prints the answer line.
hook() {
  printf '%s\n' "$1" | socat -t 35 - "TCP:127.0.0.1:$HOOK_PORT"
}

# Retries a line until the page is there to answer it.
hook_when_ready() {
  local ans
  for _ in $(seq 1 150); do
    ans=$(hook "$1" || true)
    if [ -n "$ans" ] && [ "$ans" != "ERR no window" ]; then
      printf '%s\n' "$ans"
      return 0
    fi
    sleep 0.2
  done
  fail "no page answered the test hook"
}

# A private PulseAudio server with a null sink "spk" and the extra module
# lines given; exports PULSE_SERVER (the suite points at a missing one).
start_private_pulse() {
  local pa=$WORK/pa
  mkdir -p -m 700 "$pa"
  {
    echo "load-module module-native-protocol-unix auth-anonymous=1 socket=$pa/native"
    echo "load-module module-null-sink sink_name=spk"
    for line in "$@"; do echo "$line"; done
  } >"$pa/pa.pa"
  HOME=$pa pulseaudio -n -F "$pa/pa.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no >"$WORK/pulse.txt" 2>&1 &
  PIDS+=("$!")
  for _ in $(seq 1 100); do [ -S "$pa/native" ] && break; sleep 0.05; done
  [ -S "$pa/native" ] || fail "no sound server: $(cat "$WORK/pulse.txt")"
  export PULSE_SERVER=unix:$pa/native
}

# Xvfb on the first free display from FIRST to LAST; exports DISPLAY and the
# software-drawing switches of the window.
start_xvfb() {
  local disp=
  for n in $(seq "$1" "$2"); do [ -e "/tmp/.X11-unix/X$n" ] || { disp=":$n"; break; }; done
  [ -n "$disp" ] || fail "no free display in $1..$2"
  Xvfb "$disp" -screen 0 1600x1000x24 -nolisten tcp >"$WORK/xvfb.txt" 2>&1 &
  PIDS+=("$!")
  for _ in $(seq 1 100); do [ -e "/tmp/.X11-unix/X${disp#:}" ] && break; sleep 0.05; done
  export DISPLAY=$disp LIBGL_ALWAYS_SOFTWARE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1
}
