#!/usr/bin/env bash
# The build keeps the floors: a unit of a floor, compiled with that floor's
# include roots, finds the headers of the floors it links and no others.
# Usage: floors_build_test.sh CXX FLOOR_ROOTS
set -u
cxx=$1
roots=$2
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
failed=0
# floor  header  whether it may be included
while read -r floor header allowed; do
  [[ -z $floor || $floor == \#* ]] && continue
  flags=()
  while read -r dir; do [[ -n $dir ]] && flags+=("-I$dir"); done < "$roots/$floor.includes"
  printf '#include "%s"\n' "$header" > "$t/probe.cpp"
  out=$("$cxx" -std=c++20 -fsyntax-only "${flags[@]}" "$t/probe.cpp" 2>&1)
  rc=$?
  if [[ $allowed == yes && $rc -ne 0 ]]; then
    echo "$floor: \"$header\" should compile:"; echo "$out" | head -5; failed=1
  elif [[ $allowed == no && ( $rc -eq 0 || $out != *"$header: No such file"* ) ]]; then
    echo "$floor: \"$header\" should not be found (rc $rc):"; echo "$out" | head -5; failed=1
  fi
done <<'CASES'
core        core/error.hpp        yes
core        net/tcp.hpp           no
core        logbook/db.hpp        no
codecs      codecs/fft.hpp        yes
codecs      core/error.hpp        no
os          os/process.hpp        yes
os          net/tcp.hpp           no
net         net/http.hpp          yes
net         os/process.hpp        no
net         logbook/adif.hpp      no
subsystems  net/http.hpp          yes
subsystems  codecs/fft.hpp        yes
subsystems  spots/pota.hpp        yes
subsystems  app/state.hpp         no
subsystems  platform/server.hpp   no
CASES
exit $failed
