#!/usr/bin/env bash
# 200 decodes of one slot into a shown decode list (jsdom): the store update
# alone beside the update with the list rendering it. Reports; asserts nothing.
#
#   bench/decode_list_bench.sh
set -euo pipefail
cd "$(dirname "$0")/../frontend"
exec nice -n 15 npx vitest bench --run src/radio/decode/decode_list.bench.tsx
