# The checks of the shell tests: each check that fails is said and counted,
# finish ends the test with 1 when any did, and skip ends it with 77, which
# ctest takes for a test that cannot run here, with the reason.
# Sourced by the tests' own helper files.

failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

skip() {
  echo "SKIP: $*"
  exit 77
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
  exit 0
}
