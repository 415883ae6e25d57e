#!/bin/sh
# Boots a Debian 12 system with its own systemd as PID 1 in
# systemd-nspawn, on a private network, installs the package built from
# this tree with apt inside it, and runs booted_inside.sh there, which
# checks an upgrade from the version before, the units, the journal, the
# mail, the metrics, NRPE, the user units, the completion, a remove
# during a run and a purge through the real programs, and then runs the
# package's autopkgtests with autopkgtest itself.
#
# The root file system is made once with mmdebstrap, from this machine's
# own apt sources, and kept as a tar file under CACHE_DIR; each run boots
# a fresh copy of it.  Where systemd-nspawn is not installed, its package
# and the library it needs are unpacked under CACHE_DIR (installing
# systemd-container could upgrade the machine's own systemd).
# Whatever the test started is stopped at its end, also when it fails or
# is interrupted; what a killed run left is stopped at the next start.
# Usage: booted_test.sh SOURCE_DIR CACHE_DIR SCRATCH_DIR PREVIOUS_CACHE_DIR
set -u
. "$(dirname "$0")/lib.sh"
src=$1 cache=$2 scratch=$3 previous_cache=$4
here=$(cd "$(dirname "$0")" && pwd)
started=$(date +%s)

[ "$(id -u)" -eq 0 ] || skip "booting a container needs root"
for tool in mmdebstrap dpkg-buildpackage dh apt-get nsenter tar; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages mmdebstrap, dpkg-dev, debhelper)"
done

# What the system inside needs besides its base: systemd to boot it, a
# real mail system, node_exporter, an NRPE agent and check_nrpe,
# bash-completion, and autopkgtest.  A change here makes another root
# file system.
packages="systemd systemd-sysv dbus libpam-systemd procps exim4-daemon-light prometheus-node-exporter
nagios-nrpe-server nagios-nrpe-plugin bash-completion autopkgtest"

root=$scratch/root
pidfile=$scratch/container.pids

# Stops the container of this scratch directory, if one runs: its PID 1
# is killed, which ends every process of its PID namespace (also those
# that nsenter put there), and systemd-nspawn, seeing it gone, unmounts
# what it mounted and exits.  Nothing inside is worth an orderly shutdown.
# The ids are checked (nspawn's working directory, the mark file in the
# container's root), so that an id reused since is left alone.
mark=/srv/booted/scratch
stop_container() {
  [ -f "$pidfile" ] || return 0
  read -r nspawn init <"$pidfile" || true
  ours() { [ -n "$1" ] && [ "$(cat "/proc/$1/root$mark" 2>/dev/null)" = "$2" ]; }
  is_nspawn() {
    [ -n "${nspawn:-}" ] && [ "$(readlink "/proc/$nspawn/cwd" 2>/dev/null)" = "$scratch" ] &&
      grep -q systemd-nspawn "/proc/$nspawn/cmdline" 2>/dev/null
  }
  if ours "${init:-}" "$scratch"; then kill -KILL "$init" 2>/dev/null; fi
  n=0
  while is_nspawn && [ "$n" -lt 100 ]; do
    sleep 0.1
    n=$((n + 1))
  done
  if is_nspawn; then kill -KILL "$nspawn" 2>/dev/null; fi
  rm -f "$pidfile"
}

clean_up() {
  stop_container
  # nspawn unmounts what it mounted; anything still mounted below the
  # root (a killed nspawn) goes before the copy is removed.
  if [ -d "$root" ]; then
    grep -F " $root" /proc/self/mounts | awk '{ print $2 }' | sort -r | while read -r m; do
      umount -l "$m" 2>/dev/null
    done
    rm -rf --one-file-system "$root"
  fi
}

