#!/usr/bin/env bash
# Polls per second on one rigctld connection (dummy radio): ours (kestrelon_bench)
# beside Hamlib's rigctl asked for 500 "f" and "m" pairs over one connection.
# Usage: bench/rig_vs_rigctl.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build}
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
rigctld -m 1 -T 127.0.0.1 -t "$port" -P RIG 2>/dev/null &
pid=$!
trap 'kill $pid' EXIT
sleep 0.3
start=$(date +%s.%N)
for i in $(seq 500); do printf 'f\nm\n'; done | rigctl -m 2 -r "127.0.0.1:$port" - >/dev/null
end=$(date +%s.%N)
python3 -c "print(f'rigctl: 500 polls (f, m) in {${end}-${start}:.2f} s = {500/(${end}-${start}):.0f} polls/s')"
"$build/kestrelon_bench" --benchmark_filter='BM_RigctldPoll|BM_DetectSilentPort'
