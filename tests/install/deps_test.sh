#!/bin/sh
# scripts/deps.sh against stand-ins for dpkg-query, apt-get, systemctl and
# update-rc.d, in a private mount namespace whose /usr/sbin is an empty
# tmpfs (where the script puts its policy-rc.d) and whose /etc/rc2.d is a
# scratch directory: it says what it will install and why before it
# installs, refuses every service start during the install, leaves the
# policy helper as it found it, also after a failed or an interrupted
# install, and turns off the services that the install enabled.
# Usage: deps_test.sh SOURCE_DIR SCRATCH_DIR
set -u
. "$(dirname "$0")/lib.sh"
src=$1 scratch=$2

if [ "${DEPS_TEST_NAMESPACE:-}" != 1 ]; then
  command -v unshare >/dev/null || skip "unshare is not installed (Debian package util-linux)"
  [ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace"
  DEPS_TEST_NAMESPACE=1 exec unshare --mount sh "$0" "$@"
fi

mount --make-rprivate / && mount -t tmpfs tmpfs /usr/sbin ||
  skip "cannot mount a tmpfs on /usr/sbin in a private mount namespace"
# Everything below removes files in /usr/sbin: make sure it is the tmpfs.
[ "$(findmnt -n -o FSTYPE --target /usr/sbin)" = tmpfs ] || { echo "no tmpfs on /usr/sbin" >&2; exit 1; }
rm -rf "$scratch"
mkdir -p "$scratch/bin" "$scratch/rc2.d" || exit 1
chmod 755 "$scratch" "$scratch/bin"
sysv=0
if [ -d /etc/rc2.d ] && mount --bind "$scratch/rc2.d" /etc/rc2.d; then
  sysv=1
else
  echo "note: no /etc/rc2.d to stand in for; services enabled through init scripts go unchecked"
fi
state=$scratch/state
export STATE="$state"

cat >"$scratch/bin/dpkg-query" <<'EOF'
#!/bin/sh
for package; do :; done
grep -qxF "$package" "$STATE/missing" && exit 1
echo "install ok installed"
EOF
cat >"$scratch/bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$STATE/calls"
case " $* " in
  *" -s "*)
    for p in $(cat "$STATE/missing"); do echo "Inst $p (1.0 Debian:12/stable [amd64])"; done
    echo "Inst libfake-dependency1 (2.0 Debian:12/stable [amd64])"
    echo "Inst perl-fake [5.36.0-7] (5.36.0-7+deb12u1 Debian:12/stable [amd64])"
    ;;
  *" install "*)
    echo "stand-in apt-get: installing"
    if [ -e /usr/sbin/policy-rc.d ]; then
      /usr/sbin/policy-rc.d fake-mta start
      echo "start refused with $?" >>"$STATE/calls"
      cp /usr/sbin/policy-rc.d "$STATE/policy-during"
    fi
    echo "fake-logger.service enabled enabled" >>"$STATE/enabled"
    [ -d /etc/rc2.d ] && ln -s ../init.d/fake-mta /etc/rc2.d/S01fake-mta
    exit "$(cat "$STATE/apt-status")"
    ;;
esac
EOF
cat >"$scratch/bin/systemctl" <<'EOF'
#!/bin/sh
case $1 in
  list-unit-files) cat "$STATE/enabled" ;;
  disable) echo "systemctl $*" >>"$STATE/calls" ;;
