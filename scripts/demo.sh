#!/bin/sh
# One whole cycle of the example table, for make demo: oberlag-status
# before, a run in the foreground with its messages, the mail that each
# job with output would send, and oberlag-status after; then how a job
# that failed is found (its row, --check, --history and --output), with a
# failing job that the demo adds to its copy of the table.  Every demo
# starts from a fresh spool under BUILD_DIR/demo and writes nothing
# outside it.
#
# The run happens in a private mount namespace (through a user namespace
# when not root), in which scripts/demo-sendmail replaces
# /usr/sbin/sendmail and /dev/log leads nowhere, so that nobody is mailed
# and the machine's system log sees nothing.  Where the kernel gives no
# such namespace, the jobs write their output into files that are shown
# instead, and still nothing is mailed.
#   scripts/demo.sh BUILD_DIR      (BUILD_DIR relative to the top of the tree)
set -eu

top=$(cd "$(dirname "$0")/.." && pwd)

# Inside the namespace: /usr/sbin becomes a directory of links to the real
# entries (reached through a second mount of the real directory, so that
# the links do not point into the overlay itself) plus the stand-in.  The
# marker "ready" tells the caller that the namespace held and the run began.
if [ "${1:-}" = --private-run ]; then
  ns=$2
  shift 2
  exec 3>&2 2>"$ns/setup.log"
  mount --bind /usr/sbin "$ns/realsbin"
  ln -s "$ns/realsbin"/* "$ns/sbin/"
  rm -f "$ns/sbin/sendmail"
  ln -s "$top/scripts/demo-sendmail" "$ns/sbin/sendmail"
  mount --bind "$ns/sbin" /usr/sbin
  if [ -e /dev/log ]; then
    : >"$ns/no-log"
    mount --bind "$ns/no-log" /dev/log
  fi
  : >"$ns/ready"
  exec 2>&3 3>&-
  exec "$@"
fi

build=${1:?usage: scripts/demo.sh BUILD_DIR}
cd "$top"
for program in oberlag oberlag-status; do
  [ -x "$build/$program" ] || { echo "demo: no $build/$program; make demo builds it" >&2; exit 1; }
done

example=examples/oberlagtab
demo=$build/demo
spool=$demo/spool
records=$demo/records
ns=$demo/ns
# The namespace's mounts are private to it and gone once it ends, so
# removing the last demo here cannot reach the real /usr/sbin.
rm -rf "$demo"
mkdir -p "$spool" "$records" "$demo/tmp" "$ns/realsbin" "$ns/sbin"
# Output files are made in TMPDIR, which the scheduler reads after it has
# changed into the spool: it must be absolute.
TMPDIR=$(cd "$demo/tmp" && pwd)
export TMPDIR

# The demo's own table: the example and a job that fails, whose output is
# mailed to nobody (MAILTO empty) and kept in its run record.
failing='demo-backup'
table=$demo/oberlagtab
add_failing_job() {
  printf '%s\n' "" "# Added by make demo: a job that fails, mailed to nobody." "MAILTO=" \
    "1         30     $failing       echo 'copying /home to /mnt/backup'; echo '/mnt/backup is not mounted' >&2; exit 3" >>"$table"
}
cp "$example" "$table"
add_failing_job

heading() { printf '\n== %s\n' "$*"; }
show() {
  printf '$ %s\n' "$*"
  "$@"
}

heading "Before the run: a fresh spool, so every job is due"
show "$build/oberlag-status" -t "$table" -S "$spool" -r "$records"

if ! command -v unshare >/dev/null; then
  why="unshare(1) is not installed"
elif unshare --mount true 2>/dev/null; then
  private="unshare --mount --propagation private"
elif why=$(unshare --user --map-root-user --mount true 2>&1); then
  private="unshare --user --map-root-user --mount --propagation private"
  # There the user is root; the mail is still the user's, as outside.
  MAILTO=${MAILTO-$(id -un 2>/dev/null || id -u)}
  export MAILTO
else
  why="the kernel refused it: $why"
fi

ran=0
status=0
if [ -n "${private:-}" ]; then
  heading "The run: foreground (-d), no delays (-n), each mail printed by a stand-in"
  printf '$ %s\n' "$build/oberlag -d -n -t $table -S $spool -r $records"
  # shellcheck disable=SC2086
  $private sh "$0" --private-run "$ns" "$build/oberlag" -d -n -t "$table" -S "$spool" \
    -r "$records" || status=$?
  if [ -e "$ns/ready" ]; then
    ran=1
  else
    why="setting it up failed: $(tail -n 1 "$ns/setup.log")"
  fi
fi

if [ $ran -eq 0 ]; then
  # The same table, with each job's output sent into a file of its own,
  # so that no job writes anything for the scheduler to mail.
  out=$(cd "$demo" && pwd)/output
  mkdir "$out"
  awk -v out="$out" -v q="'" '
    !continued && /^[ \t]*(@[^ \t]+|[0-9]+)[ \t]+[0-9]+[ \t]+[^ \t]+[ \t]/ {
      match($0, /^[ \t]*[^ \t]+[ \t]+[^ \t]+[ \t]+[^ \t]+[ \t]+/)
      head = substr($0, 1, RLENGTH)
      split(head, field)
      $0 = head "exec >" q out "/" field[3] q " 2>&1; " substr($0, RLENGTH + 1)
    }
    { continued = /\\$/; print }' "$example" >"$table"
  jobs=$("$build/oberlag-status" -t "$table" -S "$spool" | sed 1d | wc -l)
  redirected=$(grep -c "exec >'$out/" "$table" || true)
  if [ "$jobs" -ne "$redirected" ]; then
    echo "demo: could only redirect $redirected of $jobs jobs; not running, so that nothing is mailed" >&2
    exit 1
  fi
  # Mailed to nobody, its output needs no file of its own.
  add_failing_job

  heading "No private mount namespace here ($why)."
  printf '%s\n' "So no stand-in can replace /usr/sbin/sendmail: in this run each job writes" \
    "its output into $out/ instead, and nothing is mailed." \
    "The run's messages also reach this machine's system log."
  heading "The run: foreground (-d), no delays (-n), on that copy of the table"
  status=0
  show "$build/oberlag" -d -n -t "$table" -S "$spool" -r "$records" || status=$?
  heading "What the jobs wrote (with a mailer, each output that is not empty is mailed)"
  for file in "$out"/*; do
    [ -s "$file" ] || continue
    printf -- '--- %s\n' "${file##*/}"
    cat "$file"
  done
fi

heading "After the run: each job has its timestamp, due again when its period is over,"
printf '%s\n' "and its run record (-r) says how its run ended"
show "$build/oberlag-status" -t "$table" -S "$spool" -r "$records"

heading "How a failure is found: $failing exited with status 3"
show "$build/oberlag-status" -t "$table" -S "$spool" -r "$records" "$failing"
printf '\nFor a monitoring system (exit 2: CRITICAL):\n'
show "$build/oberlag-status" -t "$table" -S "$spool" -r "$records" --check || true
printf '\nIts last runs:\n'
show "$build/oberlag-status" -t "$table" -S "$spool" -r "$records" --history "$failing"
printf '\nWhat it wrote, mailed to nobody and kept in its run record:\n'
show "$build/oberlag-status" -t "$table" -S "$spool" -r "$records" --output "$failing" || true
printf '\nA second run on this spool would find nothing due: make demo starts afresh,\nand -f runs jobs whatever their timestamps.\n'
exit $status