mkdir -p "$scratch" "$cache" || exit 1
clean_up
trap clean_up EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== systemd-nspawn"
nspawn=$(command -v systemd-nspawn)
if [ -z "$nspawn" ]; then
  private=$cache/nspawn
  nspawn=$private/root/usr/bin/systemd-nspawn
  if [ ! -x "$nspawn" ]; then
    rm -rf "$private"
    mkdir -p "$private/debs" || exit 1
    # apt-get download writes as the _apt user when it can.
    chmod 777 "$private/debs"
    (cd "$private/debs" && apt-get download -q systemd-container libsystemd-shared) >"$scratch/download.log" 2>&1 ||
      skip "apt-get download systemd-container libsystemd-shared failed: $(tail -3 "$scratch/download.log")"
    for deb in "$private"/debs/*.deb; do
      dpkg -x "$deb" "$private/root" || { fail "dpkg -x $deb"; finish; }
    done
  fi
  # Its own libsystemd-shared, of the same version, not the machine's.
  LD_LIBRARY_PATH=$private/root/usr/lib/x86_64-linux-gnu/systemd:$private/root/lib/x86_64-linux-gnu/systemd
  export LD_LIBRARY_PATH
fi
"$nspawn" --version | head -n 1

echo "== the package"
build_package "$src" "$scratch"
echo "built ${deb##*/} in $(($(date +%s) - started)) s"
# The package of the version before, to upgrade from; without the
# history to build it from, that part is left out.
previous=$(sh "$here/previous_package.sh" "$src" "$previous_cache")
case $? in
0) echo "the version before: ${previous##*/}" ;;
77) previous="" && skip_part "the upgrade from the version before, as there is none to build" ;;
*) fail "the package of the version before could not be built" && finish ;;
esac

echo "== root file system"
debian_base "$packages" "$cache" rootfs tar "$scratch"
mkdir -p "$root" || exit 1
tar -C "$root" -xf "$base" || { fail "unpacking $base"; finish; }
mkdir -p "$root/srv/booted" || exit 1
cp "$deb" "$root/srv/booted/oberlag.deb" && cp "$here/booted_inside.sh" "$root/srv/booted/" || exit 1
[ -z "$previous" ] || cp "$previous" "$root/srv/booted/previous.deb" || exit 1
# The tree in which the package was built, whose debian/tests autopkgtest
# runs (debian/files tells it that the tree is built: it then needs no
# dpkg-dev to build it again).  What the build made is left out.
mkdir -p "$root/srv/booted/src" || exit 1
(cd "$tree" && tar --exclude='./obj-*' --exclude=./debian/oberlag --exclude=./debian/.debhelper -cf - .) |
  (cd "$root/srv/booted/src" && tar -xf -) || { fail "copying the built tree"; finish; }
echo "$scratch" >"$root$mark" || exit 1

echo "== boot"
t=$(date +%s)
# The process of this shell that is systemd-nspawn, and its cwd, which
# stop_container checks.
cd "$scratch" || exit 1
"$nspawn" -D "$root" -b --private-network --register=no --keep-unit -M oberlag-booted \
  </dev/null >"$scratch/console.log" 2>&1 &
nspawn_pid=$!
echo "$nspawn_pid" >"$pidfile"
# The container's PID 1: the child of systemd-nspawn whose id inside its
# namespace is 1.
init=""
n=0
while [ -z "$init" ] && [ "$n" -lt 300 ]; do
  for status in /proc/[0-9]*/status; do
    p=$(awk -v parent="$nspawn_pid" '$1 == "PPid:" && $2 != parent { exit } $1 == "NSpid:" && $NF == 1 { print $2 }' \
      "$status" 2>/dev/null)
    [ -n "$p" ] && init=$p && break
  done
  [ -n "$init" ] || { [ -d "/proc/$nspawn_pid" ] || break; sleep 0.1; n=$((n + 1)); }
done
if [ -z "$init" ]; then
  tail -20 "$scratch/console.log" >&2
  fail "the container did not start"
  finish
fi
echo "$nspawn_pid $init" >"$pidfile"
inside() {
  nsenter -t "$init" -m -u -i -n -p -C -r -w env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
# systemctl talks to PID 1 through its private socket, there once the
# manager is up.
n=0
until inside test -S /run/systemd/private || [ "$n" -ge 600 ]; do
  sleep 0.1
  n=$((n + 1))
done
state=$(inside timeout 120 systemctl is-system-running --wait)
echo "booted in $(($(date +%s) - t)) s: $state"
if [ "$state" != running ]; then
  inside systemctl --failed --no-pager --no-legend >&2
  fail "the system is $state, not running"
fi

echo "== inside"
# In the background, so that an interrupt stops the container at once,
# and with it everything that runs inside.
inside /bin/bash /srv/booted/booted_inside.sh /srv/booted/oberlag.deb ${previous:+/srv/booted/previous.deb} &
wait $!
rc=$?
[ "$rc" -eq 0 ] || fail "the checks inside the booted system failed (status $rc)"
echo "== all in $(($(date +%s) - started)) s"
finish
