#include <cstdio>

#include "status/status.h"

namespace {

// What a family shows of a row; 0 when the row has no sample in it.
typedef int (*sample_value)(const status_row* row, long long* value);

int last_run_value(const status_row* row, long long* value) {
  int day = last_run_day(row);
  if (day == -1) return 0;
  *value = day_start_epoch(day);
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

// Exit status as a shell gives it: 128 + N for a job killed by signal N.
int last_exit_value(const status_row* row, long long* value) {
  const run_record* r = &row->record;
  if (r->last_result == result_ok || r->last_result == result_exit)
    *value = r->last_code;
  else if (r->last_result == result_signal)
    *value = 128 + r->last_code;
  else
    return 0;
  return 1;
}

int last_duration_value(const status_row* row, long long* value) {
  *value = last_duration(&row->record);
  return *value != -1;
}

int last_success_value(const status_row* row, long long* value) {
  *value = row->record.last_success;
  return *value != 0;
}

// The longest the period can be, so that a last success older than this
// is late whatever the month or year.
int period_value(const status_row* row, long long* value) {
  *value = longest_period_days(row->job) * 86400ll;
  return 1;
}

struct metric_family {
  const char* name;
  const char* help;
  sample_value value;
};

constexpr metric_family families[] = {
    {"oberlag_job_last_run_timestamp_seconds",
     "Local midnight starting the date in the job's timestamp file.", last_run_value},
    {"oberlag_job_next_due_timestamp_seconds",
     "Local midnight starting the first day on which the job is due.", next_due_value},
    {"oberlag_job_overdue_days", "Days since the job first became due after its last run.",
     overdue_value},
    {"oberlag_job_due", "Whether the job is due on the report's date.", due_value},
    {"oberlag_job_running", "Whether another process holds the job's lock (pending or running).",
     running_value},
    {"oberlag_job_last_exit_status",
     "Exit status of the last run that ended; 128+N after signal N.", last_exit_value},
    {"oberlag_job_last_duration_seconds",
     "Seconds from the start to the end of the last run that ended.", last_duration_value},
    {"oberlag_job_last_success_timestamp_seconds", "End of the last run that exited 0.",
     last_success_value},
    {"oberlag_job_period_seconds", "The job's period; 31 days for @monthly, 366 for @yearly.",
     period_value},
};

void put_family_head(const char* name, const char* help) {
  printf("# HELP %s %s\n# TYPE %s gauge\n", name, help, name);
}

// One sample per label set: a repeated identifier (warned about) is
// exported for its first line only.
int first_of_its_name(const status_row* row) { return row->job->stamp_owner == row->job; }

void put_job_label(const char* family, const status_row* row) {
  printf("%s{oberlag_job=\"", family);
  put_label_value(row->job->name);
  putchar('"');
}

// A state set: each named state a sample, 1 for the job's own; none for
// a job whose state is not known.
void put_states() {
  constexpr const char* name = "oberlag_job_state";
  put_family_head(name, "Where the job's run stands: 1 for its state.");
  for (int r = 0; r < nrows; r++) {
    if (!first_of_its_name(&rows[r]) || rows[r].state >= nrun_states) continue;
    for (int s = 0; s < nrun_states; s++) {
      put_job_label(name, &rows[r]);
      printf(",state=\"%s\"} %d\n", run_state_names[s], s == rows[r].state);
    }
  }
}

}  // namespace

void print_prometheus() {
  for (const metric_family& f : families) {
    put_family_head(f.name, f.help);
    for (int r = 0; r < nrows; r++) {
      long long value;
      if (!first_of_its_name(&rows[r]) || !f.value(&rows[r], &value)) continue;
      put_job_label(f.name, &rows[r]);
      printf("} %lld\n", value);
    }
  }
  put_states();
  printf(
      "# HELP oberlag_table_warnings Warnings about lines of the table.\n"
      "# TYPE oberlag_table_warnings gauge\n"
      "oberlag_table_warnings %d\n",
      nwarnings);
}
