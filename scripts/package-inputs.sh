#!/bin/sh
# The Debian package's version moves with every change of what it
# installs.  What it installs is decided by these files of the tree: the
# build (CMakeLists.txt, cmake/), the programs (src/), the manual pages,
# units, table, completion and examples (man/, dist/, examples/,
# monitoring/) and the packaging (debian/), but for debian/changelog,
# which records the version, debian/package-inputs, which records this,
# and what the package does not install: debian/source/ and the
# autopkgtests of debian/tests/.  The tests (tests/, fuzz/, bench/) and
# the documents of the tree are no part of it.
#
# debian/package-inputs holds the version that debian/changelog names
# first and the SHA-256 of those files (each file's path, whether it is
# executable or a link, and its content's SHA-256, in the C locale's order)
# as it was recorded.  install.package_version (--check) fails when the
# files differ from the record or the changelog names another version.
#
# Usage: package-inputs.sh [--check | --record] [SOURCE_DIR]
#   (nothing)  print the digest of the files now
#   --check    exit 1, saying what to do, unless the record is that of the
#              changelog's version and of the files now
#   --record   record the changelog's version with the digest now; refused
#              when the record already gives that version other files
#              (give debian/changelog a new version first) or a newer one
set -u
mode=print
case ${1:-} in
--check | --record) mode=${1#--} && shift ;;
esac
src=${1:-$(cd "$(dirname "$0")/.." && pwd)}
record=$src/debian/package-inputs

digest() {
  (cd "$src" && find CMakeLists.txt cmake src man dist examples monitoring debian \
    \( -path debian/changelog -o -path debian/package-inputs -o -path debian/source -o -path debian/tests \) \
    -prune -o \( -type f -o -type l \) -print | LC_ALL=C sort | while IFS= read -r f; do
      if [ -L "$f" ]; then
        printf '%s l %s\n' "$f" "$(readlink "$f")"
      else
        kind=-
        [ -x "$f" ] && kind=x
        printf '%s %s %s\n' "$f" "$kind" "$(sha256sum <"$f" | cut -d ' ' -f 1)"
      fi
    done) | sha256sum | cut -d ' ' -f 1
}

# The version of the changelog's first entry.
version=$(sed -n '1s/^[^ ]* (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ -n "$version" ] || { echo "package-inputs: no version in $src/debian/changelog" >&2; exit 1; }
now=$(digest)
recorded_version="" recorded_digest=""
if [ -f "$record" ]; then
  read -r recorded_version recorded_digest <<EOF2
$(grep -v '^#' "$record")
EOF2
fi

case $mode in
print)
  echo "$now"
  ;;
check)
  if [ -z "$recorded_version" ]; then
    echo "package-inputs: $record records nothing: run scripts/package-inputs.sh --record" >&2
    exit 1
  fi
  if [ "$recorded_version" != "$version" ]; then
    echo "package-inputs: debian/changelog names $version, $record records $recorded_version:" \
      "run scripts/package-inputs.sh --record" >&2
    exit 1
  fi
  if [ "$recorded_digest" != "$now" ]; then
    echo "package-inputs: what the package installs has changed since version $version was recorded:" \
      "give debian/changelog an entry with a new version (dch -v), then run scripts/package-inputs.sh --record" >&2
    exit 1
  fi
  ;;
record)
  if [ "$recorded_version" = "$version" ] && [ "$recorded_digest" != "$now" ]; then
    echo "package-inputs: version $version was recorded with other files; give debian/changelog a new version first" >&2
    exit 1
  fi
  if [ -n "$recorded_version" ] && dpkg --compare-versions "$version" lt "$recorded_version"; then
    echo "package-inputs: debian/changelog's $version is older than the recorded $recorded_version" >&2
    exit 1
  fi
  {
    echo "# The version of debian/changelog and the digest of the files that decide what"
    echo "# the package installs, recorded by scripts/package-inputs.sh --record, which says"
    echo "# which files they are; install.package_version checks them."
    echo "$version $now"
  } >"$record.new" && mv -f "$record.new" "$record" || exit 1
  echo "package-inputs: recorded $version $now"
  ;;
esac
