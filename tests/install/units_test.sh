#!/bin/sh
# The installed systemd units, the system's and the user units, pass
# systemd-analyze verify with no message, and carry the settings that make
# a run an orderly, catching-up daily job.
# The drop-ins that oberlag(8) shows apply to them without a message.
# Usage: units_test.sh BUILD_DIR SCRATCH_DIR SOURCE_DIR
set -u
. "$(dirname "$0")/lib.sh"
build=$1 scratch=$2 src=$3

command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed (Debian package systemd)"
command -v unshare >/dev/null || skip "unshare is not installed (Debian package util-linux)"
[ "$(id -u)" -eq 0 ] || skip "needs root for a private mount namespace"

rm -rf "$scratch"
mkdir -p "$scratch" || exit 1
root="$scratch/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >"$scratch/install.log" 2>&1 ||
  { cat "$scratch/install.log" >&2; fail "cmake --install failed"; finish; }
units="$root/lib/systemd/system"

# verify checks that ExecStart names an executable, so the installed
# /usr/sbin, and the installed /usr/bin over this machine's, are put in
# place inside a private mount namespace only; the
# units' Documentation= pages are looked up in the installed manual.
# verify_units NAME UNIT_DIR: the system units of UNIT_DIR, drop-ins
# included, pass with no message; the log is $scratch/verify-NAME.log.
verify_units() {
  unshare --mount sh -c '
    mount --make-rprivate / && mount --bind "$1/usr/sbin" /usr/sbin &&
      mount -t overlay overlay -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin || exit 77
    SYSTEMD_UNIT_PATH="$2:" MANPATH="$1/usr/share/man" \
      systemd-analyze verify "$2/oberlag.service" "$2/oberlag.timer" \
        "$2/oberlag-metrics.service" "$2/oberlag-metrics.timer"
  ' sh "$root" "$2" >"$scratch/verify-$1.log" 2>&1
  rc=$?
  [ "$rc" -eq 77 ] && skip "cannot bind-mount in a private mount namespace here"
  [ "$rc" -eq 0 ] || fail "systemd-analyze verify ($1) exited with status $rc"
  # verify only warns, with status 0, about unknown keys and bad values.
  [ -s "$scratch/verify-$1.log" ] && fail "systemd-analyze verify ($1): $(cat "$scratch/verify-$1.log")"
}
verify_units shipped "$units"

# The user units, as a user's service manager reads them: its runtime
# directory and home are scratch directories.
user_units="$root/usr/lib/systemd/user"
for unit in oberlag.service oberlag.timer; do
  expect_file "$user_units/$unit" 644
done
mkdir -p "$scratch/user-runtime" "$scratch/user-home" && chmod 700 "$scratch/user-runtime" || exit 1
unshare --mount sh -c '
  mount --make-rprivate / && mount --bind "$1/usr/sbin" /usr/sbin &&
    mount -t overlay overlay -o "lowerdir=$1/usr/bin:/usr/bin" /usr/bin || exit 77
  HOME="$3" XDG_RUNTIME_DIR="$4" SYSTEMD_UNIT_PATH="$2:" MANPATH="$1/usr/share/man" \
    systemd-analyze --user verify "$2/oberlag.service" "$2/oberlag.timer"
' sh "$root" "$user_units" "$scratch/user-home" "$scratch/user-runtime" >"$scratch/verify-user.log" 2>&1
rc=$?
[ "$rc" -eq 77 ] && skip "cannot bind-mount in a private mount namespace here"
[ "$rc" -eq 0 ] || fail "systemd-analyze --user verify exited with status $rc"
[ -s "$scratch/verify-user.log" ] && fail "systemd-analyze --user verify: $(cat "$scratch/verify-user.log")"
user_service="$user_units/oberlag.service"
user_timer="$user_units/oberlag.timer"
# The user's table, spool and records, where oberlag-status --user looks,
# made before the start, since oberlag does not make its spool.  Named in
# full: a user's manager resolves %S and StateDirectory= to ~/.config on
# systemd 252, to ~/.local/state from 254 on.
for line in "Type=oneshot" \
            "ExecStart=/usr/sbin/oberlag -d -q -e -g 60 -t %E/oberlagtab -S %h/.local/state/oberlag/spool -r %h/.local/state/oberlag/records" \
            "ExecStartPre=/bin/mkdir -p -m 0755 %h/.local/state/oberlag/spool %h/.local/state/oberlag/records" \
            "KillSignal=SIGUSR1" "KillMode=mixed" "IgnoreSIGPIPE=no"; do
  expect_line "$user_service" "$line"
