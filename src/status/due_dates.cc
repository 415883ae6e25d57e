#include "stamp/stamp.h"
#include "status/status.h"

namespace {

// The last serial day that serial_day can give (31 December 5867441).
constexpr int last_serial_day = 2143038819;

// Every named period is due at the latest when a whole previous year
// has passed, so a search of this many days always ends.
constexpr int named_search_days = 400;

// The lengths the named periods are measured against on day `day`, as
// the scheduler's days_in_* give them on that local date.
void period_lengths(int kind, int day, int* prev, int* cur) {
  civil_date d = date_of_serial(day);
  if (kind == period_monthly) {
    *prev = prev_month_length(d.year, d.month);
    *cur = month_length(d.year, d.month);
  } else if (kind == period_yearly) {
    *prev = year_length(d.year - 1);
    *cur = year_length(d.year);
  } else {
    *prev = *cur = 0;
  }
}

int elapsed_on(const job_record* job, int last, int day) {
  int prev, cur;
  period_lengths(job->period_kind, day, &prev, &cur);
  return period_elapsed(job->period_kind, job->period_days, last, day, prev,
                        cur);
}

// The first day in [from, to] on which the job is due, or -1.
int first_due_between(const job_record* job, int last, int from, int to) {
  if (from < 1) from = 1;
  if (to > last_serial_day) to = last_serial_day;
  for (int day = from; day <= to; day++)
    if (elapsed_on(job, last, day)) return day;
  return -1;
}

// For a numeric period the day is known: last + P, where the difference
// first leaves 0 .. P - 1.  -1 when that lies beyond the calendar.
int numeric_due_day(const job_record* job, int last) {
  long long day = static_cast<long long>(last) + job->period_days;
  if (day > last_serial_day) return -1;
  return static_cast<int>(day);
}

}  // namespace

int due_on(const job_record* job, int last, int today) {
  // The scheduler runs a job without a date at once, whatever its period.
  if (last == stamp_unknown) return 1;
  return elapsed_on(job, last, today);
}

int next_due_day(const job_record* job, int last, int today) {
  if (due_on(job, last, today)) return today;
  if (job->period_kind == period_numeric) {
    int day = numeric_due_day(job, last);
    return day != -1 && elapsed_on(job, last, day) ? day : -1;
  }
  // A named period is never due on or before its stamp's day.
  int from = (last > today ? last : today) + 1;
  if (from > last_serial_day) return -1;
  return first_due_between(job, last, from, from + named_search_days);
}

int overdue_days(const job_record* job, int last, int today) {
  if (last <= 0 || last > today || !due_on(job, last, today)) return -1;
  int since;
  if (job->period_kind == period_numeric)
    since = numeric_due_day(job, last);
  else
    since = first_due_between(job, last, last + 1, today);
  return since == -1 ? -1 : today - since;
}
