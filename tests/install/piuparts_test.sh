#!/bin/sh
# Debian's own installation tester on the package built from this tree,
# in a Debian 12 chroot that has systemd: piuparts installs and purges
# it, and then installs the package of the version before (from a local
# repository, through apt) and upgrades it to this one and purges that,
# each time checking what is left behind, what changed that should not
# have, broken links, and what adequate says of the installed package.
# The base system is made once with mmdebstrap from this machine's apt
# sources and kept under CACHE_DIR; piuparts's apt reaches those sources.
# Usage: piuparts_test.sh SOURCE_DIR CACHE_DIR SCRATCH_DIR PREVIOUS_CACHE_DIR
set -u
. "$(dirname "$0")/lib.sh"
src=$1 cache=$2 scratch=$3 previous_cache=$4
here=$(cd "$(dirname "$0")" && pwd)
started=$(date +%s)

[ "$(id -u)" -eq 0 ] || skip "piuparts needs root"
for tool in piuparts mmdebstrap dpkg-buildpackage dpkg-scanpackages adequate; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages piuparts, mmdebstrap, dpkg-dev, adequate)"
done
rm -rf "$scratch"
mkdir -p "$scratch/repo" "$cache" || exit 1

echo "== the package"
build_package "$src" "$scratch"

echo "== the package of the version before"
previous=$(sh "$here/previous_package.sh" "$src" "$previous_cache")
rc=$?
[ "$rc" -eq 77 ] && skip "no package of an earlier version to upgrade from"
[ "$rc" -eq 0 ] || { fail "the package of the version before could not be built"; finish; }
echo "${previous##*/}"
# A repository of it alone, which apt in the chroot reads through a bind
# mount at the same path.
cp "$previous" "$scratch/repo/" || exit 1
(cd "$scratch/repo" && dpkg-scanpackages --multiversion . >Packages 2>"$scratch/scan.log") ||
  { fail "dpkg-scanpackages: $(cat "$scratch/scan.log")"; finish; }

echo "== base system"
debian_base "systemd systemd-sysv" "$cache" base tar.gz "$scratch"

echo "== piuparts"
# --keep-sources-list: the base's sources are this machine's.  The old
# version's repository is added to them by a script of piuparts's, run
# once the chroot is unpacked and before its apt-get update, so that the
# upgrade test finds the package known to apt.  (--extra-repo would be
# lost with the kept sources.)
mkdir -p "$scratch/scripts" || exit 1
cat >"$scratch/scripts/post_chroot_unpack_oberlag_previous" <<SCRIPT
#!/bin/sh
echo 'deb [trusted=yes] file://$scratch/repo ./' >/etc/apt/sources.list.d/oberlag-previous.list
SCRIPT
chmod 755 "$scratch/scripts/post_chroot_unpack_oberlag_previous"
piuparts --basetgz="$base" --distribution=bookworm --keep-sources-list --tmpdir="$scratch" \
  --bindmount="$scratch/repo" --scriptsdir="$scratch/scripts" \
  --fail-if-inadequate --log-file="$scratch/piuparts.log" "$deb" >"$scratch/piuparts.out" 2>&1
rc=$?
summary=$(sed -n 's/^[0-9m.]*s INFO: \(PASS: .*\)/\1/p; s/^[0-9m.]*s ERROR: \(FAIL: .*\)/\1/p' \
  "$scratch/piuparts.log" | tail -n 1)
echo "piuparts: status $rc, $summary"
if [ "$rc" -ne 0 ]; then
  grep -E '^ *(ERROR|FAIL|WARN)' "$scratch/piuparts.log" | head -30 >&2
  fail "piuparts exited with status $rc"
fi
case $summary in
"PASS: All tests."*) ;;
*) fail "piuparts' verdict: $summary" ;;
esac
# The upgrade ran, from the version before to this one.
grep -q "INFO: PASS: Installation, upgrade and purging tests\.$" "$scratch/piuparts.log" ||
  fail "piuparts tested no upgrade: $(grep -i 'upgrade' "$scratch/piuparts.log" | head -5)"
echo "== all in $(($(date +%s) - started)) s"
finish
