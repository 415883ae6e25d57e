#!/bin/sh
# clang-tidy with the project's .clang-tidy over every source file of
# src/, as the build compiled it; any finding fails.  The compiler's own
# warnings are g++'s to give (clang's -Wconversion means more), so clang
# is told to give none here.
#   tidy.sh SOURCE_DIR BUILD_DIR
set -eu
command -v clang-tidy >/dev/null || { echo "clang-tidy not found (package clang-tidy)"; exit 77; }
[ -f "$2/compile_commands.json" ] || { echo "no $2/compile_commands.json"; exit 1; }
out=$(find "$1/src" -name '*.cc' | sort | xargs -P "$(nproc)" -n 4 clang-tidy -p "$2" --quiet --extra-arg=-Wno-everything 2>/dev/null || true)
if echo "$out" | grep -q 'warning:\|error:'; then
  echo "$out"
  exit 1
fi