done
grep -v '^#' "$user_service" | grep -q -e '%S' -e '^StateDirectory=' &&
  fail "the user's oberlag.service names %S or StateDirectory=, which differ between systemd versions"
for line in "OnCalendar=daily" "Persistent=true" "WantedBy=timers.target"; do
  expect_line "$user_timer" "$line"
done
grep -q '^\[Install\]' "$user_service" && fail "the user's oberlag.service has an [Install] section"
# A user's manager starts at login: a boot-relative start would have
# passed long before.
grep -q '^OnBootSec=' "$user_timer" && fail "the user's oberlag.timer counts from boot"
startup=$(sed -n 's/^OnStartupSec=//p' "$user_timer")
case "$startup" in
  [1-9]min | 1[0-5]min) ;;
  *) fail "the user's OnStartupSec is '$startup', not a few minutes" ;;
esac
for unit in "$user_service" "$user_timer"; do
  expect_line "$unit" "Documentation=man:oberlag(8) man:oberlagtab(5) man:oberlag-status(8)"
done

# The settings themselves.
service="$units/oberlag.service"
timer="$units/oberlag.timer"
for line in "Type=oneshot" "ExecStart=/usr/sbin/oberlag -d -q -e -g 60 -r /var/lib/oberlag" "KillSignal=SIGUSR1" \
            "KillMode=mixed" "After=network-online.target" "Wants=network-online.target" \
            "IgnoreSIGPIPE=no"; do
  expect_line "$service" "$line"
done
# A stop's grace ends the jobs still running (SIGTERM, SIGKILL 10 s
# later) and oberlag exits well before the service manager's own kill,
# which would leave nothing recorded: TimeoutStopSec is set, and above
# the grace plus those 10 s and a margin.
for unit in "$service" "$user_service"; do
  grace=$(sed -n 's/^ExecStart=.* -g \([0-9]*\) .*/\1/p' "$unit")
  stop=$(sed -n 's/^TimeoutStopSec=\([0-9]*\)s$/\1/p' "$unit")
  [ -n "$grace" ] || fail "$unit: oberlag runs without a stop grace (-g)"
  [ -n "$stop" ] || fail "$unit: no TimeoutStopSec= of its own, in seconds"
  if [ -n "$grace" ] && [ -n "$stop" ] && [ $((grace + 10 + 15)) -gt "$stop" ]; then
    fail "$unit: a grace of $grace s and 10 s do not end well before TimeoutStopSec=${stop}s"
  fi
done
for line in "OnCalendar=daily" "Persistent=true" "WantedBy=timers.target"; do
  expect_line "$timer" "$line"
done
for unit in "$service" "$timer"; do
  expect_line "$unit" "Documentation=man:oberlag(8) man:oberlagtab(5) man:oberlag-status(8)"
done
# A fleet's runs are spread at random, and coalesced with other timers,
# by a modest span: more than nothing, at most an hour.
for key in RandomizedDelaySec AccuracySec; do
  value=$(sed -n "s/^$key=//p" "$timer")
  us=$(systemd-analyze timespan "$value" 2>/dev/null | sed -n '2s/.*: *//p')
  case "$us" in
    '' | *[!0-9]*) fail "$key is '$value', not a time span" ;;
    *) [ "$us" -gt 0 ] && [ "$us" -le 3600000000 ] || fail "$key is '$value', not up to an hour" ;;
  esac
done
# Housekeeping runs below interactive work, but not in the idle class, in
# which a job's disk requests can wait for ever.
nice=$(sed -n 's/^Nice=//p' "$service")
case "$nice" in
  [1-9] | 1[0-9]) ;;
  *) fail "Nice is '$nice', not a lowered priority" ;;
