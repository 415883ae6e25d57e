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

# skip_part REASON: a part of the checks cannot run here; the others go
# on, and unless one of them fails the test ends skipped with the reason.
not_run=""
skip_part() {
  echo "SKIP (part): $*"
  not_run="${not_run:+$not_run; }$*"
}

finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  [ -n "$not_run" ] && skip "the other checks passed, but not run: $not_run"
  echo "all checks passed"
  exit 0
}
