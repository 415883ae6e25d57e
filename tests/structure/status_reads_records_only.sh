#!/bin/sh
# oberlag-status reads the run records and writes none: of the record
# module its files (src/status/) include the reader's header
# record/record.h alone, never a header of the writer or of the record's
# text.  Fails naming every other include of record/, and when no file of
# src/status/ includes record/record.h, since the check would then see
# nothing.  Usage: status_reads_records_only.sh SOURCE_DIR
set -eu
status_dir=$1/src/status
[ -d "$status_dir" ] || { echo "no $status_dir" >&2; exit 1; }
status=0
readers=0
for file in "$status_dir"/*.h "$status_dir"/*.cc; do
  [ -e "$file" ] || continue
  # Every include that names a file of record/, in quotes or brackets,
  # also through a relative path ("../record/...").
  for header in $(sed -n 's|^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]\([^">]*/\)\{0,1\}record/\([^">]*\)[">].*|\2|p' "$file"); do
    if [ "$header" = record.h ]; then
      readers=$((readers + 1))
    else
      echo "${file#"$1"/}: includes record/$header; oberlag-status may include record/record.h alone" >&2
      status=1
    fi
  done
done
[ "$readers" -gt 0 ] || { echo "no file of src/status/ includes record/record.h" >&2; exit 1; }
exit $status
