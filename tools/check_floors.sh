#!/usr/bin/env bash
# Checks the floors of src/ by their quoted includes and names every file and
# include that reaches upward:
#   core/        includes only core/ (the ground floor);
#   codecs/      includes only codecs/ (pure signal code);
#   os/, net/    include only core/ (what the system gives: processes,
#                ports; the network clients);
#   any other subsystem folder includes core/, codecs/, os/, net/ and
#                subsystems, never app/ or platform/;
#   app/         includes anything but platform/;
#   platform/ (the window, page server and shell) may include anything.
# Usage: check_floors.sh [SRC_DIR]   (exit 1 when a rule is broken)
set -u
src=${1:-$(dirname "$0")/../src}
cd "$src" || exit 2
# One awk over every file: a process per file is slow on a loaded machine.
find . -type f \( -name '*.cpp' -o -name '*.hpp' -o -name '*.h' -o -name '*.inc' \) | sed 's|^\./||' | sort |
  xargs -r awk '
    FNR == 1 { folder = FILENAME; sub(/\/.*/, "", folder); top_level = (folder == FILENAME) }
    top_level { next }  # main.cpp sits at the top
    /^[[:space:]]*#[[:space:]]*include[[:space:]]*"/ {
      target = $0; sub(/^[^"]*"/, "", target); sub(/".*/, "", target)
      top = target; sub(/\/.*/, "", top)
      if (top == target || top == folder) next  # a header beside the file, or of its own floor
      why = ""
      if (folder == "platform") why = ""
      else if (folder == "core") why = "the ground floor includes only core/"
      else if (folder == "codecs") why = "decoders are pure signal code: codecs/ only"
      else if (folder == "os") { if (top != "core") why = "the system layer includes only core/" }
      else if (folder == "net") { if (top != "core") why = "the network floor includes only core/" }
      else if (top == "platform") why = "platform/ is the top floor (window, page server, shell): what the system gives is in os/"
      else if (folder == "app") why = ""
      else if (top == "app") why = "a subsystem is handed a small context, never the application"
      if (why != "") { printf "src/%s:%d: includes \"%s\": %s\n", FILENAME, FNR, target, why; broken = 1 }
    }
    END { exit broken }' || exit 1
