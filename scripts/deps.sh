#!/bin/sh
# Installs the Debian packages that building and testing need, listed in
# packages.txt with what needs them.  Before it installs anything it says
# what is missing, why, and everything that apt-get would install with it.
# As root it then installs them with no service allowed to start (a mail
# system and a system logger are among them; the tests start their own),
# and turns off again every service that the install enabled for the next
# boot.  Not as root it only says what to install, and fails.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
policy=/usr/sbin/policy-rc.d
saved=$policy.oberlag-saved
marker="# Written by Oberlag's scripts/deps.sh: no service starts during its install."

# "package reason" lines, the reason being the comment line above the group.
reasons=$(awk '/^#/ { reason = substr($0, 3); next }
               NF { for (i = 1; i <= NF; i++) print $i, reason }' "$here/packages.txt")

missing=""
for p in $(printf '%s\n' "$reasons" | cut -d ' ' -f 1); do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "ok installed"; then
    missing="$missing $p"
  fi
done

if [ -z "$missing" ]; then
  echo "deps: the $(printf '%s\n' "$reasons" | wc -l) packages of scripts/packages.txt are installed"
  exit 0
fi

echo "deps: missing packages, with what needs them (without them those tests are skipped):"
for p in $missing; do
  printf '%s\n' "$reasons" | awk -v p="$p" '$1 == p { $1 = ""; printf "  %-20s%s\n", p, $0 }'
done

if [ "$(id -u)" -ne 0 ]; then
  echo "deps: install them as root with"
  echo "  apt-get install --no-install-recommends$missing"
  echo "or run make check as root, which installs them with no service started."
  exit 1
fi

# Puts back the policy helper that was there before, or removes ours.  Also
# run at the start, in case an earlier run was killed during its install.
restore_policy() {
  if [ -e "$saved" ]; then
    mv -f "$saved" "$policy"
    echo "deps: $policy is the one from before again"
  elif grep -qxF "$marker" "$policy" 2>/dev/null; then
    rm -f "$policy"
    echo "deps: removed $policy"
  fi
}

# One line per service that starts at boot: "systemd UNIT" or "sysv NAME".
enabled_services() {
  if command -v systemctl >/dev/null; then
    systemctl list-unit-files --state=enabled --no-legend --no-pager 2>/dev/null |
      awk '{ print "systemd", $1 }'
  fi
  for link in /etc/rc2.d/S* /etc/rc3.d/S* /etc/rc4.d/S* /etc/rc5.d/S*; do
    [ -L "$link" ] || [ -e "$link" ] || continue
    name=${link##*/S}
    echo "sysv ${name#[0-9][0-9]}"
  done
}

restore_policy
export DEBIAN_FRONTEND=noninteractive
apt-get update -q || true

# shellcheck disable=SC2086
plan=$(apt-get -s install --no-install-recommends $missing)
new=$(printf '%s\n' "$plan" | awk '$1 == "Inst" && $3 !~ /^\[/ { print $2 }')
upgraded=$(printf '%s\n' "$plan" | awk '$1 == "Inst" && $3 ~ /^\[/ { print $2 }')
echo "deps: apt-get will install $(printf '%s' "$new" | grep -c .) packages, dependencies included:"
echo $new | fold -s -w 74 | sed 's/^/  /'
if [ -n "$upgraded" ]; then
  echo "deps: and upgrade $(printf '%s\n' "$upgraded" | wc -l) installed ones:"
  echo $upgraded | fold -s -w 74 | sed 's/^/  /'
fi

before=$(enabled_services | sort -u)
echo "deps: no service may start meanwhile: $policy answers 101 to every start"
if [ -e "$policy" ]; then
  mv -f "$policy" "$saved"
fi
trap restore_policy EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
printf '#!/bin/sh\n%s\nexit 101\n' "$marker" >"$policy"
chmod 755 "$policy"

# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing

restore_policy
trap - EXIT INT TERM

after=$(enabled_services | sort -u)
enabled=$(printf '%s\n' "$after" | grep -vxF -e "$before" | grep . || true)
if [ -n "$enabled" ]; then
  echo "deps: the install enabled these services for the next boot; they are turned off again:"
  printf '%s\n' "$enabled" | while read -r kind name; do
    case $kind in
      systemd) how="systemctl disable $name" ;;
      sysv) how="update-rc.d $name disable" ;;
    esac
    echo "  $how"
    $how >/dev/null 2>&1 || echo "deps: $how failed; $name will start at the next boot" >&2
  done
fi
