#!/bin/bash
# The checks that booted_test.sh runs inside the booted Debian 12 system,
# as root, through the real programs: apt upgrades the package of the
# version before, with a table of the administrator's and without, and
# installs the package; systemd runs its units, marks a run with a failed
# job failed and starts an OnFailure= unit for it; exim delivers the mail,
# node_exporter serves the metrics, NRPE runs the check as its nagios
# user, a lingering user's manager runs the user units (after those of
# the version before); bash-completion finds the completion; then the
# package is removed during a run and purged, and autopkgtest runs the
# package's tests.
# Usage: booted_inside.sh DEB [PREVIOUS_DEB]
set -u
deb=$1 previous=${2:-}
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
say() { echo "-- $*"; }
# wait_for SECONDS COMMAND...: until COMMAND succeeds, or false.
wait_for() {
  local limit=$(($1 * 10)) n=0
  shift
  until "$@"; do
    n=$((n + 1))
    [ "$n" -ge "$limit" ] && return 1
    sleep 0.1
  done
}
# The body of node_exporter's answer, scraped over HTTP on the loopback.
scrape() {
  exec 3<>/dev/tcp/127.0.0.1/9100 || return 1
  printf 'GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3
  timeout 10 cat <&3 | tr -d '\r' | sed '1,/^$/d'
  exec 3<&-
}
prop() { systemctl show -P "$2" "$1"; }
export DEBIAN_FRONTEND=noninteractive
textfile=/var/lib/prometheus/node-exporter
boot_start=$(date +%s)

# apt_install DEB LOG: apt-get installs it as an unattended upgrade would:
# nothing on standard input to answer a question with, and no option
# that answers one.
apt_install() {
  apt-get install -y -q --no-install-recommends "$1" </dev/null >"$2" 2>&1
}

if [ -n "$previous" ]; then
  version=$(dpkg-deb -f "$previous" Version)
  say "an upgrade from $version, with a table of the administrator's"
  apt_install "$previous" /tmp/previous.log || fail "apt-get install of $version failed: $(cat /tmp/previous.log)"
  printf '# mine\n1 0 mine true\n' >>/etc/oberlagtab
  cp /etc/oberlagtab /tmp/admins-table
  apt_install "$deb" /tmp/upgrade.log || fail "the upgrade from $version failed: $(cat /tmp/upgrade.log)"
  grep -i "conffile\|configuration file" /tmp/upgrade.log && fail "the upgrade spoke of a configuration file"
  cmp -s /etc/oberlagtab /tmp/admins-table || fail "the upgrade did not keep the administrator's table: $(cat /etc/oberlagtab)"
  [ "$(stat -c %a /etc/oberlagtab)" = 644 ] || fail "the kept table has mode $(stat -c %a /etc/oberlagtab)"
  # dpkg forgot the table, which it would otherwise keep as an obsolete
  # conffile.
  dpkg-query -W -f='${Conffiles}\n' oberlag | grep oberlagtab &&
    fail "dpkg still holds /etc/oberlagtab as a conffile of the package"
  apt-get purge -y -q oberlag >/tmp/purge.log 2>&1 || fail "apt-get purge failed: $(cat /tmp/purge.log)"
  [ -e /etc/oberlagtab ] && fail "the purge left /etc/oberlagtab"

  say "an upgrade from $version, with its examples as it shipped them"
  apt_install "$previous" /tmp/previous.log || fail "apt-get install of $version failed: $(cat /tmp/previous.log)"
  apt_install "$deb" /tmp/upgrade.log || fail "the upgrade from $version failed: $(cat /tmp/upgrade.log)"
  cmp -s /etc/oberlagtab /usr/share/oberlag/oberlagtab ||
    fail "the upgrade kept the old examples, which mail root every day: $(cat /etc/oberlagtab)"
  apt-get purge -y -q oberlag >/tmp/purge.log 2>&1 || fail "apt-get purge failed: $(cat /tmp/purge.log)"
fi

say "apt-get install"
if ! apt_install "$deb" /tmp/install.log; then
  cat /tmp/install.log >&2
  fail "apt-get install failed"
  exit 1
