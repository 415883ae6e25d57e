#include <cstdio>
#include <cstring>

#include "stamp/stamp.h"
#include "status/status.h"

status_row* rows = nullptr;
int nrows = 0;

namespace {

// The exposition format allows one sample per label set, so a repeated
// identifier (already warned about) is exported once, for its first line.
int first_of_its_name(int index) {
  for (int i = 0; i < index; i++)
    if (strcmp(rows[i].job->name, rows[index].job->name) == 0) return 0;
  return 1;
}

}  // namespace

void build_rows() {
  int count = 0;
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec)
    if (j->arg_index != -1) count++;
  rows = static_cast<status_row*>(
      arena_alloc(&status_arena, sizeof(status_row) * (count + 1)));

  nrows = 0;
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    if (j->arg_index == -1) continue;
    status_row* row = &rows[nrows];
    row->job = j;
    int has_file_name = names_spool_file(j->name);
    if (has_file_name) {
      probe_stamp(j, &row->stamp);
    } else {
      // A run stops at such a job; there is no file of its own to read.
      row->stamp.state = stamp_unreadable;
      row->stamp.last = stamp_unknown;
      row->stamp.lock_pid = 0;
      snprintf(row->stamp.error, sizeof row->stamp.error,
               "no valid file name");
    }
    int last = row->stamp.last;
    row->due = due_on(j, last, report_day);
    row->next_due = next_due_day(j, last, report_day);
    row->overdue = overdue_days(j, last, report_day);
    row->exported = first_of_its_name(nrows);
    nrows++;
    if (has_file_name) check_row(row);
  }
}

void format_period(const job_record* job, char* buf, int size) {
  if (job->period_kind == period_monthly)
    snprintf(buf, size, "@monthly");
  else if (job->period_kind == period_yearly)
    snprintf(buf, size, "@yearly");
  else
    snprintf(buf, size, "%d", job->period_days);
}
