#!/bin/sh
# Builds the Debian source and binary packages from a copy of the source
# tree, checks them with lintian (no tag of any level that is not
# overridden with a reason), unpacks the binary package into a scratch
# root with dpkg -x and checks its files, their modes, its conffiles, its
# cron entry and its maintainer scripts, which are run for a remove and a
# purge in a private mount namespace.
# Usage: package_test.sh SOURCE_DIR SCRATCH_DIR
set -u
. "$(dirname "$0")/lib.sh"
src=$1 scratch=$2

for tool in dpkg-buildpackage dh lintian dpkg-deb; do
  command -v "$tool" >/dev/null ||
    skip "$tool is not installed (Debian packages dpkg-dev, debhelper, lintian)"
done

rm -rf "$scratch"
version=$(dpkg-parsechangelog -l "$src/debian/changelog" -S Version) || exit 1
tree="$scratch/oberlag-$version"
mkdir -p "$tree" || exit 1
# The tree as it stands, without build directories or version control.
(cd "$src" && tar --exclude='./build*' --exclude='./obj-*' --exclude=./.git -cf - .) |
  (cd "$tree" && tar -xf -) || { fail "copying the source tree"; finish; }

echo "== dpkg-buildpackage"
if ! (cd "$tree" && DEB_BUILD_OPTIONS="parallel=$(nproc)" dpkg-buildpackage -us -uc) >"$scratch/build.log" 2>&1; then
  tail -40 "$scratch/build.log" >&2
  fail "dpkg-buildpackage failed"
  finish
fi
deb=$(ls "$scratch"/oberlag_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || { fail "no oberlag_*.deb was built"; finish; }
# The build ran the unit tests, and them alone: none of the tests that
# need root and namespaces, such as those of the run loop.
grep -q "^100% tests passed, 0 tests failed out of [1-9]" "$scratch/build.log" ||
  fail "the package's build ran no unit tests: $(grep -i 'test' "$scratch/build.log" | tail -5)"
grep -q "Test *#[0-9]*: SerialDay\." "$scratch/build.log" || fail "the package's build did not run the calendar's tests"
grep -q "Test *#[0-9]*: RunLoop" "$scratch/build.log" && fail "the package's build ran the run loop's tests"

echo "== lintian"
# lintian exits 1 when it finds errors, and 2 or more when it cannot run.
lintian --allow-root "$scratch"/oberlag_*.changes >"$scratch/lintian.log" 2>&1
rc=$?
cat "$scratch/lintian.log"
[ "$rc" -eq 0 ] || fail "lintian exited with status $rc"
grep -q '^E:' "$scratch/lintian.log" && fail "lintian reports errors"
# Down to the pedantic and experimental tags, the source package too:
# whatever is reported is fixed, or overridden with a reason.
lintian --allow-root --info --pedantic --display-experimental "$scratch"/oberlag_*.changes \
  >"$scratch/lintian-all.log" 2>&1
grep -E '^[EWIPX]: ' "$scratch/lintian-all.log" >"$scratch/lintian-tags"
[ -s "$scratch/lintian-tags" ] && fail "lintian tags: $(cat "$scratch/lintian-tags")"
[ -f "$scratch/oberlag_$version.dsc" ] || fail "the source package was not built"
for overrides in "$tree"/debian/source/lintian-overrides "$tree"/debian/*.lintian-overrides; do
  [ -f "$overrides" ] || continue
  # Each override follows the comment that says why.
  awk -v f="$overrides" '!/^#/ && !/^$/ && prev !~ /^#/ { print f ": no reason for: " $0 } { prev = $0 }' \
    "$overrides" >"$scratch/unexplained"
  [ -s "$scratch/unexplained" ] && fail "$(cat "$scratch/unexplained")"
done

echo "== dpkg -x"
root="$scratch/root"
dpkg -x "$deb" "$root" || { fail "dpkg -x failed"; finish; }
expect_file "$root/usr/sbin/oberlag" 755
expect_file "$root/usr/bin/oberlag-status" 755
[ -e "$root/usr/sbin/oberlag-status" ] && fail "oberlag-status is in /usr/sbin, which a user's PATH lacks"
expect_manpage "$root/usr/share/man/man8/oberlag-status.8.gz" "$src/man/oberlag-status.8"
expect_manpage "$root/usr/share/man/man8/oberlag.8.gz" "$src/man/oberlag.8"
expect_manpage "$root/usr/share/man/man5/oberlagtab.5.gz" "$src/man/oberlagtab.5"
# The table is no file of the package: the postinst makes it from the
# shipped one, which runs no job.  The examples are beside the
# documentation.
[ -e "$root/etc/oberlagtab" ] && fail "the package holds /etc/oberlagtab"
expect_file "$root/usr/share/oberlag/oberlagtab" 644
expect_same "$root/usr/share/oberlag/oberlagtab" "$src/dist/oberlagtab"
for example in examples/oberlagtab examples/nrpe.cfg monitoring/oberlag.rules.yml; do
  expect_file "$root/usr/share/doc/oberlag/examples/${example##*/}" 644
  expect_same "$root/usr/share/doc/oberlag/examples/${example##*/}" "$src/$example"
