#include <cstdio>

#include "stamp/stamp.h"
#include "status/status.h"

status_row* rows = nullptr;
int nrows = 0;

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
    probe_stamp(j, &row->stamp);
    int last = row->stamp.last;
    row->due = due_on(j, last, report_day);
    row->next_due = next_due_day(j, last, report_day);
    row->overdue = overdue_days(j, last, report_day);
    nrows++;
    check_row(row);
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
