// The due rule: from the last run's date, whether a job's period has
// elapsed, and when it next will.
#include <cstdio>

#include "calendar/calendar.h"
#include "log/log.h"
#include "settings/settings.h"
#include "stamp/stamp.h"
#include "table/table.h"

namespace {

constexpr int date_bytes = 8;

// Every named period is due at the latest when a whole previous year
// has passed, so a search of this many days always ends.
constexpr int named_search_days = 400;

// The lengths a named period is measured against on day `day`, as the
// scheduler measures them on that local date.
int elapsed_on(const job_record* job, int last, int day) {
  int prev = 0;
  int cur = 0;
  if (const named_period* p = named_period_of(job->period_kind)) {
    civil_date d = date_of_serial(day);
    prev = p->prev_length(d.year, d.month);
    cur = p->cur_length(d.year, d.month);
  }
  return period_elapsed(job->period_kind, job->period_days, last, day, prev, cur);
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

int stamp_last_run(const char* bytes, int nread) {
  if (nread < date_bytes) return stamp_unknown;
  int y, m, d;
  if (sscanf(bytes, "%4d%2d%2d", &y, &m, &d) != 3) return 0;
  return serial_day(y, m, d);
}

int period_elapsed(int period_kind, int period_days, int last, int today, int prev, int cur) {
  // Both lie between -1 and the last serial day, so this cannot overflow.
  int diff = today - last;
  if (diff >= 0 && diff < period_days) return 0;
  if (period_kind == period_numeric) return 1;
  return diff == cur || diff >= prev;
}

int due_at_start(const job_record* job, int last) {
  if (last == stamp_unknown) return 1;
  int prev = 0;
  int cur = 0;
  int diff = day_now - last;
  // A numeric period never needs the month or year lengths; the named
  // ones are only measured once the day count alone has not decided.
  if (!(diff >= 0 && diff < job->period_days) && job->period_kind != period_numeric) {
    const named_period* p = named_period_of(job->period_kind);
    if (p == nullptr) fail_exit("Unknown named period for %s (%d)", job->name, job->period_kind);
    prev = p->prev_length_now();
    cur = p->cur_length_now();
  }
  return period_elapsed(job->period_kind, job->period_days, last, day_now, prev, cur);
}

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