done
# The package's own README, which names each of them.
expect_file "$root/usr/share/doc/oberlag/README.Debian" 644
for example in "$root"/usr/share/doc/oberlag/examples/*; do
  grep -q "^  ${example##*/} " "$root/usr/share/doc/oberlag/README.Debian" ||
    fail "README.Debian does not name the example ${example##*/}"
done
expect_file "$root/etc/cron.d/oberlag" 644
expect_dir "$root/var/spool/oberlag" 755
expect_dir "$root/var/lib/oberlag" 755
expect_file "$root/lib/systemd/system/oberlag.service" 644
expect_file "$root/lib/systemd/system/oberlag.timer" 644
expect_line "$root/lib/systemd/system/oberlag.service" "ExecStart=/usr/sbin/oberlag -d -q -e -g 60 -r /var/lib/oberlag"
expect_file "$root/usr/lib/systemd/user/oberlag.service" 644
expect_file "$root/usr/lib/systemd/user/oberlag.timer" 644
expect_line "$root/usr/lib/systemd/user/oberlag.service" \
  "ExecStart=/usr/sbin/oberlag -d -q -e -g 60 -t %E/oberlagtab -S %h/.local/state/oberlag/spool -r %h/.local/state/oberlag/records"
# The completion, where bash-completion looks, for both programs.
expect_file "$root/usr/share/bash-completion/completions/oberlag-status" 644
expect_same "$root/usr/share/bash-completion/completions/oberlag-status" "$src/dist/oberlag.bash-completion"
[ "$(readlink "$root/usr/share/bash-completion/completions/oberlag")" = oberlag-status ] ||
  fail "the package's completion of oberlag is no link to oberlag-status"
# The metrics unit's user, made by the postinst before any unit starts.
expect_file "$root/usr/lib/sysusers.d/oberlag.conf" 644
expect_same "$root/usr/lib/sysusers.d/oberlag.conf" "$src/dist/oberlag.sysusers"
expect_file "$root/usr/share/doc/oberlag/copyright" 644
# The copyright file carries the license of LICENSE whole: the text of its
# stand-alone License paragraph, unfolded, is LICENSE's from "Permission"
# on.
awk '/^License: Expat$/ { text = 1; n = 0; next } text && /^ / { line[n++] = $0 } text && !/^ / { text = 0 }
  END { for (i = 0; i < n; i++) { l = substr(line[i], 2); print l == "." ? "" : l } }' \
  "$root/usr/share/doc/oberlag/copyright" >"$scratch/copyright-license"
