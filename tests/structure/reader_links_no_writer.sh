#!/bin/sh
# oberlag-status only reads: it links none of the scheduler's code that
# writes a stamp or a record, takes a lock, selects, launches or parses
# the scheduler's options.  Each name listed is a function of the
# scheduler's binary, so that a name that no function has any more (one
# renamed, say) fails here rather than being checked against nothing.
#   reader_links_no_writer.sh STATUS_BINARY SCHEDULER_BINARY
set -eu
status_binary=$1 scheduler_binary=$2
command -v nm >/dev/null || { echo "nm not found (package binutils)"; exit 77; }
reader=$(nm -C --defined-only "$status_binary")
writer=$(nm -C --defined-only "$scheduler_binary")
status=0
for name in write_stamp stamp_without_running open_stamp_file job_is_due lock_for_job \
    relock_given_back stamp_line_done release_lock \
    open_record_dir record_selected record_selections record_selection_done record_started \
    record_ended record_output record_skipped record_not_started record_locked record_mail_end \
    record_stamp_written format_record_slot lock_writers place_kept_output \
    select_jobs start_job reap_children spawn_child start_mailer write_mail_header \
    parse_options run_jobs oberlag_main; do
  if ! echo "$writer" | grep -q "[[:space:]]$name("; then
    echo "$scheduler_binary has no function $name: mend the list in $0" >&2
    status=1
  fi
  if echo "$reader" | grep -q "[[:space:]]$name("; then
    echo "$status_binary links $name" >&2
    status=1
  fi
done
# The check itself must see the reader's own functions.
echo "$reader" | grep -q "[[:space:]]probe_stamp(" || { echo "no symbols in $status_binary" >&2; exit 1; }
exit $status
