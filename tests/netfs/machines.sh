# Three machines on one private network, for the tests of a spool shared
# over a network file system.  Each machine is a network namespace with
# its own mount, PID and UTS namespaces, kept alive by a process that is
# PID 1 there; "s" serves a GlusterFS volume from a brick under the
# scratch directory (glusterd runs by hand, with its state, sockets and
# logs in the scratch directory too), "a" and "b" mount it over FUSE at
# $scratch/spool-a and $scratch/spool-b.  In "a" and "b" a recording
# sendmail stands in for /usr/sbin/sendmail and /dev/log leads nowhere.
# Nothing is started through systemd, and the addresses live only inside
# the namespaces.  Killing a machine's PID 1 ends every process in it,
# and its mounts go with its last process: teardown leaves nothing.
#
# The caller sets scratch (a directory of its own) and build, sources this
# file, and calls machines_up VOLUME_OPTION...; machines_down runs on exit.

# fail, skip and finish; the sourcing test lies in tests/netfs.
. "$(dirname "$0")/../harness/checks.sh"

# Seconds since the epoch, with milliseconds.
now() { date +%s.%3N; }
# B - A, in seconds with milliseconds.
elapsed() { echo "$1 $2" | awk '{ printf "%.3f", $2 - $1 }'; }

need_machines() {
  [ "$(id -u)" -eq 0 ] || skip "needs root for namespaces and FUSE mounts"
  [ -c /dev/fuse ] || skip "no /dev/fuse here"
  for tool in ip unshare nsenter flock; do
    command -v "$tool" >/dev/null || skip "$tool is not installed (Debian packages iproute2, util-linux)"
  done
  for tool in glusterd gluster glusterfs; do
    command -v "$tool" >/dev/null ||
      skip "$tool is not installed (Debian packages glusterfs-server, glusterfs-client)"
  done
  [ -d /var/lib/glusterd ] && [ -d /var/log/glusterfs ] ||
    skip "no /var/lib/glusterd or /var/log/glusterfs (Debian package glusterfs-server)"
  [ -x "$build/oberlag" ] || { echo "no $build/oberlag" >&2; exit 1; }
}

# Names of this run's namespaces and links, unique per test process.
tag=ob$$
net_of() { echo "$tag$1"; }

# The PID 1 of machine $1.
init_of() { cat "$scratch/machine-$1.init"; }

# on MACHINE COMMAND...: runs the command inside the machine.
on() {
  m=$1
  shift
  nsenter -t "$(init_of "$m")" -m -u -n -p -- "$@"
}

machines_down() {
  down_started=$(now)
  for m in a b s; do
    [ -f "$scratch/machine-$m.init" ] || continue
    kill -9 "$(init_of "$m")" 2>/dev/null
  done
  # The holders (unshare) end once their machine's PID 1 has: wait for
  # that, boundedly, so that no namespace outlives the test.
  for m in a b s; do
    [ -f "$scratch/machine-$m.holder" ] || continue
    holder=$(cat "$scratch/machine-$m.holder")
    i=0
    while kill -0 "$holder" 2>/dev/null && [ $i -lt 100 ]; do
      sleep 0.05
      i=$((i + 1))
    done
    kill -0 "$holder" 2>/dev/null && kill -9 "$holder" 2>/dev/null
  done
  for m in a b s; do
    ip netns del "$(net_of $m)" 2>/dev/null
  done
  [ -n "${up_started:-}" ] && echo "three machines down in $(elapsed "$down_started" "$(now)") s"
  # The brick was written by root with its own extended attributes, and
  # must not stay behind in the build tree.
  rm -rf "$scratch"
}

start_machine() {
  m=$1
  ip netns add "$(net_of "$m")" || return 1
  ip -n "$(net_of "$m")" link set lo up || return 1
  # PID 1 of the machine does nothing but live: the tests tell a job's
  # end by its lock, which a process that has ended holds no more.
  ip netns exec "$(net_of "$m")" unshare -m -u -p --fork --kill-child --mount-proc \
    --propagation private sh -c "hostname $m && exec sleep infinity" \
    </dev/null >/dev/null 2>&1 &
  echo $! >"$scratch/machine-$m.holder"
  i=0
  while ! pgrep -P "$!" >"$scratch/machine-$m.init" && [ $i -lt 100 ]; do
    sleep 0.02
    i=$((i + 1))
  done
  [ -s "$scratch/machine-$m.init" ]
}

