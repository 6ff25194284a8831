#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test (front end and core).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
cd build
# A test that fails is run once more before the run counts as failed: a few
# tests of timing against real peers can miss a wait on a loaded machine. The
# first failure stays in the output.
ctest --output-on-failure -j "$(nproc)" --timeout 600 --repeat until-pass:2
