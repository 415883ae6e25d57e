#!/bin/sh
# Two machines share one spool over GlusterFS (machines.sh): each job runs
# once per period, and never on both machines at once, also when the
# stamp changes between one instance's first read and its lock, when a
# scheduler is killed while its job runs, and, as far as oberlag(8)
# promises, when a machine's network goes away.
# Usage: netfs_test.sh CASE BUILD_DIR SCRATCH_DIR LOCK_GATE_LIBRARY
#   CASE: together, race, killed or partition.
set -u
case=$1 build=$2 scratch=$3 gate_lib=$4
. "$(dirname "$0")/machines.sh"

need_machines
faketime_lib=$(ls /usr/lib/*/faketime/libfaketime.so.1 2>/dev/null | head -n 1)
[ -n "$faketime_lib" ] || skip "libfaketime is not installed (Debian package faketime)"
if [ "$case" = partition ]; then
  command -v nft >/dev/null || skip "nft is not installed (Debian package nftables)"
fi

# Every run starts on the same day, so that no round spans a midnight.
start_day="2024-01-22 10:00:00"
old_stamp=20240115

# The job: one process that holds $marks/running.lock (a local file, which
# both machines see) while it runs, notes an overlap when it cannot take
# it, and counts its runs; started while $marks/hold exists it waits for
# $marks/release.
write_job() {
  cat >"$scratch/job" <<'EOF'
#!/bin/sh
exec 9>"$1/running.lock"
flock -n 9 || echo "$(hostname)" >>"$1/overlaps"
echo "$(hostname)" >>"$1/runs"
if [ -e "$1/hold" ]; then
  while [ ! -e "$1/release" ]; do sleep 0.05 9>&-; done
fi
EOF
  chmod 755 "$scratch/job"
  echo "1 0 j $scratch/job $scratch/marks" >"$scratch/tab"
}

# Fresh marks for a round: no run yet.
new_marks() {
  rm -rf "$scratch/marks"
  mkdir -p "$scratch/marks" && : >"$scratch/marks/runs"
}
count() { [ -f "$1" ] && wc -l <"$1" | tr -d ' ' || echo 0; }
runs() { count "$scratch/marks/runs"; }
overlaps() { count "$scratch/marks/overlaps"; }

# oberlag_on MACHINE SPOOL OUT [ENV...]: a foreground run of every due
# job, at once; a run gone wrong is killed after 90 s, so that the test
# ends and tears its machines down.
oberlag_on() {
  m=$1 spool=$2 out=$3
  shift 3
  on "$m" timeout -s KILL 90 env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TZ=UTC "LD_PRELOAD=$faketime_lib" \
    "FAKETIME=@$start_day" "$@" "$build/oberlag" -d -n -t "$scratch/tab" -S "$spool" \
    </dev/null >"$out" 2>&1
}

# wait_for CONDITION...: true once the command succeeds, within 30 s.
wait_for() {
  i=0
  while ! "$@"; do
    [ $i -ge 600 ] && return 1
    sleep 0.05
    i=$((i + 1))
  done
}
has_runs() { [ "$(runs)" -ge "$1" ]; }
exists() { [ -e "$1" ]; }
# True when no process holds $marks/running.lock, that is when no copy of
# the job runs.
job_gone() { flock -n "$scratch/marks/running.lock" true; }

set_stamp() { on a sh -c "printf '%s\n' $1 >'$scratch/spool-a/j'"; }
# Removed through a; b's cache of names may still show the file for a
# second, and a run of b's would then only be told that it was removed.
b_sees_no_stamp() { on b test ! -e "$scratch/spool-b/j"; }
no_stamp() {
  on a rm -f "$scratch/spool-a/j"
  wait_for b_sees_no_stamp || fail "b still sees the stamp that a removed"
}

# ---- two instances started together ---------------------------------------
together() {
  machines_up
  write_job
  rounds=12
  round=1
  while [ $round -le $rounds ]; do
    new_marks
    if [ $((round % 2)) -eq 0 ]; then set_stamp $old_stamp; else no_stamp; fi
    oberlag_on a "$scratch/spool-a" "$scratch/a.out" &
    pa=$!
    oberlag_on b "$scratch/spool-b" "$scratch/b.out" &
    pb=$!
    wait $pa || fail "round $round: machine a's run failed: $(cat "$scratch/a.out")"
    wait $pb || fail "round $round: machine b's run failed: $(cat "$scratch/b.out")"
    [ "$(runs)" -eq 1 ] || fail "round $round: the job ran $(runs) times, not once"
    [ "$(overlaps)" -eq 0 ] || fail "round $round: two copies of the job ran at once"
    grep -h oberlag: "$scratch/a.out" "$scratch/b.out" && fail "round $round: an error"
    round=$((round + 1))
  done
  [ "$failures" -eq 0 ] && echo "$rounds rounds of two instances started together: one run each"
}

# ---- the stamp rewritten between b's first read and its lock ----------------
# b's lock request waits at a gate (lock_gate.cc) until a has run the job
# and written its stamp; b's second read must see that date.
race_rounds() {
  label=$1
  for fresh in 0 1 0 1; do
    new_marks
    rm -rf "$scratch/gate" && mkdir "$scratch/gate"
    if [ $fresh -eq 1 ]; then no_stamp; else set_stamp $old_stamp; fi
    oberlag_on b "$scratch/spool-b" "$scratch/b.out" "LD_PRELOAD=$faketime_lib $gate_lib" \
      "OBERLAG_LOCK_GATE=$scratch/gate" &
    pb=$!
    if ! wait_for exists "$scratch/gate/waiting"; then
      fail "$label: b never asked for the lock: $(cat "$scratch/b.out")"
      touch "$scratch/gate/open"
      wait $pb
      continue
    fi
    oberlag_on a "$scratch/spool-a" "$scratch/a.out" ||
      fail "$label: a's run failed: $(cat "$scratch/a.out")"
    [ "$(runs)" -eq 1 ] || fail "$label: a did not run the job: $(cat "$scratch/a.out")"
    touch "$scratch/gate/open"
    wait $pb || fail "$label: b's run failed: $(cat "$scratch/b.out")"
    [ "$(runs)" -eq 1 ] ||
      fail "$label (stamp $([ $fresh -eq 1 ] && echo new || echo old)): b ran the job again under its lock"
  done
}

race() {
  # GlusterFS's own client caches (quick-read, md-cache) keep a file's
  # content and length for a second: with them off, what the kernel keeps
  # is all that could be stale, and that is the program's to drop.
  machines_up "performance.quick-read off" "performance.stat-prefetch off"
  write_job
  race_rounds "client caches off"
  machines_down
  # With the invalidation that oberlag(8) asks for, the caches stay on.
  machines_up "features.cache-invalidation on" "performance.cache-invalidation on" \
    "performance.quick-read-cache-invalidation on"
  write_job
  race_rounds "cache invalidation on"
}

# ---- a scheduler killed while its job runs ----------------------------------
# killed_on LABEL SPOOL_A SPOOL_B
killed_on() {
  label=$1 spool_a=$2 spool_b=$3
  new_marks
  no_stamp
  on a rm -f "$spool_a/j"
  touch "$scratch/marks/hold"
  on a sh -c "echo \$\$ >'$scratch/a.pid' && exec env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin TZ=UTC \
    LD_PRELOAD=$faketime_lib 'FAKETIME=@$start_day' '$build/oberlag' -d -n -t '$scratch/tab' \
    -S '$spool_a'" </dev/null >"$scratch/a.out" 2>&1 &
  pa=$!
  wait_for has_runs 1 || fail "$label: a never started the job: $(cat "$scratch/a.out")"
  rm -f "$scratch/marks/hold"
  on a kill -9 "$(cat "$scratch/a.pid")"
  wait $pa
  oberlag_on b "$spool_b" "$scratch/b.out" || fail "$label: b's run failed: $(cat "$scratch/b.out")"
  [ "$(overlaps)" -eq 0 ] || fail "$label: b ran the job beside the copy of the killed scheduler"
  [ "$(runs)" -eq 1 ] || fail "$label: the job ran $(runs) times while a's copy ran"
  grep -qF "Job \`j' locked by another oberlag - skipping" "$scratch/b.out" ||
    fail "$label: b did not find the job locked: $(cat "$scratch/b.out")"
  # Once a's copy has ended, the job is due again: a killed run wrote no
  # stamp.
  touch "$scratch/marks/release"
  wait_for job_gone || fail "$label: a's copy of the job never ended"
  oberlag_on b "$spool_b" "$scratch/b.out" || fail "$label: b's run failed: $(cat "$scratch/b.out")"
  [ "$(runs)" -eq 2 ] || fail "$label: the job did not run again once a's copy had ended"
  [ "$failures" -eq 0 ] && echo "$label: no second copy while the killed scheduler's job ran"
}

killed() {
  machines_up
  write_job
  mkdir -p "$scratch/local-spool"
  killed_on "local spool" "$scratch/local-spool" "$scratch/local-spool"
  killed_on "GlusterFS spool" "$scratch/spool-a" "$scratch/spool-b"
}

# ---- a partition while the job runs -----------------------------------------
keepalive=2
partition() {
  machines_up "server.keepalive-time $keepalive" "server.keepalive-interval 1" \
    "server.keepalive-count 3" "server.tcp-user-timeout 5"
  write_job
  new_marks
  no_stamp
  touch "$scratch/marks/hold"
  oberlag_on a "$scratch/spool-a" "$scratch/a.out" &
  pa=$!
  wait_for has_runs 1 || fail "a never started the job: $(cat "$scratch/a.out")"
  rm -f "$scratch/marks/hold"
  ip netns exec "$(net_of a)" nft -f - <<'EOF' || fail "cannot cut machine a's network"
table inet cut {
  chain in { type filter hook input priority 0; policy drop; iif "lo" accept; }
  chain out { type filter hook output priority 0; policy drop; oif "lo" accept; }
}
EOF
  cut=$(now)
  # The brick keeps a's lock until it gives a's connection up; until
  # then b skips the job.  Bounded: the settings above make it seconds.
  tries=0
  while [ "$(runs)" -lt 2 ] && [ $tries -lt 120 ]; do
    oberlag_on b "$scratch/spool-b" "$scratch/b.out"
    [ "$(runs)" -ge 2 ] && break
    grep -qF "Job \`j' locked by another oberlag - skipping" "$scratch/b.out" ||
      fail "b neither ran nor skipped the job: $(cat "$scratch/b.out")"
    sleep 0.25
    tries=$((tries + 1))
  done
  waited=$(elapsed "$cut" "$(now)")
  [ "$(runs)" -eq 2 ] || fail "b never got the lock while a was cut off"
  awk -v w="$waited" -v k="$keepalive" 'BEGIN { exit !(w >= k) }' ||
    fail "b got the lock after $waited s, before the keepalive time of $keepalive s"
  # As oberlag(8) says: the lock is lost with the network, and the job
  # then runs on b beside a's copy.
  [ "$(overlaps)" -eq 1 ] || fail "b's copy did not run beside a's"
  echo "b got the lock $waited s after a's network went away, and ran the job beside a's copy"
  ip netns exec "$(net_of a)" nft delete table inet cut || fail "cannot mend machine a's network"
  touch "$scratch/marks/release"
  # Once the network is back, the client has put a's descriptor, which
  # held the lock, in a bad state rather than reopen it without the lock:
  # a's stamp cannot be written, a says so, and its run fails.
  if wait $pa; then
    fail "a's run did not fail once its network was back: $(cat "$scratch/a.out")"
  fi
  grep -qF "Job \`j' ran, but its timestamp could not be written" "$scratch/a.out" ||
    fail "a did not say that its stamp could not be written: $(cat "$scratch/a.out")"
}

case $case in
  together | race | killed | partition) "$case" ;;
  *)
    echo "unknown case $case" >&2
    exit 2
    ;;
esac
finish