sed -n '/^Permission/,$p' "$src/LICENSE" | cmp -s - "$scratch/copyright-license" ||
  fail "the license text of debian/copyright is not LICENSE's: $(sed -n '/^Permission/,$p' "$src/LICENSE" | diff - "$scratch/copyright-license" | head -5)"
grep -qx "Copyright: 2026 The Oberlag developers" "$root/usr/share/doc/oberlag/copyright" ||
  fail "debian/copyright does not name the holders of LICENSE"
grep -qx "Copyright 2026 The Oberlag developers" "$src/LICENSE" || fail "LICENSE names no holders"
# Everything in the package is owned by root.
dpkg-deb -c "$deb" | awk '$2 != "root/root" { print }' >"$scratch/owners"
[ -s "$scratch/owners" ] && fail "entries not owned by root: $(cat "$scratch/owners")"

# The unpacked program is a working one.
version=$("$root/usr/sbin/oberlag" -V | head -n 1)
[ "$version" = "Oberlag 2.3" ] || fail "the packaged oberlag -V says '$version'"

ctl="$scratch/control"
dpkg-deb -e "$deb" "$ctl" || { fail "dpkg-deb -e failed"; finish; }
printf '%s\n' /etc/cron.d/oberlag >"$scratch/expected-conffiles"
sort "$ctl/conffiles" | cmp -s - "$scratch/expected-conffiles" ||
  fail "conffiles are: $(tr '\n' ' ' <"$ctl/conffiles")"
# The timer is enabled and started; the service, which runs the jobs, is
# never started or restarted by the package's scripts, and stopped by the
# prerm of a remove alone (see below).
grep -q "systemd-sysusers.* oberlag.conf" "$ctl/postinst" || fail "postinst does not run systemd-sysusers"
grep -q "deb-systemd-helper enable 'oberlag.timer'" "$ctl/postinst" ||
  fail "postinst does not enable oberlag.timer"
grep -q "deb-systemd-invoke .*'oberlag.timer'" "$ctl/postinst" ||
  fail "postinst does not start oberlag.timer"
grep -l "oberlag.service" "$ctl"/preinst "$ctl"/postinst "$ctl"/postrm 2>/dev/null |
  while read -r f; do
    grep -q "deb-systemd-invoke .*oberlag.service" "$f" && echo "$f"
  done >"$scratch/starts"
[ -s "$scratch/starts" ] && fail "a maintainer script starts or stops oberlag.service: $(cat "$scratch/starts")"

echo "== cron entry"
check_cron_guard "$root/etc/cron.d/oberlag" /usr/sbin/oberlag "-r /var/lib/oberlag" "$scratch/cron"

echo "== install, remove and purge"
# The package's real maintainer scripts, in a private mount namespace in
# which /etc, /var/spool, /var/lib and /run are scratch directories,
# /usr/share is the package's, and the helpers they call are stand-ins
# that record their calls.  A real
# install into a chroot would need a whole system set up for it; the
# scripts are what decides what an install enables and what a remove or
# a purge leaves.
sys="$scratch/system"
mkdir -p "$sys/bin" "$sys/etc" "$sys/var-spool" "$sys/var-lib" "$sys/run" || exit 1
helpers="deb-systemd-helper deb-systemd-invoke systemctl update-rc.d invoke-rc.d dpkg-maintscript-helper systemd-sysusers
dpkg-query"
for helper in $helpers; do
  printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\n' "$helper" "$sys" >"$sys/bin/$helper"
  chmod 755 "$sys/bin/$helper"
