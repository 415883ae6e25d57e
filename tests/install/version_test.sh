#!/bin/sh
# The package's version moves with what it installs: the record of
# debian/package-inputs is that of the version that debian/changelog
# names first and of the files as they are (scripts/package-inputs.sh
# --check); each entry of the changelog is newer than the one below it;
# and the version begins with the program's own version text, which
# stays as oberlag -V prints it.  Then, on a scratch copy of the tree,
# what the check catches and what it lets pass, and the record refused
# for a version that already stood for other files.
# Usage: version_test.sh SOURCE_DIR BUILD_DIR SCRATCH_DIR
set -u
. "$(dirname "$0")/lib.sh"
src=$1 build=$2 scratch=$3
inputs=$src/scripts/package-inputs.sh

command -v dpkg >/dev/null || skip "dpkg is not installed"

echo "== the record of the tree"
out=$(sh "$inputs" --check "$src" 2>&1) || fail "$out"

echo "== the changelog's versions"
versions=$(sed -n 's/^oberlag (\([^)]*\)).*/\1/p' "$src/debian/changelog")
[ -n "$versions" ] || fail "debian/changelog has no entry"
newer=""
for v in $versions; do
  [ -z "$newer" ] || dpkg --compare-versions "$newer" gt "$v" ||
    fail "debian/changelog: $newer is not newer than the entry below it, $v"
  newer=$v
done
first=$(echo "$versions" | head -n 1)
program=$("$build/oberlag" -V | sed -n '1s/^Oberlag //p')
[ "$program" = 2.3 ] || fail "oberlag -V says '$("$build/oberlag" -V | head -n 1)', not 'Oberlag 2.3'"
case $first in
"$program" | "$program".[0-9]* | "$program"+[0-9]*) ;;
*) fail "the package's version $first does not go on from the program's $program" ;;
esac

echo "== what the check catches"
# case NAME CHANGE WANT: CHANGE (a command run in a fresh copy of the
# files that the check reads) leaves --check passing (pass) or not (fail).
copy=$scratch/tree
case_of() {
  name=$1 change=$2 want=$3
  rm -rf "$scratch"
  mkdir -p "$copy" || exit 1
  (cd "$src" && tar -cf - CMakeLists.txt cmake src man dist examples monitoring debian scripts README.md \
    HACKING.md) |
    (cd "$copy" && tar -xf -) || exit 1
  (cd "$copy" && sh -c "$change") || { fail "$name: the change failed"; return; }
  got=pass
  sh "$copy/scripts/package-inputs.sh" --check "$copy" 2>/dev/null || got=fail
  [ "$got" = "$want" ] || fail "$name: the check would $got, not $want"
}
new_entry='printf "oberlag (%s) unstable; urgency=medium\n\n  * A change.\n\n -- A <a@example.org>  Mon, 04 Jan 2027 07:00:00 +0000\n\n" 2.3.999 | cat - debian/changelog >c && mv c debian/changelog'
#       name                                change                                   want
case_of "nothing changed"                   true                                     pass
case_of "a program's source"                "echo >>src/status/main.cc"              fail
case_of "a manual page"                     "echo .Pp >>man/oberlag.8"               fail
case_of "a unit"                            "echo >>dist/oberlag.timer.in"           fail
case_of "the packaging"                     "echo >>debian/rules"                    fail
case_of "a maintainer script's mode"        "chmod -x debian/oberlag.postinst"       fail
case_of "a new file"                        "echo x >dist/new"                       fail
case_of "the changelog's text alone"        "sed -i 's/^  \\*/  +/' debian/changelog" pass
case_of "a new version alone"               "$new_entry"                             fail
case_of "a new version, recorded"           "echo >>src/status/main.cc && $new_entry && sh scripts/package-inputs.sh --record >/dev/null" pass
case_of "the autopkgtests"                  "echo >>debian/tests/control"            pass
case_of "the README"                        "echo >>README.md"                       pass
case_of "the notes for developers"          "echo >>HACKING.md"                      pass

echo "== the record refused"
# A version that already stands for other files is not recorded again.
case_of "recorded again, same version"      "echo >>src/status/main.cc && ! sh scripts/package-inputs.sh --record 2>/dev/null" fail
cmp -s "$copy/debian/package-inputs" "$src/debian/package-inputs" || fail "the refused record changed the file"
finish
