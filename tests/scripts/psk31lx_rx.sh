#!/usr/bin/env bash
# Plays a WAV file into psk31lx through a private PulseAudio null sink and
# prints what psk31lx shows under "Receive".
# Usage: psk31lx_rx.sh FILE.wav TONE_HZ
# Everything (sound server, home, tmux server) lives in a temporary folder and
# is stopped before the script ends.
set -u
wav=$(realpath "$1")
tone=$2
dir=$(mktemp -d)
export HOME=$dir/home XDG_RUNTIME_DIR=$dir/run PULSE_RUNTIME_PATH=$dir/run/pulse
mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
sock=psk31lx-rx-$$
cleanup() {
  tmux -L "$sock" kill-server 2>/dev/null
  [ -f "$PULSE_RUNTIME_PATH/pid" ] && kill "$(cat "$PULSE_RUNTIME_PATH/pid")" 2>/dev/null
  sleep 0.2
  rm -rf "$dir"
}
trap cleanup EXIT
pulseaudio -n --daemonize=yes --exit-idle-time=-1 --use-pid-file=yes --disable-shm=yes \
  -L module-native-protocol-unix -L "module-null-sink sink_name=radio" --log-target=file:"$dir/pa.log" || exit 3
for _ in $(seq 50); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl set-default-source radio.monitor || exit 3
sed "s/^FREQ=.*/FREQ=$tone/" /usr/share/psk31lx/psk31lx.ini >"$HOME/.psk31lx.ini"
cd "$dir" || exit 3
tmux -L "$sock" new-session -d -s psk -x 120 -y 40 psk31lx || exit 3
sleep 1
paplay -d radio "$wav" || exit 3
sleep 1
# The lines between the "Receive" and "Status" headings.
tmux -L "$sock" capture-pane -p -t psk | awk '/^ +Status/{on=0} on{print} /^ +Receive/{on=1}'
