#!/bin/sh
# Runs the run, scale and table benchmarks built in BENCH_DIR, each
# whatever the ones before it found, and ends with one verdict: "all
# targets met" and status 0; else status 1 when a target was missed, 2
# when a benchmark could not run.
#   all.sh BENCH_DIR
set -u
[ $# -eq 1 ] || { echo "usage: all.sh BENCH_DIR" >&2; exit 2; }
broke=""
missed=""
started=$(date +%s)
for bench in "$1/run_bench" "$1/scale_bench" "$1/table_bench"; do
  echo
  echo "== $(basename "$bench")"
  "$bench"
  case $? in
    0) ;;
    1) missed="$missed $(basename "$bench")" ;;
    *) broke="$broke $(basename "$bench")" ;;
  esac
done
t=$(($(date +%s) - started))
echo
echo "make bench: $((t / 60)) min $((t % 60)) s"
if [ -n "$broke" ]; then
  echo "could not run:$broke${missed:+; some targets missed:$missed}"
  exit 2
fi
if [ -n "$missed" ]; then
  echo "some targets missed:$missed"
  exit 1
fi
echo "all targets met"