fi
systemctl is-active --quiet oberlag.timer || fail "oberlag.timer is not active after the install"
systemctl is-active --quiet oberlag-metrics.timer || fail "oberlag-metrics.timer is not active"
systemctl is-enabled --quiet oberlag.timer || fail "oberlag.timer is not enabled"
# Nothing runs until the administrator asks: the table is the shipped
# one, which has no job.
cmp -s /etc/oberlagtab /usr/share/oberlag/oberlagtab || fail "/etc/oberlagtab is not the shipped table"
[ -z "$(oberlag-status --list)" ] || fail "the installed table has jobs: $(oberlag-status --list)"
oberlag -T || fail "oberlag -T finds faults in the installed table"

say "timers"
timers=$(systemctl list-timers --all --no-pager --no-legend)
grep -q ' oberlag\.timer ' <<<"$timers" || fail "list-timers has no oberlag.timer: $timers"
grep -q ' oberlag-metrics\.timer ' <<<"$timers" || fail "list-timers has no oberlag-metrics.timer: $timers"
[ "$(prop oberlag.timer RandomizedDelayUSec)" = 15min ] ||
  fail "oberlag.timer's randomized delay is $(prop oberlag.timer RandomizedDelayUSec)"
[ "$(prop oberlag.timer Persistent)" = yes ] || fail "oberlag.timer is not persistent"

say "a run of oberlag.service in which a job fails"
# An administrator's OnFailure= unit, in a drop-in.
mkdir -p /etc/systemd/system/oberlag.service.d
printf '[Unit]\nOnFailure=oberlag-failure-notice.service\n' >/etc/systemd/system/oberlag.service.d/on-failure.conf
printf '[Service]\nType=oneshot\nExecStart=/bin/sh -c "echo failed >>/run/oberlag-failure-notice"\n' \
  >/etc/systemd/system/oberlag-failure-notice.service
systemctl daemon-reload
useradd -m ops || fail "useradd ops"
cat >/etc/oberlagtab <<'EOF'
SHELL=/bin/sh
PATH=/usr/bin:/bin
MAILTO=ops
1 0 killed kill -KILL $$
1 0 printing echo printed by the job
1 0 quiet true
EOF
run_since=$(date '+%Y-%m-%d %H:%M:%S')
systemctl start oberlag.service 2>/dev/null && fail "systemctl start oberlag.service succeeded, with a job killed"
[ "$(prop oberlag.service Result)" = exit-code ] || fail "oberlag.service's result is $(prop oberlag.service Result)"
[ "$(prop oberlag.service ExecMainStatus)" = 2 ] ||
  fail "oberlag exited with status $(prop oberlag.service ExecMainStatus), not 2"
failed_units() { systemctl --failed --plain --no-legend --no-pager | awk '{ print $1 }'; }
failed_units | grep -qx oberlag.service || fail "systemctl --failed does not list oberlag.service: $(failed_units)"
wait_for 30 test -s /run/oberlag-failure-notice || fail "the OnFailure= unit did not run"
journalctl --sync
warnings=$(journalctl -p warning -u oberlag.service --since "$run_since" -o cat)
grep -qF "oberlag.service: Failed with result 'exit-code'." <<<"$warnings" ||
  fail "systemd logged no failure at warning: $warnings"
today=$(date +%Y%m%d)
for job in killed printing quiet; do
  [ "$(cat /var/spool/oberlag/$job 2>/dev/null)" = "$today" ] || fail "the stamp of $job is not $today"
  [ -f /var/lib/oberlag/$job ] || fail "no run record of $job"
  [ "$(stat -c %a /var/lib/oberlag/$job 2>/dev/null)" = 644 ] || fail "the record of $job is not 0644"
done

say "the journal"
# Each of the run's messages once, through the system log with facility
# cron (9); nothing as the service's standard error.
journalctl --sync
journal=$(journalctl -b _SYSTEMD_UNIT=oberlag.service -o cat)
from_stderr=$(journalctl -b _SYSTEMD_UNIT=oberlag.service _TRANSPORT=stdout -o cat)
[ -z "$from_stderr" ] || fail "oberlag's standard error is in the journal: $from_stderr"
twice=$(sort <<<"$journal" | uniq -d)
[ -z "$twice" ] || fail "messages in the journal more than once: $twice"
all=$(grep -c . <<<"$journal")
cron=$(journalctl -b _SYSTEMD_UNIT=oberlag.service SYSLOG_FACILITY=9 -o cat | grep -c .)
[ "$all" = "$cron" ] || fail "$all messages of the run in the journal, $cron of them with facility cron"
for text in "Job \`killed' terminated due to signal 9" "Job \`printing' started" \
  "Job \`quiet' terminated" "Normal exit (3 jobs run)"; do
  grep -qxF "$text" <<<"$journal" || fail "the journal lacks: $text"
