#!/bin/sh
# Builds, once, the binary package of the version before the one that
# debian/changelog names first: from the newest commit at which
# debian/changelog changed and named another version first, that is the
# state in which that version was last recorded.  Kept under CACHE_DIR by
# that commit, so that later runs only print its path.  Several tests ask
# at once; a lock lets one build and the others wait.
# Prints the .deb's path; exits 77 with the reason on standard error when
# there is no such version (no history of the tree, no version before),
# 1 when the build fails.
# Usage: previous_package.sh SOURCE_DIR CACHE_DIR
set -u
src=$1 cache=$2

for tool in git dpkg-parsechangelog dpkg-buildpackage flock; do
  command -v "$tool" >/dev/null || { echo "$tool is not installed" >&2; exit 77; }
done
git -C "$src" rev-parse --git-dir >/dev/null 2>&1 || { echo "$src has no git history" >&2; exit 77; }
mkdir -p "$cache" || exit 1
current=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version) || exit 1

commit="" version=""
for c in $(git -C "$src" log --format=%H -- debian/changelog); do
  git -C "$src" show "$c:debian/changelog" >"$cache/changelog.$$" 2>/dev/null || continue
  v=$(dpkg-parsechangelog -l "$cache/changelog.$$" -S Version)
  if [ -n "$v" ] && [ "$v" != "$current" ]; then
    commit=$c version=$v
    break
  fi
done
rm -f "$cache/changelog.$$"
[ -n "$commit" ] || { echo "debian/changelog names no version before $current in the history" >&2; exit 77; }

out=$cache/$commit
exec 9>"$cache/lock" || exit 1
flock 9 || exit 1
if [ ! -f "$out/done" ]; then
  rm -rf "$out"
  mkdir -p "$out/tree" || exit 1
  echo "building oberlag $version from commit $commit" >&2
  git -C "$src" archive --format=tar "$commit" | tar -C "$out/tree" -xf - || exit 1
  if ! (cd "$out/tree" && DEB_BUILD_OPTIONS="nocheck parallel=$(nproc)" dpkg-buildpackage -us -uc -b) \
    >"$out/build.log" 2>&1; then
    tail -20 "$out/build.log" >&2
    echo "the package of $version (commit $commit) could not be built" >&2
    exit 1
  fi
  deb=$(ls "$out"/oberlag_"$version"_*.deb 2>/dev/null | head -n 1)
  [ -n "$deb" ] || { echo "no oberlag_${version}_*.deb was built" >&2; exit 1; }
  rm -rf "$out/tree"
  echo "${deb##*/}" >"$out/done"
fi
echo "$out/$(cat "$out/done")"
