#!/usr/bin/env bash
# Checks the floors of src/ by their quoted includes and names every file and
# include that reaches upward:
#   core/        includes only core/ (the ground floor);
#   codecs/      includes only codecs/ (pure signal code);
#   any other subsystem folder includes core/ and subsystems, never app/;
#   app/ and platform/ may include anything.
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
      if (top == target) next  # a header beside the file
      why = ""
      if (folder == "app" || folder == "platform") why = ""
      else if (folder == "core") { if (top != "core") why = "the ground floor includes only core/" }
      else if (folder == "codecs") { if (top != "codecs") why = "decoders are pure signal code: codecs/ only" }
      else if (top == "app") why = "a subsystem is handed a small context, never the application"
      if (why != "") { printf "src/%s:%d: includes \"%s\": %s\n", FILENAME, FNR, target, why; broken = 1 }
    }
    END { exit broken }' || exit 1
