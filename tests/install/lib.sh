# Shared helpers of the install tests.  Each test prints what it checks and
# exits 1 at the end when any check failed, 77 when it cannot run here.

# fail, skip, skip_part and finish; the sourcing test lies in tests/install.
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

# private_mount_ns COMMAND...: runs COMMAND in a mount namespace of its
# own; not as root, inside a user namespace in which the user is root.
private_mount_ns() {
  if [ "$(id -u)" -eq 0 ]; then
    unshare --mount "$@"
  else
    unshare --user --map-root-user --mount "$@"
  fi
}

# check_cron_guard CRON_FILE PROGRAM ARGS SCRATCH: every job line of the
# cron.d entry CRON_FILE, its command run as cron runs it (through
# /bin/sh, with the entry's variables), prints nothing, exits 0 and runs
# nothing where systemd runs and where PROGRAM is gone (the package
# removed, its conffile kept), and runs PROGRAM with ARGS otherwise.
# Each run is made in a private mount namespace in which /run and
# PROGRAM's directory are scratch directories, the latter holding nothing
# or a stand-in that records its arguments.
check_cron_guard() {
  cron=$1 program=$2 args=$3 dir=$4
  rm -rf "$dir"
  mkdir -p "$dir/gone" "$dir/present" || { fail "mkdir $dir"; return; }
  printf '#!/bin/sh\nprintf "%%s\\n" "$*" >>"%s/calls"\n' "$dir" >"$dir/present/${program##*/}"
  chmod 755 "$dir/present/${program##*/}"
  grep -E '^[A-Z_]+=' "$cron" >"$dir/variables"
  # The command is what follows the five time fields, or the @ word, and
  # the user.
  grep -Ev '^[[:space:]]*(#|$)|^[A-Z_]+=' "$cron" |
    sed -E -e 's/^@[a-z]+[[:space:]]+[^[:space:]]+[[:space:]]+//' -e t \
      -e 's/^([^[:space:]]+[[:space:]]+){6}//' >"$dir/commands"
  [ -s "$dir/commands" ] || { fail "$cron has no job line"; return; }
  # cron turns a % of a command into a line break.
  grep -q % "$dir/commands" && fail "a command of $cron holds a %: $(cat "$dir/commands")"
  while IFS= read -r command; do
    for case in gone:no gone:yes present:yes present:no; do
      bin=${case%:*} systemd=${case#*:}
      rm -f "$dir/calls"
      private_mount_ns sh -c '
        mount --make-rprivate / && mount -t tmpfs tmpfs /run && mount --bind "$1" "$2" || exit 77
        if [ "$3" = yes ]; then mkdir -p /run/systemd/system || exit 77; fi
        exec env -i HOME=/root LOGNAME=root $(cat "$4") /bin/sh -c "$5"
      ' sh "$dir/$bin" "${program%/*}" "$systemd" "$dir/variables" "$command" </dev/null >"$dir/out" 2>&1
      rc=$?
      if [ "$rc" -eq 77 ] && [ ! -s "$dir/out" ]; then
        skip_part "the cron guard, as no private mount namespace can be made here"
        return
      fi
      what="cron command '$command' with $program $bin, systemd running: $systemd"
      [ "$rc" -eq 0 ] || fail "$what: exit status $rc"
      [ -s "$dir/out" ] && fail "$what: printed $(cat "$dir/out")"
      if [ "$bin:$systemd" = present:no ]; then
        [ "$(cat "$dir/calls" 2>/dev/null)" = "$args" ] ||
          fail "$what: did not run it with $args, but: $(cat "$dir/calls" 2>/dev/null)"
      else
        [ -f "$dir/calls" ] && fail "$what: ran it"
      fi
    done
  done <"$dir/commands"
}

# build_package SOURCE_DIR SCRATCH_DIR: the binary package of the source
# tree as it stands (without build directories or version control),
# copied to SCRATCH_DIR/oberlag-VERSION and built there with nocheck, its
# log in SCRATCH_DIR/build.log.  Sets tree and deb; a failure fails the
# test and finishes it.
build_package() {
  version=$(dpkg-parsechangelog -l "$1/debian/changelog" -S Version) || { fail "no version in debian/changelog"; finish; }
  tree=$2/oberlag-$version
  rm -rf "$tree" "$2"/oberlag_*
  mkdir -p "$tree" || exit 1
  (cd "$1" && tar --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - .) |
    (cd "$tree" && tar -xf -) || { fail "copying the source tree"; finish; }
  if ! (cd "$tree" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
    >"$2/build.log" 2>&1; then
    tail -40 "$2/build.log" >&2
    fail "dpkg-buildpackage failed"
    finish
  fi
  deb=$2/oberlag_${version}_$(dpkg --print-architecture).deb
  [ -f "$deb" ] || { fail "no ${deb##*/} was built"; finish; }
}

# debian_base PACKAGES CACHE_DIR NAME SUFFIX SCRATCH_DIR: a Debian 12
# minbase system with PACKAGES, made once with mmdebstrap from this
# machine's own apt sources, whatever their form (no mirror is named
# here), and kept as CACHE_DIR/NAME-KEY.SUFFIX (SUFFIX, tar or tar.gz,
# gives its format), KEY naming the packages and the sources, so that a
# change of either makes another.  Sets base; skips the test when it
# cannot be made.
debian_base() {
  packages=$1 cache=$2 name=$3 suffix=$4 scratch=$5
  sources=""
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources; do
    [ -s "$f" ] && sources="$sources $f"
  done
  [ -n "$sources" ] || skip "this machine has no apt sources for mmdebstrap"
  # shellcheck disable=SC2086
  key=$( { echo "$packages"; cat $sources; } | sha256sum | cut -c 1-16)
  base=$cache/$name-$key.$suffix
  [ -f "$base" ] && return 0
  rm -f "$cache/$name"-*."$suffix" "$cache/$name"-*.part."$suffix"
  t=$(date +%s)
  # shellcheck disable=SC2086
  if ! mmdebstrap --variant=minbase --include="$(echo $packages | tr ' ' ,)" bookworm \
    "$cache/$name-$key.part.$suffix" $sources >"$scratch/mmdebstrap.log" 2>&1; then
    tail -20 "$scratch/mmdebstrap.log" >&2
    rm -f "$cache/$name-$key.part.$suffix"
    skip "mmdebstrap could not make $name (no network to the apt sources?)"
  fi
  mv "$cache/$name-$key.part.$suffix" "$base" || exit 1
  echo "made ${base##*/} in $(($(date +%s) - t)) s"
}