done
# dpkg's record of the installed version's conffiles, as the preinst asks
# for it.
printf 'cat "%s/conffiles" 2>/dev/null\n' "$sys" >>"$sys/bin/dpkg-query"
# As on a machine that never had the package: no unit of it was
# installed, or enabled, before.
echo 'case " $* " in *" debian-installed "*) exit 1 ;; esac' >>"$sys/bin/deb-systemd-helper"
# A machine on which the package has run for a while, with systemd, and
# node_exporter's collector reading the metrics through the link that the
# metrics unit made; with other packages' files beside its own.
populate() {
  rm -rf "$sys/var-spool"/* "$sys/var-lib"/* "$sys/run"/*
  mkdir -p "$sys/var-spool/oberlag" "$sys/var-lib/oberlag" "$sys/var-spool/cron" \
    "$sys/var-lib/prometheus/node-exporter" "$sys/run/oberlag-metrics" "$sys/run/systemd/system" \
    "$sys/var-lib/systemd/timers"
  echo >"$sys/var-lib/systemd/timers/stamp-oberlag.timer"
  echo >"$sys/var-lib/systemd/timers/stamp-other.timer"
  echo 20261220 >"$sys/var-spool/oberlag/daily-disk"
  echo record >"$sys/var-lib/oberlag/daily-disk"
  echo "oberlag_table_warnings 0" >"$sys/run/oberlag-metrics/oberlag.prom"
  mkdir -p "$sys/run/private/oberlag-metrics" "$sys/run/private/other"
  echo "oberlag_table_warnings 0" >"$sys/run/private/oberlag-metrics/oberlag.prom"
  ln -s /run/oberlag-metrics/oberlag.prom "$sys/var-lib/prometheus/node-exporter/oberlag.prom"
  echo other >"$sys/var-lib/prometheus/node-exporter/node.prom"
  echo other >"$sys/var-spool/cron/crontab"
}
# maintscript SCRIPT ARGS...: runs the package's script as dpkg would.
maintscript() {
  script=$1
  shift
  private_mount_ns sh -c '
    sys=$1 script=$2 && shift 2 || exit 77
    mount --make-rprivate / && mount --bind "$sys/var-spool" /var/spool &&
      mount --bind "$sys/var-lib" /var/lib && mount --bind "$sys/run" /run &&
      mount --bind "$sys/etc" /etc && mount --bind "$ROOT/usr/share" /usr/share || exit 77
    for helper in $HELPERS; do
      for dir in /usr/bin /usr/sbin; do
        [ -e "$dir/$helper" ] || continue
        mount --bind "$sys/bin/$helper" "$dir/$helper" || exit 77
      done
    done
    exec env -i PATH="$sys/bin:/usr/sbin:/usr/bin:/sbin:/bin" DPKG_MAINTSCRIPT_PACKAGE=oberlag \
      DPKG_MAINTSCRIPT_NAME="${script##*/}" "$script" "$@"
  ' sh "$sys" "$ctl/$script" "$@" >"$scratch/maintscript.log" 2>&1
  rc=$?
  [ "$rc" -eq 77 ] && [ ! -s "$scratch/maintscript.log" ] && return 77
  [ "$rc" -eq 0 ] || fail "$script $* exited with status $rc: $(cat "$scratch/maintscript.log")"
  return 0
}
# expect_kept PATH...: each is still there, with its file type.
expect_kept() {
  for p in "$@"; do [ -e "$sys/$p" ] || [ -L "$sys/$p" ] || fail "$when: $p is gone"; done
}
export HELPERS="$helpers" ROOT="$root"
populate
rm -rf "$sys/var-spool/oberlag" "$sys/var-lib/oberlag" "$sys/run/oberlag-metrics" \
  "$sys/var-lib/prometheus/node-exporter/oberlag.prom"
