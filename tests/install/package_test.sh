#!/bin/sh
# Builds the Debian package from a copy of the source tree, checks it with
# lintian (no errors), unpacks it into a scratch root with dpkg -x and
# checks its files, their modes, its conffiles and its maintainer scripts.
# Usage: package_test.sh SOURCE_DIR SCRATCH_DIR
set -u
. "$(dirname "$0")/lib.sh"
src=$1 scratch=$2

for tool in dpkg-buildpackage dh lintian dpkg-deb; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed (Debian packages dpkg-dev, debhelper, lintian)"
done

rm -rf "$scratch"
tree="$scratch/oberlag-2.3"
mkdir -p "$tree" || exit 1
# The tree as it stands, without build directories or version control.
(cd "$src" && tar --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - .) |
  (cd "$tree" && tar -xf -) || { fail "copying the source tree"; finish; }

echo "== dpkg-buildpackage"
if ! (cd "$tree" && dpkg-buildpackage -us -uc -b) >"$scratch/build.log" 2>&1; then
  tail -40 "$scratch/build.log" >&2
  fail "dpkg-buildpackage failed"
  finish
fi
deb=$(ls "$scratch"/oberlag_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { fail "no oberlag_*.deb was built"; finish; }

echo "== lintian"
# lintian exits 1 when it finds errors, and 2 or more when it cannot run.
lintian --allow-root "$scratch"/oberlag_*.changes >"$scratch/lintian.log" 2>&1
rc=$?
cat "$scratch/lintian.log"
[ "$rc" -eq 0 ] || fail "lintian exited with status $rc"
grep -q '^E:' "$scratch/lintian.log" && fail "lintian reports errors"

echo "== dpkg -x"
root="$scratch/root"
dpkg -x "$deb" "$root" || { fail "dpkg -x failed"; finish; }
expect_file "$root/usr/sbin/oberlag" 755
expect_file "$root/usr/sbin/oberlag-status" 755
expect_manpage "$root/usr/share/man/man8/oberlag-status.8.gz" "$src/man/oberlag-status.8"
expect_manpage "$root/usr/share/man/man8/oberlag.8.gz" "$src/man/oberlag.8"
expect_manpage "$root/usr/share/man/man5/oberlagtab.5.gz" "$src/man/oberlagtab.5"
expect_file "$root/etc/oberlagtab" 644
expect_same "$root/etc/oberlagtab" "$src/examples/oberlagtab"
expect_file "$root/etc/cron.d/oberlag" 644
expect_dir "$root/var/spool/oberlag" 755
expect_dir "$root/var/lib/oberlag" 755
expect_file "$root/lib/systemd/system/oberlag.service" 644
expect_file "$root/lib/systemd/system/oberlag.timer" 644
expect_line "$root/lib/systemd/system/oberlag.service" "ExecStart=/usr/sbin/oberlag -d -q -r /var/lib/oberlag"
expect_file "$root/usr/share/doc/oberlag/copyright" 644
# Everything in the package is owned by root.
dpkg-deb -c "$deb" | awk '$2 != "root/root" { print }' >"$scratch/owners"
[ -s "$scratch/owners" ] && fail "entries not owned by root: $(cat "$scratch/owners")"

# The unpacked program is a working one.
version=$("$root/usr/sbin/oberlag" -V | head -n 1)
[ "$version" = "Oberlag 2.3" ] || fail "the packaged oberlag -V says '$version'"

ctl="$scratch/control"
dpkg-deb -e "$deb" "$ctl" || { fail "dpkg-deb -e failed"; finish; }
printf '%s\n' /etc/cron.d/oberlag /etc/oberlagtab >"$scratch/expected-conffiles"
sort "$ctl/conffiles" | cmp -s - "$scratch/expected-conffiles" ||
  fail "conffiles are: $(tr '\n' ' ' <"$ctl/conffiles")"
# The timer is enabled and started; the service, which runs the jobs, is
# never started or restarted by the package's scripts.
grep -q "deb-systemd-helper enable 'oberlag.timer'" "$ctl/postinst" ||
  fail "postinst does not enable oberlag.timer"
grep -q "deb-systemd-invoke .*'oberlag.timer'" "$ctl/postinst" ||
  fail "postinst does not start oberlag.timer"
grep -l "oberlag.service" "$ctl"/postinst "$ctl"/prerm "$ctl"/postrm 2>/dev/null |
  while read -r f; do
    grep -q "deb-systemd-invoke .*oberlag.service" "$f" && echo "$f"
  done >"$scratch/starts"
[ -s "$scratch/starts" ] && fail "a maintainer script starts or stops oberlag.service: $(cat "$scratch/starts")"
finish
