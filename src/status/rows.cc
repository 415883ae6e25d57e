// The rows of the report: one per job of the table that the patterns
// select, with what its stamp and its record say.

#include <fnmatch.h>

#include <cstdio>
#include <cstdlib>

#include "calendar/calendar.h"
#include "log/log.h"
#include "settings/settings.h"
#include "stamp/stamp.h"
#include "status/status.h"

// build_rows allocates the array from status_arena and fills its first nrows elements in the order
// of the job list.
status_row* rows = nullptr;
int nrows = 0;

namespace {

// row->job must be set before the call. The stamp and the record are read first, since the run
// state is worked out from both and the record can stand in for an unreadable stamp.
void fill_row(status_row* row) {
  job_record* j = row->job;
  probe_stamp(j, &row->stamp);
  read_run_record(j, &row->record);
  row->state = run_state_of(&row->stamp, &row->record);
  row->due_from = due_from_none;
  row->last = stamp_unknown;
  if (row->stamp.state == stamp_unreadable && row->record.stamp != stamp_not_recorded) {
    // The scheduler wrote the record when it last read or wrote the stamp.
    row->due_from = due_from_record;
    row->last = row->record.stamp;
  } else if (row->stamp.state != stamp_unreadable && row->stamp.state != stamp_blocked) {
    row->due_from = due_from_stamp;
    row->last = row->stamp.last;
  }
  if (row->due_from == due_from_none) {
    // A blocked job counts as not due; an unreadable stamp with no recorded one gives -1, not
    // known.
    row->due = row->stamp.state == stamp_blocked ? 0 : -1;
    row->next_due = -1;
    row->overdue = -1;
  } else {
    row->due = due_on(j, row->last, report_day);
    row->next_due = next_due_day(j, row->last, report_day);
    row->overdue = overdue_days(j, row->last, report_day);
  }
}

}  // namespace

void check_patterns() {
  if (!patterns_given) return;
  // A job's arg_index names only the first pattern it matches; the
  // others are looked for among all identifiers.
  auto* matched = static_cast<int*>(
      arena_alloc(&status_arena, sizeof(int) * static_cast<size_t>(settings.nargs)));
  for (int i = 0; i < settings.nargs; i++) matched[i] = 0;
  // With the patterns "a*" and "ab", a job ab has arg_index 0: this loop marks pattern 0 for it,
  // and the fnmatch loop below finds that pattern 1 matches too.
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec)
    if (j->arg_index != -1) matched[j->arg_index] = 1;
  int unmatched = 0;
  for (int i = 0; i < settings.nargs; i++) {
    for (job_record* j = first_job_rec; j != nullptr && !matched[i]; j = j->next_rec) {
      int rc = fnmatch(settings.args[i], j->name, 0);
      if (rc == 0)
        matched[i] = 1;
      else if (rc != FNM_NOMATCH)
        fail_exit("fnmatch() error");
    }
    if (!matched[i]) {
      fprintf(stderr, "%s: no job of %s matches `%s'\n", program_name, settings.oberlagtab,
              settings.args[i]);
      // --check tells the first in its UNKNOWN line, at exit.
      if (unmatched++ == 0)
        snprintf(last_error_text, sizeof last_error_text, "no job of %s matches `%s'",
                 settings.oberlagtab, settings.args[i]);
    }
  }
  // The exit waits until the loop is done, so that each unmatched pattern has been named.
  if (unmatched > 0) exit(check_mode ? check_unknown : 2);
}

void build_rows() {
  // The count must cover the jobs that pass the arg_index test below, since the loop does not
  // check nrows against the array's size.
  int count = matching_job_count();
  rows = static_cast<status_row*>(arena_alloc(&status_arena, sizeof(status_row) * (count + 1)));

  nrows = 0;
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    if (j->arg_index == -1) continue;
    status_row* row = &rows[nrows];
    row->job = j;
    fill_row(row);
    nrows++;
    check_row(row);
  }
}

// An overdue of -1 with known due facts becomes 0 if the job is not due or has a valid last day. A
// job that is due without such a day stays -1, which --prometheus prints as NaN.
int overdue_or_zero(const status_row* row) {
  if (row->overdue >= 0) return row->overdue;
  if (row->due_from == due_from_none) return -1;
  return row->due == 0 || last_run_day(row) != -1 ? 0 : -1;
}

int last_run_day(const status_row* row) {
  // A last of 0 or less is no day; last_run_text draws the same limit for "garbled".
  return row->due_from != due_from_none && row->last > 0 ? row->last : -1;
}

void format_period(const job_record* job, char* buf, int size) {
  if (const named_period* p = named_period_of(job->period_kind))
    snprintf(buf, size, "%s", p->word);
  else
    snprintf(buf, size, "%d", job->period_days);
}

int longest_period_days(const job_record* job) {
  const named_period* p = named_period_of(job->period_kind);
  return p != nullptr ? p->longest_days : job->period_days;
}