if maintscript postinst configure; then
  # A first install enables and starts the system's timer, and leaves the
  # user units for each user to enable.
  grep -qx "deb-systemd-helper enable oberlag.timer" "$sys/calls" ||
    fail "postinst did not enable oberlag.timer: $(cat "$sys/calls")"
  grep -qx "deb-systemd-invoke start oberlag-metrics.timer oberlag.timer" "$sys/calls" ||
    fail "postinst did not start oberlag.timer: $(cat "$sys/calls")"
  # The metrics unit's user exists before its timer starts.
  sed -n -e '/^systemd-sysusers oberlag.conf$/=' -e '/^deb-systemd-invoke start /=' "$sys/calls" |
    head -n 1 >"$scratch/first"
  [ "$(sed -n '/^systemd-sysusers oberlag.conf$/=' "$sys/calls")" = "$(cat "$scratch/first")" ] ||
    fail "postinst does not make the metrics unit's user before it starts the timers: $(cat "$sys/calls")"
  grep -e "--user.* enable" -e "--global" -e "enable.*--user" "$sys/calls" >"$scratch/user-enables"
  [ -s "$scratch/user-enables" ] && fail "postinst enables the user units: $(cat "$scratch/user-enables")"
  grep "oberlag\.service" "$sys/calls" >"$scratch/service-calls"
  [ -s "$scratch/service-calls" ] && fail "postinst acts on oberlag.service: $(cat "$scratch/service-calls")"
fi
populate
: >"$sys/calls"
# An upgrade leaves a run alone.
if maintscript prerm upgrade 2.3.1; then
  grep "oberlag\.service" "$sys/calls" >"$scratch/service-calls"
  [ -s "$scratch/service-calls" ] && fail "the prerm of an upgrade acts on oberlag.service: $(cat "$scratch/service-calls")"
fi
rm -f "$sys/calls"
if maintscript prerm remove; then
  # A remove stops a run in progress, in order, after the timers (so that
  # none starts another meanwhile).
  n=0
  for call in "deb-systemd-invoke stop oberlag-metrics.timer oberlag.timer" \
    "deb-systemd-invoke stop oberlag.service"; do
    at=$(grep -nxF "$call" "$sys/calls" | cut -d : -f 1)
    if [ -z "$at" ] || [ "$at" -le "$n" ]; then
      fail "the prerm of a remove does not call, in order: $call: $(cat "$sys/calls")"
      break
    fi
    n=$at
  done
  when="after remove"
  maintscript postrm remove
  # The stamps and records stay; the metrics, which nothing refreshes
  # any more, go, and the collector's link with them.
  expect_kept var-spool/oberlag/daily-disk var-lib/oberlag/daily-disk var-lib/systemd/timers/stamp-oberlag.timer
  expect_kept run/private/other
  for p in run/oberlag-metrics run/private/oberlag-metrics var-lib/prometheus/node-exporter/oberlag.prom; do
    { [ -e "$sys/$p" ] || [ -L "$sys/$p" ]; } && fail "$when: $p is still there"
  done
  when="after purge"
  maintscript postrm purge
  for p in var-spool/oberlag var-lib/oberlag run/oberlag-metrics \
           var-lib/prometheus/node-exporter/oberlag.prom var-lib/systemd/timers/stamp-oberlag.timer; do
    { [ -e "$sys/$p" ] || [ -L "$sys/$p" ]; } && fail "$when: $p is still there"
  done
  expect_kept var-lib/prometheus/node-exporter/node.prom var-spool/cron/crontab run/systemd/system \
    var-lib/systemd/timers/stamp-other.timer
  grep -q "^deb-systemd-helper purge .*oberlag\.timer" "$sys/calls" ||
    fail "the purge did not purge oberlag.timer's state: $(cat "$sys/calls")"
  # A second purge, of a package whose directories are gone, succeeds; and
  # a file in the link's place that is no link of the metrics unit is
  # someone else's, and stays.
  when="after a purge with another link in the link's place"
  rm -rf "$sys/var-spool/oberlag" "$sys/var-lib/oberlag" "$sys/run/oberlag-metrics" \
    "$sys/var-lib/prometheus/node-exporter/oberlag.prom"
  ln -s /srv/metrics/oberlag.prom "$sys/var-lib/prometheus/node-exporter/oberlag.prom"
  maintscript postrm purge
  expect_kept var-lib/prometheus/node-exporter/oberlag.prom
  when="after a purge with a file in the link's place"
  rm "$sys/var-lib/prometheus/node-exporter/oberlag.prom"
  echo mine >"$sys/var-lib/prometheus/node-exporter/oberlag.prom"
  maintscript postrm purge
  expect_kept var-lib/prometheus/node-exporter/oberlag.prom
