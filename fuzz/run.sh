#!/bin/sh
# Builds the fuzz targets with clang and runs each for a bounded time on
# a scratch copy of its seed corpus.  Any crash, leak or sanitizer report
# fails the run; the input that caused it is copied into fuzz/crashes/<target>/
# so that it is kept in the tree and replayed by ctest from then on.
#   fuzz/run.sh [seconds per target, default 30]
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
build=${FUZZ_BUILD:-$top/build-fuzz}
seconds=${1:-30}

echo "fuzz: building the fuzz targets with clang in $build"
cmake -S "$here" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$build" -j "$(nproc)" --target table_fuzz stamp_fuzz record_fuzz >/dev/null

status=0
for target in table_fuzz stamp_fuzz record_fuzz; do
  name=${target%_fuzz}
  work=$build/run/$name
  rm -rf "$work"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$here/corpus/$name"/* "$work/corpus/"
  log=$work/log
  echo "fuzz: running $target for $seconds s"
  # A record file is its slots and the output kept after them.
  max_len=4096
  [ "$name" = record ] && max_len=8192
  if "$build/$target" -max_total_time="$seconds" -max_len=$max_len -timeout=10 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" >"$log" 2>&1; then
    :
  else
    status=1
    echo "fuzz: $target failed; end of its log:" >&2
    tail -n 40 "$log" >&2
  fi
  for a in "$work/artifacts"/*; do
    [ -e "$a" ] || continue
    status=1
    kept=$here/crashes/$name/$(basename "$a")
    cp "$a" "$kept"
    echo "fuzz: $target: input kept as $kept" >&2
  done
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  echo "fuzz: $target: ${runs:-?} executions in ${seconds} s"
done
exit $status
