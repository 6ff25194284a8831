#!/usr/bin/env bash
# The floor check names each file and include that reaches upward, and
# passes a tree that keeps the floors.
set -eu
check=$1
t=$(mktemp -d)
trap 'rm -rf "$t"' EXIT
mkdir -p "$t"/{core,app,logbook,codecs,os,net,platform}
printf '#include "core/json.hpp"\n#include <vector>\n' > "$t/core/a.hpp"
printf '#include "core/json.hpp"\n#include "logbook/db.hpp"\n' > "$t/logbook/db.cpp"
printf '#include "app/app.hpp"\n#include "core/log.hpp"\n' > "$t/platform/shell.cpp"
printf '#include "codecs/fft.hpp"\n' > "$t/codecs/ft8.cpp"
printf '#include "app/state.hpp"\n' > "$t/app/lib.cpp"
printf '#include "core/fd.hpp"\n#include "os/process.hpp"\n' > "$t/os/process.cpp"
printf '#include "os/process.hpp"\n' > "$t/logbook/files.cpp"
printf '#include "core/fd.hpp"\n#include "net/tcp.hpp"\n' > "$t/net/tcp.cpp"
bash "$check" "$t"

printf '#include "core/json.hpp"\n#include "logbook/db.hpp"\n' > "$t/core/bad.cpp"
printf '#include "core/log.hpp"\n  #  include "app/state.hpp"\n' > "$t/logbook/bad.cpp"
printf '#include "core/numeric.hpp"\n' > "$t/codecs/bad.hpp"
printf '#include "logbook/db.hpp"\n' > "$t/os/bad.cpp"
printf '#include "os/process.hpp"\n' > "$t/net/bad.cpp"
printf '#include "platform/server.hpp"\n' > "$t/logbook/top.cpp"
printf '#include "platform/shell.hpp"\n' > "$t/app/bad.cpp"
set +e
out=$(bash "$check" "$t")
rc=$?
set -e
expected='src/app/bad.cpp:1: includes "platform/shell.hpp": platform/ is the top floor (window, page server, shell): what the system gives is in os/
src/codecs/bad.hpp:1: includes "core/numeric.hpp": decoders are pure signal code: codecs/ only
src/core/bad.cpp:2: includes "logbook/db.hpp": the ground floor includes only core/
src/logbook/bad.cpp:2: includes "app/state.hpp": a subsystem is handed a small context, never the application
src/logbook/top.cpp:1: includes "platform/server.hpp": platform/ is the top floor (window, page server, shell): what the system gives is in os/
src/net/bad.cpp:1: includes "os/process.hpp": the network floor includes only core/
src/os/bad.cpp:1: includes "logbook/db.hpp": the system layer includes only core/'
if [ "$rc" -ne 1 ] || [ "$out" != "$expected" ]; then
  echo "unexpected answer (rc $rc):"; echo "$out"; exit 1
fi