# A client machine's private set-up: its own /run, the recording
# sendmail, and no system log.
dress_client() {
  m=$1
  mkdir -p "$scratch/mail-$m"
  printf '#!/bin/sh\ncat >"$(mktemp %s/mail.XXXXXX)"\n' "$scratch/mail-$m" >"$scratch/sendmail-$m"
  chmod 755 "$scratch/sendmail-$m"
  on "$m" sh -c "
    mount -t tmpfs tmpfs /run || exit 1
    if [ -e /usr/sbin/sendmail ]; then mount --bind '$scratch/sendmail-$m' /usr/sbin/sendmail || exit 1; fi
    if [ -e /dev/log ]; then mount --bind /dev/null /dev/log || exit 1; fi
  "
}

# machines_up VOLUME_OPTION...: the options ("KEY VALUE") set on the
# volume before it is started.
machines_up() {
  trap machines_down EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  rm -rf "$scratch"
  mkdir -p "$scratch/state" "$scratch/logs" "$scratch/brick" "$scratch/spool-a" \
    "$scratch/spool-b" || exit 1
  up_started=$(now)
  for m in s a b; do
    start_machine "$m" || { fail "cannot make machine $m here"; finish; }
  done
  s=$(net_of s)
  ip -n "$s" link add br0 type bridge && ip -n "$s" addr add 10.231.0.1/24 dev br0 &&
    ip -n "$s" link set br0 up || { fail "no bridge in machine s"; finish; }
  n=2
  for m in a b; do
    ip link add "$tag$m-in" netns "$(net_of $m)" type veth peer name "$tag$m-out" netns "$s" &&
      ip -n "$s" link set "$tag$m-out" master br0 up &&
      ip -n "$(net_of $m)" addr add "10.231.0.$n/24" dev "$tag$m-in" &&
      ip -n "$(net_of $m)" link set "$tag$m-in" up || { fail "no link to machine $m"; finish; }
    n=$((n + 1))
  done

  cat >"$scratch/glusterd.vol" <<EOF
volume management
    type mgmt/glusterd
    option working-directory /var/lib/glusterd
    option transport-type socket
    option transport.socket.listen-port 24007
    option ping-timeout 0
    option event-threads 1
end-volume
EOF
  on s sh -c "
    mount -t tmpfs tmpfs /run &&
    mount --bind '$scratch/state' /var/lib/glusterd &&
    mount --bind '$scratch/logs' /var/log/glusterfs &&
    glusterd -f '$scratch/glusterd.vol' -p /run/glusterd.pid" </dev/null >"$scratch/glusterd.out" 2>&1 ||
    { fail "glusterd did not start: $(cat "$scratch/glusterd.out")"; finish; }
  i=0
  while ! on s gluster --mode=script volume list >/dev/null 2>&1 && [ $i -lt 200 ]; do
    sleep 0.05
    i=$((i + 1))
  done
  on s gluster --mode=script volume create spool "10.231.0.1:$scratch/brick" force \
    >"$scratch/volume.out" 2>&1 || { fail "volume create: $(cat "$scratch/volume.out")"; finish; }
  while [ $# -ge 1 ]; do
    # shellcheck disable=SC2086
    on s gluster --mode=script volume set spool $1 >>"$scratch/volume.out" 2>&1 ||
      { fail "volume set $1: $(cat "$scratch/volume.out")"; finish; }
    shift
  done
  on s gluster --mode=script volume start spool >>"$scratch/volume.out" 2>&1 ||
    { fail "volume start: $(cat "$scratch/volume.out")"; finish; }
  for m in a b; do
    dress_client "$m" || { fail "cannot dress machine $m"; finish; }
    on "$m" glusterfs --volfile-server=10.231.0.1 --volfile-id=spool \
      "--log-file=$scratch/logs/client-$m.log" "$scratch/spool-$m" </dev/null >/dev/null 2>&1 ||
      { fail "machine $m cannot mount the volume: $(tail -5 "$scratch/logs/client-$m.log")"; finish; }
    [ "$(on "$m" stat -f -c %T "$scratch/spool-$m")" = fuseblk ] ||
      { fail "machine $m has no FUSE mount at $scratch/spool-$m"; finish; }
  done
  echo "three machines up in $(elapsed "$up_started" "$(now)") s"
}
