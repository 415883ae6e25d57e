#!/bin/sh
# oberlag-status only reads: it links none of the scheduler's code that
# writes a stamp or a record, takes a lock, selects, launches or parses
# the scheduler's options.  Usage: reader_links_no_writer.sh STATUS_BINARY
set -eu
binary=$1
command -v nm >/dev/null || { echo "nm not found (package binutils)"; exit 77; }
symbols=$(nm -C --defined-only "$binary")
status=0
for name in write_stamp stamp_without_running open_stamp_file job_is_due \
    release_lock record_selected record_started record_ended record_skipped \
    record_mail_end record_output open_record_dir format_record select_jobs start_job \
    reap_children spawn_child start_mailer write_mail_header parse_options \
    run_jobs oberlag_main; do
  if echo "$symbols" | grep -q "[[:space:]]$name("; then
    echo "$binary links $name" >&2
    status=1
  fi
done
# The check itself must see the reader's own functions.
echo "$symbols" | grep -q "[[:space:]]probe_stamp(" || { echo "no symbols in $binary" >&2; exit 1; }
exit $status
