#!/bin/bash
# The checks that booted_test.sh runs inside the booted Debian 12 system,
# as root, through the real programs: apt installs the package, systemd
# runs its units, exim delivers the mail, node_exporter serves the
# metrics, NRPE runs the check as its nagios user, a lingering user's
# manager runs the user units; then the package is removed and purged.
# Usage: booted_inside.sh DEB
set -u
deb=$1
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

say "apt-get install"
if ! apt-get install -y -q --no-install-recommends "$deb" >/tmp/install.log 2>&1; then
  cat /tmp/install.log >&2
  fail "apt-get install failed"
  exit 1
fi
systemctl is-active --quiet oberlag.timer || fail "oberlag.timer is not active after the install"
systemctl is-active --quiet oberlag-metrics.timer || fail "oberlag-metrics.timer is not active"
systemctl is-enabled --quiet oberlag.timer || fail "oberlag.timer is not enabled"

say "timers"
timers=$(systemctl list-timers --all --no-pager --no-legend)
grep -q ' oberlag\.timer ' <<<"$timers" || fail "list-timers has no oberlag.timer: $timers"
grep -q ' oberlag-metrics\.timer ' <<<"$timers" || fail "list-timers has no oberlag-metrics.timer: $timers"
[ "$(prop oberlag.timer RandomizedDelayUSec)" = 15min ] ||
  fail "oberlag.timer's randomized delay is $(prop oberlag.timer RandomizedDelayUSec)"
[ "$(prop oberlag.timer Persistent)" = yes ] || fail "oberlag.timer is not persistent"

say "a run of oberlag.service"
useradd -m ops || fail "useradd ops"
cat >/etc/oberlagtab <<'EOF'
SHELL=/bin/sh
PATH=/usr/bin:/bin
MAILTO=ops
1 0 killed kill -KILL $$
1 0 printing echo printed by the job
1 0 quiet true
EOF
systemctl start oberlag.service
[ "$(prop oberlag.service Result)" = success ] || fail "oberlag.service's result is $(prop oberlag.service Result)"
[ "$(prop oberlag.service ExecMainStatus)" = 0 ] ||
  fail "oberlag exited with status $(prop oberlag.service ExecMainStatus)"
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
as_alice mkdir -p /home/alice/.config
printf '1 0 hello echo hello from alice\n1 0 nothing true\n' | as_alice tee /home/alice/.config/oberlagtab >/dev/null
as_alice systemctl --user start oberlag.service || fail "alice's oberlag.service failed"
[ "$(as_alice systemctl --user show -P Result oberlag.service)" = success ] || fail "alice's run did not succeed"
user_status=$(as_alice oberlag-status --user 2>&1)
rc=$?
[ "$rc" = 0 ] || fail "oberlag-status --user exited with $rc: $user_status"
for job in hello nothing; do
  grep -q "^$job " <<<"$user_status" || fail "oberlag-status --user does not list $job: $user_status"
  [ "$(stat -c %U /home/alice/.local/state/oberlag/spool/$job 2>/dev/null)" = alice ] ||
    fail "no stamp of alice's $job in ~/.local/state/oberlag/spool: $(find /home/alice -path '*oberlag*')"
done
wait_for 30 grep -q 'hello from alice' /var/mail/alice || fail "alice's job's output is not in /var/mail/alice"

say "apt-get remove"
apt-get remove -y -q oberlag >/tmp/remove.log 2>&1 || { cat /tmp/remove.log >&2; fail "apt-get remove failed"; }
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

echo "inside: $failures check(s) failed, $(($(date +%s) - boot_start)) s"
[ "$failures" -eq 0 ]
