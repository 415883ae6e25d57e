// --prometheus: the report in the Prometheus text exposition format.
#include <cstdio>

#include "stamp/stamp.h"
#include "status/printers.h"
#include "status/status.h"

namespace {

// Every job has a sample in every family, so that no family vanishes
// from a scrape (and no alert on it falls silent) because no job has a
// value: a value that is none is 0 where 0 says it honestly (never run,
// never succeeded, not overdue, not running), and a value that cannot be
// known (a timestamp nobody may read, a run that never ended) is NaN.
constexpr double not_known = __builtin_nan("");

// What a family shows of a row.
typedef double (*sample_value)(const status_row* row);

// The due facts are known from the stamp or from the record.
int due_known(const status_row* row) { return row->due_from != due_from_none; }

double last_run_value(const status_row* row) {
  if (!due_known(row)) return not_known;
  int day = last_run_day(row);
  return day == -1 ? 0 : static_cast<double>(day_start_epoch(day));
}

double next_due_value(const status_row* row) {
  if (row->next_due == -1) return not_known;
  return static_cast<double>(day_start_epoch(row->next_due));
}

// Whole days, in the base unit of time.
double overdue_value(const status_row* row) {
  int days = overdue_or_zero(row);
  return days == -1 ? not_known : days * 86400.0;
}

double due_value(const status_row* row) { return row->due == -1 ? not_known : row->due; }

// A reader who may not ask the lock has the record's word for it.
double running_value(const status_row* row) {
  if (row->stamp.lock_known) return row->stamp.locked;
  if (row->state == run_unknown) return not_known;
  return row->state == run_waiting || row->state == run_running;
}

// Exit status as a shell gives it: 128 + N for a job killed by signal N.
double last_exit_value(const status_row* row) {
  const run_record* r = &row->record;
  if (r->last_result == result_ok || r->last_result == result_exit) return r->last_code;
  if (code_is_signal(r->last_result) && r->last_code > 0) return 128 + r->last_code;
  return not_known;
}

// A run that a stop ended did not fail: it runs again.
double last_failed_value(const status_row* row) {
  return row->record.last_result > result_ok && row->record.last_result != result_stopped;
}

double last_duration_value(const status_row* row) {
  int64_t took = last_duration(&row->record);
  return took == -1 ? not_known : static_cast<double>(took);
}

double last_success_value(const status_row* row) {
  return static_cast<double>(row->record.last_success);
}

double first_seen_value(const status_row* row) {
  return static_cast<double>(row->record.first_seen);
}

double running_seconds_value(const status_row* row) {
  const run_record* r = &row->record;
  if (row->state != run_running || r->start == 0) return 0;
  return report_time > r->start ? static_cast<double>(report_time - r->start) : 0;
}

// The longest the period can be, so that a last success older than this
// is late whatever the month or year.
double period_value(const status_row* row) { return longest_period_days(row->job) * 86400.0; }

struct metric_family {
  const char* name;
  const char* help;
  sample_value value;
};

constexpr metric_family families[] = {
    {"oberlag_job_last_run_timestamp_seconds",
     "Local midnight starting the date in the job's timestamp file; 0 never run.", last_run_value},
    {"oberlag_job_next_due_timestamp_seconds",
     "Local midnight starting the first day on which the job is due.", next_due_value},
    {"oberlag_job_overdue_seconds",
     "Whole days since the job first became due after its last run, in seconds; 0 not overdue.",
     overdue_value},
    {"oberlag_job_due", "Whether the job is due on the report's date.", due_value},
    {"oberlag_job_running", "Whether a scheduler holds the job (pending or running).",
     running_value},
    {"oberlag_job_running_seconds", "Seconds since the job's current run started; 0 not running.",
     running_seconds_value},
    {"oberlag_job_last_exit_status",
     "Exit status of the last run that ended; 128+N after signal N.", last_exit_value},
    {"oberlag_job_last_run_failed",
     "Whether the last run failed: an exit status not 0, a signal, given up.", last_failed_value},
    {"oberlag_job_last_duration_seconds",
     "Seconds from the start to the end of the last run that ended.", last_duration_value},
    {"oberlag_job_last_success_timestamp_seconds", "End of the last run that exited 0; 0 never.",
     last_success_value},
    {"oberlag_job_first_seen_timestamp_seconds",
     "Start of the first run the job took part in; 0 not known.", first_seen_value},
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

void put_value(double value) {
  if (value != value)
    fputs("NaN", stdout);
  else
    printf("%.17g", value);
}

// A state set: each named state a sample, 1 for the job's own; all 0 for
// a job whose state is not known.
void put_states() {
  constexpr const char* name = "oberlag_job_state";
  put_family_head(name, "Where the job's run stands: 1 for its state.");
  for (int r = 0; r < nrows; r++) {
    if (!first_of_its_name(&rows[r])) continue;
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
      if (!first_of_its_name(&rows[r])) continue;
      put_job_label(f.name, &rows[r]);
      fputs("} ", stdout);
      put_value(f.value(&rows[r]));
      putchar('\n');
    }
  }
  put_states();
  printf(
      "# HELP oberlag_table_warnings Warnings about lines of the table.\n"
      "# TYPE oberlag_table_warnings gauge\n"
      "oberlag_table_warnings %d\n",
      nwarnings);
}
