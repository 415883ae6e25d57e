#!/bin/sh
# clang-tidy with the project's .clang-tidy over every source file of
# src/, as the build compiled it; any finding fails, and so does a
# clang-tidy that cannot run or check a file (it then exits with a status
# other than 0).  Without clang-tidy the test is skipped.  The compiler's
# own warnings are g++'s to give (clang's -Wconversion means more), so
# clang is told to give none here.
#   tidy.sh SOURCE_DIR BUILD_DIR
set -eu
command -v clang-tidy >/dev/null || { echo "clang-tidy not found (package clang-tidy)"; exit 77; }
[ -f "$2/compile_commands.json" ] || { echo "no $2/compile_commands.json"; exit 1; }
files=$(find "$1/src" -name '*.cc' | sort)
[ -n "$files" ] || { echo "no source files under $1/src"; exit 1; }
out=$(mktemp) err=$(mktemp) || exit 1
trap 'rm -f "$out" "$err"' EXIT
rc=0
echo "$files" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$2" --quiet --extra-arg=-Wno-everything \
  >"$out" 2>"$err" || rc=$?
if [ "$rc" -ne 0 ] || grep -q 'warning:\|error:' "$out"; then
  cat "$out" "$err"
  echo "clang-tidy failed (xargs status $rc) or found something"
  exit 1
fi