esac
EOF
cat >"$scratch/bin/update-rc.d" <<'EOF'
#!/bin/sh
echo "update-rc.d $*" >>"$STATE/calls"
EOF
chmod 755 "$scratch/bin"/*

# run_case NAME USER MISSING POLICY_BEFORE APT_STATUS WANT_STATUS WANT_INSTALL
#   USER root or nobody; MISSING a list of packages of packages.txt;
#   POLICY_BEFORE none, other (an administrator's helper) or leftover (ours
#   and the saved one, as a killed run leaves them); WANT_INSTALL yes or no.
run_case() {
  name=$1 user=$2 missing=$3 before=$4 apt_status=$5 want_status=$6 want_install=$7
  echo "== $name"
  rm -rf "$state"
  mkdir "$state"
  chmod 755 "$state"
  printf '%s\n' $missing >"$state/missing"
  echo "$apt_status" >"$state/apt-status"
  echo "keep.service enabled enabled" >"$state/enabled"
  : >"$state/calls"
  rm -f /etc/rc2.d/S01fake-mta /usr/sbin/policy-rc.d /usr/sbin/policy-rc.d.oberlag-saved
  admin_policy='#!/bin/sh
# the administrator'"'"'s own
exit 0'
  case $before in
    other) printf '%s\n' "$admin_policy" >/usr/sbin/policy-rc.d ;;
    leftover)
      printf '%s\n' "$admin_policy" >/usr/sbin/policy-rc.d.oberlag-saved
      printf '#!/bin/sh\n%s\nexit 101\n' "# Written by Oberlag's scripts/deps.sh: no service starts during its install." \
        >/usr/sbin/policy-rc.d
      ;;
  esac
  [ "$before" = none ] || chmod 755 /usr/sbin/policy-rc.d*

  if [ "$user" = root ]; then
    PATH="$scratch/bin:/usr/bin:/bin" sh "$src/scripts/deps.sh" >"$state/out" 2>&1
  else
    PATH="$scratch/bin:/usr/bin:/bin" setpriv --reuid=65534 --regid=65534 --clear-groups \
      sh "$src/scripts/deps.sh" >"$state/out" 2>&1
  fi
  status=$?
  out=$(cat "$state/out")
  [ "$status" -eq "$want_status" ] || fail "$name: exit status $status, not $want_status: $out"

  # Each missing package is named with the tests that need it.
  for p in $missing; do
    reason=$(awk -v p="$p" '/^#/ { r = substr($0, 3) } $1 == p { print r }' "$src/scripts/packages.txt")
    printf '%s\n' "$out" | grep -qF "$p" || fail "$name: $p is not named"
    printf '%s\n' "$out" | grep -qF "$reason" || fail "$name: the reason for $p is not given: $reason"
  done

  installed=no
  grep -q "^apt-get .*install -y" "$state/calls" && installed=yes
  [ "$installed" = "$want_install" ] || fail "$name: install ran: $installed, wanted: $want_install"

  # The helper is as it was before, whatever happened.
  case $before in
    none) [ -e /usr/sbin/policy-rc.d ] && fail "$name: a policy-rc.d is left behind" ;;
    *) [ "$(cat /usr/sbin/policy-rc.d 2>/dev/null)" = "$admin_policy" ] ||
         fail "$name: the administrator's policy-rc.d is not back" ;;
  esac
  [ -e /usr/sbin/policy-rc.d.oberlag-saved ] && fail "$name: the saved policy-rc.d is left behind"

  if [ "$installed" = no ]; then
    [ -z "$missing" ] || printf '%s\n' "$out" | grep -qF "apt-get install --no-install-recommends $(echo $missing)" ||
      fail "$name: the command to install them is not shown: $out"
    return 0
  fi
  # Said before it happened: the whole plan, dependencies and upgrades too.
  count=$(($(echo $missing | wc -w) + 1))
  plan_line=$(printf '%s\n' "$out" | grep -n "will install $count packages" | cut -d : -f 1)
  install_line=$(printf '%s\n' "$out" | grep -n "stand-in apt-get: installing" | cut -d : -f 1)
  [ -n "$plan_line" ] && [ -n "$install_line" ] && [ "$plan_line" -lt "$install_line" ] ||
    fail "$name: the plan is not printed before the install: $out"
  for p in libfake-dependency1 perl-fake; do
    printf '%s\n' "$out" | sed -n "1,${install_line:-1}p" | grep -qw "$p" || fail "$name: $p is not announced"
  done
  grep "^apt-get .*install -y" "$state/calls" | grep -q -- "--no-install-recommends" ||
    fail "$name: recommends are installed too"
  grep -qx "start refused with 101" "$state/calls" || fail "$name: a service could start during the install"
  grep -qxF "# Written by Oberlag's scripts/deps.sh: no service starts during its install." \
    "$state/policy-during" 2>/dev/null || fail "$name: the helper during the install is not deps.sh's"

  # Services that the install enabled are turned off, the others left alone.
  [ "$apt_status" -eq 0 ] || return 0
  grep -qx "systemctl disable fake-logger.service" "$state/calls" ||
    fail "$name: the newly enabled unit stays enabled"
  grep -q "keep.service" "$state/calls" && fail "$name: a unit enabled before was touched"
  if [ "$sysv" -eq 1 ]; then
    grep -qx "update-rc.d fake-mta disable" "$state/calls" ||
      fail "$name: the newly enabled init script stays enabled"
  fi
  return 0
}

all=$(sed -e 's/#.*//' "$src/scripts/packages.txt" | tr -s ' \n' ' ')
#        name                        user    missing                   before   apt want install
run_case "nothing missing"           root    ""                        none     0   0    no
run_case "not root: only a list"     nobody  "faketime mandoc"         none     0   1    no
run_case "installs, no helper"       root    "exim4-daemon-light"      none     0   0    yes
run_case "installs, helper kept"     root    "rsyslog"                 other    0   0    yes
run_case "failed install"            root    "valgrind"                other    100 100  yes
run_case "killed run left its helper" root   "mandoc"                  leftover 0   0    yes
run_case "everything missing"        root    "$all"                    none     0   0    yes
finish
