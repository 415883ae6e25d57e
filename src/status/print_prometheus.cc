#include <cstdio>

#include "status/status.h"

namespace {

// What a family shows of a row; 0 when the row has no sample in it.
typedef int (*sample_value)(const status_row* row, long long* value);

int last_run_value(const status_row* row, long long* value) {
  if (row->stamp.state != stamp_date) return 0;
  *value = day_start_epoch(row->stamp.last);
  return 1;
}

int next_due_value(const status_row* row, long long* value) {
  if (row->next_due == -1) return 0;
  *value = day_start_epoch(row->next_due);
  return 1;
}

int overdue_value(const status_row* row, long long* value) {
  if (row->overdue == -1) return 0;
  *value = row->overdue;
  return 1;
}

int due_value(const status_row* row, long long* value) {
  if (row->due == -1) return 0;
  *value = row->due;
  return 1;
}

int running_value(const status_row* row, long long* value) {
  if (!row->stamp.lock_known) return 0;
  *value = row->stamp.locked;
  return 1;
}

struct metric_family {
  const char* name;
  const char* help;
  sample_value value;
};

constexpr metric_family families[] = {
    {"oberlag_job_last_run_timestamp_seconds",
     "Local midnight starting the date in the job's timestamp file.",
     last_run_value},
    {"oberlag_job_next_due_timestamp_seconds",
     "Local midnight starting the first day on which the job is due.",
     next_due_value},
    {"oberlag_job_overdue_days",
     "Days since the job first became due after its last run.",
     overdue_value},
    {"oberlag_job_due", "Whether the job is due on the report's date.",
     due_value},
    {"oberlag_job_running",
     "Whether another process holds the job's lock (pending or running).",
     running_value},
};

}  // namespace

void print_prometheus() {
  for (const metric_family& f : families) {
    printf("# HELP %s %s\n# TYPE %s gauge\n", f.name, f.help, f.name);
    for (int r = 0; r < nrows; r++) {
      long long value;
      // One sample per label set: a repeated identifier (warned about)
      // is exported for its first line only.
      if (rows[r].job->stamp_owner != rows[r].job || !f.value(&rows[r], &value))
        continue;
      printf("%s{oberlag_job=\"", f.name);
      put_label_value(rows[r].job->name);
      printf("\"} %lld\n", value);
    }
  }
  printf(
      "# HELP oberlag_table_warnings Warnings about lines of the table.\n"
      "# TYPE oberlag_table_warnings gauge\n"
      "oberlag_table_warnings %d\n",
      nwarnings);
}
