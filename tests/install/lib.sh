# Shared helpers of the install tests.  Each test prints what it checks and
# exits 1 at the end when any check failed, 77 when it cannot run here.

# fail, skip and finish; the sourcing test lies in tests/install.
. "$(dirname "$0")/../harness/checks.sh"

# expect_file PATH MODE: a regular file with exactly this octal mode.
expect_file() {
  if [ ! -f "$1" ] || [ -L "$1" ]; then
    fail "$1 is not a regular file"
    return
  fi
  mode=$(stat -c %a "$1")
  [ "$mode" = "$2" ] || fail "$1 has mode $mode, not $2"
}

# expect_dir PATH MODE
expect_dir() {
  if [ ! -d "$1" ] || [ -L "$1" ]; then
    fail "$1 is not a directory"
    return
  fi
  mode=$(stat -c %a "$1")
  [ "$mode" = "$2" ] || fail "$1 has mode $mode, not $2"
}

# expect_same PATH REFERENCE: identical bytes.
expect_same() {
  cmp -s "$1" "$2" || fail "$1 differs from $2"
}

# expect_manpage GZ SOURCE: GZ is SOURCE compressed with gzip -9n, so it
# carries no file name and no time stamp and is reproducible.
expect_manpage() {
  expect_file "$1" 644
  [ -f "$1" ] || return
  gzip -9n -c "$2" | cmp -s - "$1" || fail "$1 is not $2 compressed with gzip -9n"
}

# expect_line FILE LINE: FILE holds LINE as one whole line.
expect_line() {
  grep -qxF -- "$2" "$1" 2>/dev/null || fail "$1 lacks the line: $2"
}