else
  skip_part "the remove and the purge, as no private mount namespace can be made here"
fi

echo "== the table across versions"
# /etc/oberlagtab is made by the postinst, once, and is the
# administrator's from then on; up to 2.3 it was a conffile holding live
# examples, which an upgrade replaces by the shipped table only when
# they were never changed.  Never a question of dpkg's, never a conffile
# left obsolete: the preinst sets the old table aside before the unpack.
old_examples="$scratch/old-examples"
printf '1 5 daily-date date\n' >"$old_examples"
admins_table='1 0 mine echo mine'
# table_case NAME OLD BEFORE STEPS WANT
#   OLD the version installed before, "" for none; BEFORE none, examples
#   (the old examples as shipped) or admins (a table of the
#   administrator's, mode 0600); STEPS install, upgrade (preinst and
#   postinst), aborted (preinst, then the unpack fails) or purge (an
#   upgrade, then a purge); WANT none, shipped or admins.
table_case() {
  name=$1 old=$2 before=$3 steps=$4 want=$5
  when="table: $name"
  rm -rf "$sys/etc" "$sys/conffiles"
  mkdir -p "$sys/etc" || exit 1
  case $before in
    examples) cp "$old_examples" "$sys/etc/oberlagtab" ;;
    admins) printf '%s\n' "$admins_table" >"$sys/etc/oberlagtab" && chmod 600 "$sys/etc/oberlagtab" ;;
  esac
  # What dpkg recorded of the version before: the md5sum of the table it
  # shipped, while that was a conffile.
  case $old in
    2.3) echo " /etc/oberlagtab $(md5sum <"$old_examples" | cut -d ' ' -f 1)" >"$sys/conffiles" ;;
  esac
  case $steps in
    install) maintscript preinst install && maintscript postinst configure ;;
    upgrade | purge) maintscript preinst upgrade "$old" && maintscript postinst configure "$old" ;;
    aborted) maintscript preinst upgrade "$old" && maintscript postrm abort-upgrade 2.3.1 ;;
  esac
  [ "$steps" = purge ] && maintscript postrm purge
  table=$sys/etc/oberlagtab
  case $want in
    none) { [ -e "$table" ] || [ -L "$table" ]; } && fail "$when: there is a table: $(cat "$table")" ;;
    shipped) expect_file "$table" 644 && expect_same "$table" "$src/dist/oberlagtab" ;;
    examples) expect_same "$table" "$old_examples" ;;
    admins)
      expect_file "$table" 600
      [ "$(cat "$table" 2>/dev/null)" = "$admins_table" ] || fail "$when: the administrator's table is not kept"
      ;;
  esac
  left=$(ls -A "$sys/etc" | grep -vx oberlagtab)
  [ -z "$left" ] && return 0
  fail "$when: left in /etc: $left"
}
if maintscript postinst configure 2.3.1; then
  #          name                          old    before    steps    want
  table_case "first install"               ""     none      install  shipped
  table_case "2.3 with its examples"       2.3    examples  upgrade  shipped
  table_case "2.3 with the admin's table"  2.3    admins    upgrade  admins
  table_case "2.3 with the table removed"  2.3    none      upgrade  none
  table_case "2.3.1 with the admin's"      2.3.1  admins    upgrade  admins
  table_case "2.3.1 with its examples"     2.3.1  examples  upgrade  examples
  table_case "2.3.1, the table removed"    2.3.1  none      upgrade  none
  table_case "2.3 with the admin's, failed" 2.3   admins    aborted  admins
  table_case "2.3 with its examples, failed" 2.3  examples  aborted  examples
  table_case "purged"                      2.3    admins    purge    none
else
  skip_part "the table across versions, as no private mount namespace can be made here"
fi
finish
