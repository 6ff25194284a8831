#!/usr/bin/env bash
# Installs what is missing and builds everything into build/.
# JOBS=N: parallel compile jobs (default: every processor).
# WERROR=1: warnings fail the build (scripts/test.sh, and so CI, sets it).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=${JOBS:-$(nproc)}
launcher=()
# A compiler cache, where one is installed, lets several checkouts share their builds.
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
werror=OFF
[ "${WERROR:-0}" = 1 ] && werror=ON
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTRELON_WERROR=$werror "${launcher[@]}" >/dev/null
ninja -C build -j "$jobs"
