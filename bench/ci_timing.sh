#!/usr/bin/env bash
# Times what CI does on a clean clone: package setup, the build and the tests,
# each on its own, with no compiler cache, on the first N processors.
#
#   bench/ci_timing.sh [cores] [repository] [revision]
#
# cores defaults to 2, the repository to this checkout, the revision to HEAD.
# The clone goes to a fresh folder under ${TMPDIR:-/tmp} and is removed
# afterwards unless KEEP=1. The load average is printed before and after each
# step: on a shared machine the figures only mean something beside it.
# The tests' own output goes to <clone>/ci-tests.log (kept with KEEP=1).
set -uo pipefail
cores=${1:-2}
repo=${2:-$(cd "$(dirname "$0")/.." && pwd)}
rev=${3:-HEAD}
cpus=$(seq -s, 0 $((cores - 1)))
dir=$(mktemp -d "${TMPDIR:-/tmp}/ci-timing.XXXXXX")
out=$(mktemp "${TMPDIR:-/tmp}/ci-timing-summary.XXXXXX")
trap '[ "${KEEP:-0}" = 1 ] || rm -rf "$dir"' EXIT

load() { cut -d' ' -f1-3 /proc/loadavg; }
step() { # name command...
  local name=$1 t0 t1 rc
  shift
  local before
  before=$(load)
  t0=$(date +%s)
  (cd "$dir" && CI=true CCACHE_DISABLE=1 taskset -c "$cpus" "$@")
  rc=$?
  t1=$(date +%s)
  printf '%-6s %5d s  (%d:%02d)  rc=%d  load %s -> %s\n' "$name" $((t1 - t0)) $(((t1 - t0) / 60)) \
    $(((t1 - t0) % 60)) "$rc" "$before" "$(load)" | tee -a "$out"
  return $rc
}

git clone --quiet "$repo" "$dir" && git -C "$dir" checkout --quiet "$rev" || exit 1
echo "ci-timing: $(git -C "$dir" log -1 --format='%h %s') on cpus $cpus in $dir" | tee "$out"
total0=$(date +%s)
step setup bash scripts/setup.sh >"$dir/ci-setup.log" 2>&1 || { cat "$dir/ci-setup.log"; exit 1; }
# The build as scripts/test.sh makes it (warnings as errors): other flags
# would make the tests step build everything again.
step build env WERROR=1 bash scripts/build.sh >"$dir/ci-build.log" 2>&1 || { tail -40 "$dir/ci-build.log"; exit 1; }
# scripts/test.sh builds again first; with everything built that is a no-op,
# and on an older revision without warnings as errors, a whole second build.
step tests bash scripts/test.sh >"$dir/ci-tests.log" 2>&1
rc=$?
echo "total  $(($(date +%s) - total0)) s" | tee -a "$out"
grep -E 'tests passed|tests failed|passed on a retry|^\s+[0-9]+ - ' "$dir/ci-tests.log" | tail -30
echo "summary in $out"
exit $rc