done

say "the mail"
wait_for 30 grep -q 'printed by the job' /var/mail/ops ||
  fail "the job's output is not in /var/mail/ops: $(cat /var/mail/ops 2>&1; tail -5 /var/log/exim4/mainlog 2>&1)"
grep -q '^Received: from ops by' /var/mail/ops || grep -q '^Received: from root by' /var/mail/ops ||
  fail "the mail in /var/mail/ops did not come through exim: $(head -5 /var/mail/ops 2>&1)"
grep -q 'killed\|quiet' /var/mail/ops && fail "a job without output was mailed: $(cat /var/mail/ops)"

say "the metrics"
# Started once the run is over, with the result of its own.
ended=$(prop oberlag.service ExecMainExitTimestampMonotonic)
metrics_after_run() {
  local start
  start=$(prop oberlag-metrics.service ExecMainStartTimestampMonotonic)
  [ "$start" -ge "$ended" ] && [ "$(prop oberlag-metrics.service ActiveState)" = inactive ]
}
wait_for 30 metrics_after_run || fail "oberlag-metrics.service did not run after the run"
[ "$(prop oberlag-metrics.service Result)" = success ] ||
  fail "oberlag-metrics.service's result is $(prop oberlag-metrics.service Result): $(journalctl -b -u oberlag-metrics.service -o cat | tail -5)"
metrics=$(scrape)
grep -qx 'node_textfile_scrape_error 0' <<<"$metrics" ||
  fail "node_exporter could not read the metrics: $(grep textfile <<<"$metrics"; journalctl -b -u prometheus-node-exporter -o cat | tail -3)"
for line in 'oberlag_job_last_run_failed{oberlag_job="killed"} 1' 'oberlag_job_last_run_failed{oberlag_job="printing"} 0' \
  'oberlag_job_last_exit_status{oberlag_job="killed"} 137' 'oberlag_table_warnings 0'; do
  grep -qxF "$line" <<<"$metrics" || fail "node_exporter does not serve: $line: $(grep '^oberlag_' <<<"$metrics" | head -30)"
done
grep -q '^oberlag_job_' <<<"$metrics" || fail "no oberlag_ family: $(head -5 <<<"$metrics")"
# A start by the timer as well as one after the run: systemd says nothing
# about where the exit status would come from.
systemctl start oberlag-metrics.service
journalctl --sync
noise=$(journalctl -b -o cat | grep -c 'multiple trigger source candidates')
[ "$noise" = 0 ] || fail "$noise lines of trigger noise: $(journalctl -b -o cat | grep -m 1 'multiple trigger')"
score=$(systemd-analyze security --no-pager oberlag-metrics.service 2>/dev/null |
  sed -n 's/^→ Overall exposure level for oberlag-metrics.service: \([0-9.]*\) .*/\1/p')
echo "systemd-analyze security oberlag-metrics.service: $score"
awk -v s="$score" 'BEGIN { exit !(s != "" && s + 0 <= 2.5) }' ||
  fail "oberlag-metrics.service's exposure is '$score', above 2.5"
# An unprivileged reader has the due dates from the records, and nothing
# to warn about.
out=$(runuser -u nobody -- oberlag-status 2>/tmp/status.err)
[ -s /tmp/status.err ] && fail "oberlag-status as nobody warns: $(cat /tmp/status.err)"
grep -q '^killed ' <<<"$out" || fail "oberlag-status as nobody does not list killed: $out"

say "check_nrpe"
# The package's own example, as an administrator installs it.
cp /usr/share/doc/oberlag/examples/nrpe.cfg /etc/nagios/nrpe.d/oberlag.cfg
systemctl restart nagios-nrpe-server
wait_for 10 bash -c '</dev/tcp/127.0.0.1/5666' 2>/dev/null || fail "NRPE does not listen"
nrpe_user=$(ps -o user= -C nrpe | head -n 1)
[ "$nrpe_user" = nagios ] || fail "NRPE runs as '$nrpe_user', not nagios"
line=$(/usr/lib/nagios/plugins/check_nrpe -H 127.0.0.1 -c check_oberlag)
rc=$?
echo "check_nrpe: $rc $line"
[ "$rc" = 2 ] || fail "check_nrpe exited with $rc, not 2 (CRITICAL): $line"
case $line in
  "OBERLAG CRITICAL - 1 of 3 jobs: killed signal 9 |"*) ;;
  *) fail "check_nrpe said: $line" ;;
