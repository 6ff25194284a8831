#!/usr/bin/env bash
# Installs what is missing, builds with warnings as errors, and runs every test
# (front end and core). CI runs this.
set -euo pipefail
cd "$(dirname "$0")/.."
WERROR=1 bash scripts/build.sh
cd build
# Every peer program scripts/setup.sh installs is there: a test that finds one
# missing fails instead of skipping (see tests/test_util.hpp, need_tools).
export KESTRELON_ALL_PEERS=1

status=0
ctest --output-on-failure -j "$(nproc)" --timeout 600 || status=$?
failed=()
if [ "$status" -ne 0 ] && [ -f Testing/Temporary/LastTestsFailed.log ]; then
  mapfile -t failed < <(cut -d: -f2- Testing/Temporary/LastTestsFailed.log)
fi
((${#failed[@]})) || exit "$status"

# No test is retried silently. Only the tests named in tests/may_retry.txt get
# one more run, each alone, and the summary names every one that needed it.
mapfile -t may < <(sed -e 's/#.*//' -e 's/[[:space:]]*$//' ../tests/may_retry.txt | grep -v '^$' || true)
flaky=() broken=()
for t in "${failed[@]}"; do
  named=0
  for m in "${may[@]}"; do [ "$t" = "$m" ] && named=1; done
  if [ "$named" = 1 ] && ctest --output-on-failure --timeout 600 -R "^${t//./\\.}\$"; then
    flaky+=("$t")
  else
    broken+=("$t")
  fi
done
echo
echo "=== summary"
((${#flaky[@]})) && printf 'failed, then passed on its one retry: %s\n' "${flaky[@]}"
((${#broken[@]})) && printf 'failed: %s\n' "${broken[@]}"
((${#broken[@]} == 0))
