#!/bin/sh
# cmake --install into a scratch DESTDIR, for the prefixes /usr and
# /usr/local, under a strict umask: every file lands where it belongs with
# its mode, the units and the cron entry name the installed program, the
# cron entry runs nothing where the program is gone, and a second install
# keeps the administrator's table.
# Usage: install_test.sh BUILD_DIR SOURCE_DIR SCRATCH_DIR
set -u
. "$(dirname "$0")/lib.sh"
build=$1 src=$2 scratch=$3

rm -rf "$scratch"
mkdir -p "$scratch" || exit 1

for prefix in /usr /usr/local; do
  root="$scratch/root$(echo "$prefix" | tr / _)"
  echo "== cmake --install --prefix $prefix, DESTDIR=$root"
  # A strict umask must not leak into the modes of the installed files and
  # of the spool directory.
  if ! (umask 077 && DESTDIR="$root" cmake --install "$build" --prefix "$prefix") >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log" >&2
    fail "cmake --install --prefix $prefix failed"
    continue
  fi
  if [ "$prefix" = /usr ]; then unitdir=/lib/systemd/system; else unitdir=$prefix/lib/systemd/system; fi
  userunitdir=$prefix/lib/systemd/user

  expect_file "$root$prefix/sbin/oberlag" 755
  expect_same "$root$prefix/sbin/oberlag" "$build/oberlag"
  expect_file "$root$prefix/bin/oberlag-status" 755
  expect_same "$root$prefix/bin/oberlag-status" "$build/oberlag-status"
  expect_manpage "$root$prefix/share/man/man8/oberlag-status.8.gz" "$src/man/oberlag-status.8"
  expect_manpage "$root$prefix/share/man/man8/oberlag.8.gz" "$src/man/oberlag.8"
  expect_manpage "$root$prefix/share/man/man5/oberlagtab.5.gz" "$src/man/oberlagtab.5"
  # The shipped table, in which no job runs, and the examples beside the
  # documentation.
  expect_file "$root/etc/oberlagtab" 644
  expect_same "$root/etc/oberlagtab" "$src/dist/oberlagtab"
  expect_file "$root$prefix/share/oberlag/oberlagtab" 644
  expect_same "$root$prefix/share/oberlag/oberlagtab" "$src/dist/oberlagtab"
  for example in examples/oberlagtab examples/nrpe.cfg monitoring/oberlag.rules.yml; do
    expect_file "$root$prefix/share/doc/oberlag/examples/${example##*/}" 644
    expect_same "$root$prefix/share/doc/oberlag/examples/${example##*/}" "$src/$example"
  done
  # The completion, under the name of each program.
  completions=$root$prefix/share/bash-completion/completions
  expect_file "$completions/oberlag-status" 644
  expect_same "$completions/oberlag-status" "$src/dist/oberlag.bash-completion"
  [ "$(readlink "$completions/oberlag")" = oberlag-status ] ||
    fail "$completions/oberlag is no link to oberlag-status: $(ls -l "$completions")"
  # No job of the shipped table runs: each is commented out, and each is
  # one that would run, and with no warning, once its comment sign goes.
  status=$("$root$prefix/bin/oberlag-status" -t "$root/etc/oberlagtab" -S "$scratch" 2>"$scratch/status.err")
  [ "$(printf '%s\n' "$status" | wc -l)" = 1 ] || fail "the shipped table has jobs: $status"
  jobs=$("$root$prefix/bin/oberlag-status" -t "$root/etc/oberlagtab" --list)
  [ -z "$jobs" ] || fail "the shipped table has the jobs: $jobs"
  [ -s "$scratch/status.err" ] && fail "oberlag-status warns about the shipped table: $(cat "$scratch/status.err")"
  sed 's/^#\([0-9@]\)/\1/' "$root/etc/oberlagtab" >"$scratch/uncommented"
  status=$("$root$prefix/bin/oberlag-status" -t "$scratch/uncommented" -S "$scratch" 2>"$scratch/status.err")
  [ "$(printf '%s\n' "$status" | wc -l)" = 4 ] || fail "the shipped table's examples are not three jobs: $status"
  jobs=$("$root$prefix/bin/oberlag-status" -t "$scratch/uncommented" --list | tr '\n' ' ')
  [ "$jobs" = "daily-disk weekly-old-tmp monthly-uptime " ] || fail "the shipped examples are the jobs: $jobs"
  [ -s "$scratch/status.err" ] && fail "oberlag-status warns about the shipped examples: $(cat "$scratch/status.err")"
  expect_dir "$root/var/spool/oberlag" 755
  [ -z "$(ls -A "$root/var/spool/oberlag" 2>/dev/null)" ] || fail "the spool directory is not empty"
  expect_dir "$root/var/lib/oberlag" 755
  [ -z "$(ls -A "$root/var/lib/oberlag" 2>/dev/null)" ] || fail "the records directory is not empty"
  expect_file "$root$unitdir/oberlag.service" 644
  expect_file "$root$unitdir/oberlag.timer" 644
  expect_file "$root/etc/cron.d/oberlag" 644
  expect_file "$root$userunitdir/oberlag.service" 644
  expect_file "$root$userunitdir/oberlag.timer" 644
  expect_line "$root$userunitdir/oberlag.service" \
    "ExecStart=$prefix/sbin/oberlag -d -q -e -g 60 -t %E/oberlagtab -S %h/.local/state/oberlag/spool -r %h/.local/state/oberlag/records"

  expect_line "$root$unitdir/oberlag.service" "ExecStart=$prefix/sbin/oberlag -d -q -e -g 60 -r /var/lib/oberlag"
  expect_line "$root$unitdir/oberlag-metrics.service" \
    "ExecStart=$prefix/bin/oberlag-status -r /var/lib/oberlag --prometheus=/run/oberlag-metrics/oberlag.prom"
  # Both cron lines run the installed program as root, and only where
  # systemd does not and where the program is there.
  n=$(grep -c "^[^#].*[[:space:]]root[[:space:]].* $prefix/sbin/oberlag -r /var/lib/oberlag\$" "$root/etc/cron.d/oberlag")
  [ "$n" = 2 ] || fail "cron.d entry: $n lines run $prefix/sbin/oberlag, not 2"
  check_cron_guard "$root/etc/cron.d/oberlag" "$prefix/sbin/oberlag" "-r /var/lib/oberlag" \
    "$scratch/cron$(echo "$prefix" | tr / _)"
  grep -q '@[A-Z_]*@' "$root$unitdir/oberlag.service" "$root$unitdir/oberlag-metrics.service" \
    "$root/etc/cron.d/oberlag" "$root$userunitdir/oberlag.service" &&
    fail "a placeholder was left unreplaced"

  # Nothing else is installed.
  find "$root" -type f | sed "s|^$root||" | sort >"$scratch/files"
  printf '%s\n' "$prefix/sbin/oberlag" "$prefix/share/man/man8/oberlag.8.gz" \
    "$prefix/bin/oberlag-status" "$prefix/share/man/man8/oberlag-status.8.gz" \
    "$prefix/share/man/man5/oberlagtab.5.gz" /etc/oberlagtab /etc/cron.d/oberlag \
    "$unitdir/oberlag.service" "$unitdir/oberlag.timer" \
    "$unitdir/oberlag-metrics.service" "$unitdir/oberlag-metrics.timer" \
    "$userunitdir/oberlag.service" "$userunitdir/oberlag.timer" \
    "$prefix/share/oberlag/oberlagtab" "$prefix/share/doc/oberlag/examples/oberlagtab" \
    "$prefix/share/doc/oberlag/examples/nrpe.cfg" "$prefix/share/doc/oberlag/examples/oberlag.rules.yml" \
    "$prefix/lib/sysusers.d/oberlag.conf" "$prefix/share/bash-completion/completions/oberlag-status" |
    sort >"$scratch/expected"
  cmp -s "$scratch/files" "$scratch/expected" ||
    fail "installed files differ: $(diff "$scratch/expected" "$scratch/files" | grep '^[<>]' | tr '\n' ' ')"

  # A second install keeps a table that is already there, byte for byte
  # and with its mode, and gives a spool directory its mode back.
  printf '1 0 mine echo mine\n' >"$root/etc/oberlagtab"
  chmod 600 "$root/etc/oberlagtab"
  chmod 700 "$root/var/spool/oberlag" "$root/var/lib/oberlag"
  if ! DESTDIR="$root" cmake --install "$build" --prefix "$prefix" >"$scratch/install.log" 2>&1; then
    cat "$scratch/install.log" >&2
    fail "second cmake --install --prefix $prefix failed"
    continue
  fi
  [ "$(cat "$root/etc/oberlagtab")" = "1 0 mine echo mine" ] || fail "the second install replaced /etc/oberlagtab"
  expect_file "$root/etc/oberlagtab" 600
  expect_dir "$root/var/spool/oberlag" 755
  expect_dir "$root/var/lib/oberlag" 755
done
finish