esac

rm /etc/nagios/nrpe.d/oberlag.cfg

say "a run without failure"
echo '1 0 fine true' >>/etc/oberlagtab
systemctl start oberlag.service || fail "systemctl start oberlag.service failed"
[ "$(prop oberlag.service Result)" = success ] || fail "oberlag.service's result is $(prop oberlag.service Result)"
[ "$(prop oberlag.service ExecMainStatus)" = 0 ] ||
  fail "oberlag exited with status $(prop oberlag.service ExecMainStatus)"
failed_units | grep -qx oberlag.service && fail "systemctl --failed still lists oberlag.service"
[ "$(grep -c . /run/oberlag-failure-notice)" = 1 ] || fail "the OnFailure= unit ran for a run without failure"
journalctl --sync
journalctl -b _SYSTEMD_UNIT=oberlag.service -o cat | grep -qxF "Normal exit (1 job run)" ||
  fail "the journal lacks the run of the job fine"
# The administrator's units are this test's, not the package's.
rm -r /etc/systemd/system/oberlag.service.d /etc/systemd/system/oberlag-failure-notice.service \
  /run/oberlag-failure-notice
systemctl daemon-reload

say "bash completion"
# bash-completion's loader finds the completion of each program by its
# name, and offers the jobs of /etc/oberlagtab.
completion=$(bash -c '. /usr/share/bash-completion/bash_completion; _completion_loader oberlag-status
  _completion_loader oberlag; complete -p oberlag-status oberlag' 2>&1)
grep -qx "complete -F _oberlag_status oberlag-status" <<<"$completion" || fail "no completion of oberlag-status: $completion"
grep -qx "complete -F _oberlag oberlag" <<<"$completion" || fail "no completion of oberlag: $completion"
offered=$(bash -c '. /usr/share/bash-completion/bash_completion; _completion_loader oberlag
  COMP_WORDS=(oberlag -f ""); COMP_CWORD=2; _oberlag; printf "%s\n" "${COMPREPLY[@]}"' | sort | tr '\n' ' ')
[ "$offered" = "fine killed printing quiet " ] || fail "oberlag -f offers: $offered"
# -h gives the code that check_nrpe has just seen for a failed job.
help=$(oberlag-status -h | tr -s ' \n' '  ')
grep -qF -- "--check Print one summary line, a monitoring plugin's; exit $rc (CRITICAL) when a job failed" <<<"$help" ||
  fail "oberlag-status -h does not say that --check exits $rc for a failed job: $(oberlag-status -h | grep -A2 -- --check)"

say "the user units"
useradd -m alice || fail "useradd alice"
uid=$(id -u alice)
as_alice() { runuser -u alice -- env XDG_RUNTIME_DIR=/run/user/$uid "$@"; }
loginctl enable-linger alice || fail "loginctl enable-linger alice"
wait_for 30 systemctl is-active --quiet "user@$uid.service" || fail "alice's manager did not start"
as_alice mkdir -p /home/alice/.config/systemd/user
printf '1 0 hello echo hello from alice\n1 0 nothing true\n3 0 every3 echo every three days\n' |
  as_alice tee /home/alice/.config/oberlagtab >/dev/null
# First the user unit of version 2.3, whose state systemd 252 puts in
# ~/.config/oberlag: a unit of alice's own of that name stands in for it.
as_alice tee /home/alice/.config/systemd/user/oberlag.service >/dev/null <<'UNIT'
[Service]
Type=oneshot
StateDirectory=oberlag/spool oberlag/records
ExecStart=/usr/sbin/oberlag -d -q -t %E/oberlagtab -S %S/oberlag/spool -r %S/oberlag/records
UNIT
as_alice systemctl --user daemon-reload
as_alice systemctl --user start oberlag.service || fail "alice's oberlag.service of 2.3 failed"
[ -f /home/alice/.config/oberlag/spool/every3 ] ||
  fail "the unit of 2.3 kept no stamp in ~/.config/oberlag: $(find /home/alice -path '*oberlag*')"
wait_for 30 grep -q 'every three days' /var/mail/alice || fail "alice's job's output is not in /var/mail/alice"
# Then the package's unit, which moves that state over and so runs none
# of the jobs again today.
rm /home/alice/.config/systemd/user/oberlag.service
as_alice systemctl --user daemon-reload
since=$(date '+%Y-%m-%d %H:%M:%S')
as_alice systemctl --user start oberlag.service || fail "alice's oberlag.service failed"
[ "$(as_alice systemctl --user show -P Result oberlag.service)" = success ] || fail "alice's run did not succeed"
[ -e /home/alice/.config/oberlag ] && fail "~/.config/oberlag is still there: $(find /home/alice/.config/oberlag)"
journalctl --sync
journalctl _UID="$uid" SYSLOG_IDENTIFIER=oberlag --since "$since" -o cat | grep -qxF "Normal exit (0 jobs run)" ||
  fail "the run after the move ran jobs: $(journalctl _UID="$uid" SYSLOG_IDENTIFIER=oberlag --since "$since" -o cat)"
[ "$(grep -c 'every three days' /var/mail/alice)" = 1 ] || fail "every3 ran again after the move"
user_status=$(as_alice oberlag-status --user 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "oberlag-status --user exited with $rc: $user_status"
# By name, with the PATH of a login shell, which lacks /usr/sbin.
login_status=$(runuser -l alice -c 'oberlag-status --user' 2>&1)
rc=$?
[ "$rc" = 0 ] && grep -q "^every3 " <<<"$login_status" ||
  fail "oberlag-status --user in alice's login shell: status $rc: $login_status"
for job in hello nothing every3; do
  grep -q "^$job " <<<"$user_status" || fail "oberlag-status --user does not list $job: $user_status"
  [ "$(stat -c %U /home/alice/.local/state/oberlag/spool/$job 2>/dev/null)" = alice ] ||
    fail "no stamp of alice's $job in ~/.local/state/oberlag/spool: $(find /home/alice -path '*oberlag*')"
done
wait_for 30 grep -q 'hello from alice' /var/mail/alice || fail "alice's job's output is not in /var/mail/alice"

say "systemctl stop during a long job"
# The stop's grace (a drop-in makes it 2 s, the unit's is 60 s) ends the
# job still running: SIGTERM to its group, recorded as stopped, its
# output kept, its timestamp left for the next run; oberlag is gone
# well before TimeoutStopSec.
printf '1 0 long echo begun; sleep 300\n' >/etc/oberlagtab
mkdir -p /run/systemd/system/oberlag.service.d
printf '[Service]\nExecStart=\nExecStart=/usr/sbin/oberlag -d -q -e -g 2 -r /var/lib/oberlag\n' \
  >/run/systemd/system/oberlag.service.d/grace.conf
systemctl daemon-reload
systemctl start --no-block oberlag.service || fail "systemctl start --no-block oberlag.service failed"
wait_for 30 grep -q '^state=started' /var/lib/oberlag/long 2>/dev/null ||
  fail "long did not start: $(systemctl status oberlag.service --no-pager)"
t=$(date +%s)
systemctl stop oberlag.service || fail "systemctl stop oberlag.service failed"
took=$(($(date +%s) - t))
echo "systemctl stop with a grace of 2 s: $took s"
[ "$took" -lt 20 ] || fail "the stop took $took s"
pgrep -x oberlag >/dev/null && fail "an oberlag process is left: $(pgrep -a -x oberlag)"
pgrep -f 'sleep 300' >/dev/null && fail "the job's sleep is left: $(pgrep -a -f 'sleep 300')"
grep -q '^last_result=stopped' /var/lib/oberlag/long ||
  fail "long's record does not say stopped: $(head -c 400 /var/lib/oberlag/long)"
[ -s /var/spool/oberlag/long ] && fail "long was stamped: $(cat /var/spool/oberlag/long)"
[ "$(oberlag-status --output long)" = begun ] || fail "long's output: $(oberlag-status --output long 2>&1)"
journalctl --sync
journalctl -b _SYSTEMD_UNIT=oberlag.service -o cat |
  grep -qF "Job \`long' still running at the end of the stop's grace of 2s - terminating" ||
  fail "no message named long: $(journalctl -b _SYSTEMD_UNIT=oberlag.service -o cat | tail -5)"
rm -r /run/systemd/system/oberlag.service.d
systemctl daemon-reload
systemctl reset-failed oberlag.service 2>/dev/null

say "apt-get remove during a run"
# A run that waits ten minutes for a job's delay; started without
# waiting for its end, which a oneshot unit's start otherwise does.
printf '1 0 now true\n1 10 later echo too late\n' >/etc/oberlagtab
t=$(date +%s)
systemctl start --no-block oberlag.service || fail "systemctl start --no-block oberlag.service failed"
[ $(($(date +%s) - t)) -lt 10 ] || fail "systemctl start --no-block took $(($(date +%s) - t)) s"
wait_for 30 grep -q '^state=selected' /var/lib/oberlag/later 2>/dev/null ||
  fail "the run did not select later: $(systemctl status oberlag.service --no-pager)"
[ "$(prop oberlag.service ActiveState)" = activating ] || fail "oberlag.service is $(prop oberlag.service ActiveState)"
t=$(date +%s)
apt-get remove -y -q oberlag >/tmp/remove.log 2>&1 || { cat /tmp/remove.log >&2; fail "apt-get remove failed"; }
took=$(($(date +%s) - t))
echo "apt-get remove during the run: $took s"
[ "$took" -lt 60 ] || fail "the remove took $took s"
pgrep -x oberlag >/dev/null && fail "an oberlag process is left: $(pgrep -a -x oberlag)"
failed_units | grep -q oberlag && fail "systemctl --failed lists: $(failed_units)"
grep -q '^state=stopped' /var/lib/oberlag/later || fail "later's record does not say stopped: $(head -c 300 /var/lib/oberlag/later)"
journalctl --sync
journalctl -b _SYSTEMD_UNIT=oberlag.service -o cat | grep -qF "Job \`later' started" && fail "later started"
[ -e $textfile/oberlag.prom ] || [ -L $textfile/oberlag.prom ] &&
  fail "after the remove, $textfile/oberlag.prom is still there: $(ls -l $textfile)"
since=$(date '+%Y-%m-%d %H:%M:%S')
sleep 1
metrics=$(scrape)
grep -qx 'node_textfile_scrape_error 0' <<<"$metrics" || fail "after the remove, node_exporter: $(grep textfile <<<"$metrics")"
grep -q '^oberlag_' <<<"$metrics" && fail "after the remove, node_exporter still serves oberlag's metrics"
journalctl --sync
errors=$(journalctl -u prometheus-node-exporter --since "$since" -o cat | grep -i 'level=error\|oberlag')
[ -z "$errors" ] || fail "after the remove, node_exporter logs: $errors"
[ -d /var/lib/oberlag ] && [ -f /var/spool/oberlag/printing ] || fail "the remove took the records or stamps"

say "apt-get purge"
apt-get purge -y -q oberlag >/tmp/purge.log 2>&1 || { cat /tmp/purge.log >&2; fail "apt-get purge failed"; }
# Nothing of the package anywhere, but what belongs to the users (their
# mail, alice's own state) and this test.
left=$(find / /run /tmp -xdev \( -path /proc -o -path /sys -o -path /home -o -path /var/mail -o -path /srv/booted \
  -o -path /var/log/journal \) -prune -o -name '*oberlag*' -print 2>/dev/null | sort -u)
[ -z "$left" ] || fail "after the purge these are left: $(echo $left)"
find $textfile -xtype l | grep -q . && fail "a dangling link in $textfile: $(find $textfile -xtype l)"

say "autopkgtest"
# The package's own tests (debian/tests), run by autopkgtest on this
# system (its null backend), with the package as built.
t=$(date +%s)
autopkgtest --no-built-binaries /srv/booted/src "$deb" -- null >/tmp/autopkgtest.log 2>&1
rc=$?
summary=$(sed -n '/@@@@@@@@* summary$/,$p' /tmp/autopkgtest.log | grep -E '^[^ ]+ +(PASS|FAIL|SKIP|FLAKY|NEUTRAL)')
echo "autopkgtest: status $rc in $(($(date +%s) - t)) s: $summary"
[ "$rc" = 0 ] || fail "autopkgtest exited with status $rc: $(tail -30 /tmp/autopkgtest.log)"
grep -qE '^small-table +PASS$' <<<"$summary" || fail "autopkgtest's summary: $summary"

echo "inside: $failures check(s) failed, $(($(date +%s) - boot_start)) s"
[ "$failures" -eq 0 ]