esac
expect_line "$service" "IOSchedulingClass=best-effort"
io_priority=$(sed -n 's/^IOSchedulingPriority=//p' "$service")
case "$io_priority" in
  [5-7]) ;;
  *) fail "IOSchedulingPriority is '$io_priority', not below the default of 4" ;;
esac
boot=$(sed -n 's/^OnBootSec=//p' "$timer")
case "$boot" in
  [1-9]min|1[0-5]min) ;;
  *) fail "OnBootSec is '$boot', not a few minutes" ;;
esac
# A hung run must end before the timer's next daily activation, or that
# activation does nothing; systemd's own default for a oneshot unit is no
# time-out at all.
start_timeout=$(sed -n 's/^TimeoutStartSec=//p' "$service")
case "$start_timeout" in
  [1-9]h|1[0-9]h|2[0-3]h) ;;
  *) fail "TimeoutStartSec is '$start_timeout', not a time-out below a day" ;;
esac
# A oneshot unit started by its timer needs no [Install] section, and must
# not have one that would start the jobs at every boot on its own.
grep -q '^\[Install\]' "$service" && fail "oberlag.service has an [Install] section"

# The metrics: written every few minutes and after each run, by a user
# of no privilege, only where node_exporter reads them.  Not through
# OnSuccess= and OnFailure= naming the same unit, which makes systemd 252
# log at every start of it; and not as a DynamicUser=, whose preserved
# runtime directory is under /run/private, where node_exporter may not look.
metrics="$units/oberlag-metrics.service"
expect_line "$service" "ExecStopPost=-/bin/systemctl start oberlag-metrics.service"
grep -q -e '^OnSuccess=' -e '^OnFailure=' "$service" && fail "oberlag.service has OnSuccess= or OnFailure="
grep -q '^DynamicUser=' "$metrics" && fail "oberlag-metrics.service has DynamicUser="
expect_line "$src/dist/oberlag.sysusers" 'u _oberlag-metrics - "oberlag metrics for node_exporter" / /usr/sbin/nologin'
for line in "Type=oneshot" "User=_oberlag-metrics" "RuntimeDirectory=oberlag-metrics" "RuntimeDirectoryMode=0755" \
            "ConditionPathIsDirectory=/var/lib/prometheus/node-exporter" \
            "ExecStart=/usr/bin/oberlag-status -r /var/lib/oberlag --prometheus=/run/oberlag-metrics/oberlag.prom"; do
  expect_line "$metrics" "$line"
done
for line in "OnUnitActiveSec=5min" "WantedBy=timers.target"; do
  expect_line "$units/oberlag-metrics.timer" "$line"
done
grep -q '^\[Install\]' "$metrics" && fail "oberlag-metrics.service has an [Install] section"

# The drop-ins of oberlag(8)'s EXAMPLES: each literal display that begins
# with a section, such as [Timer], is the drop-in of the unit that the
# "systemctl edit UNIT" before it names.
edited="$scratch/edited"
mkdir -p "$edited" || exit 1
cp "$units"/oberlag* "$edited" || exit 1
awk -v dir="$edited" '
  /^\.Sh / { examples = $0 == ".Sh EXAMPLES" }
  !examples { next }
  /^\.Dl # systemctl edit / { unit = $5 }
  /^\.Bd -literal/ { literal = 1; first = 1; next }
  /^\.Ed/ { if (file != "") close(file); literal = 0; file = ""; next }
  literal && first { first = 0; if ($0 ~ /^\[/ && unit != "") { n++; file = dir "/" unit ".d/" n ".conf"
                     system("mkdir -p \"" dir "/" unit ".d\"") } }
  literal && file != "" { print > file }
' "$src/man/oberlag.8"
for unit in oberlag.timer oberlag.service; do
  [ -n "$(ls "$edited/$unit.d" 2>/dev/null)" ] || fail "oberlag(8) shows no drop-in for $unit"
done
verify_units edited "$edited"
# The service's drop-in gives the jobs the priority of a login shell.
cat "$edited"/oberlag.service.d/*.conf 2>/dev/null >"$scratch/service-dropins"
for line in "Nice=0" "IOSchedulingClass=best-effort" "IOSchedulingPriority=4"; do
  expect_line "$scratch/service-dropins" "$line"
done
finish
