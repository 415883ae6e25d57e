#!/bin/sh
# Every C++ file of the tree is as clang-format leaves it (.clang-format):
# run `clang-format -i` on the files named here to mend one.
#   format.sh SOURCE_DIR
set -eu
command -v clang-format >/dev/null || { echo "clang-format not found (package clang-format)"; exit 77; }
cd "$1"
find src tests bench fuzz cmake \( -name '*.cc' -o -name '*.h' \) | sort |
  xargs clang-format --dry-run --Werror
