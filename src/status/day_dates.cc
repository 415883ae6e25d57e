// Dates as the report takes them: today's serial day and the start of a
// day in seconds.

#include <ctime>

#include "calendar/calendar.h"
#include "status/status.h"

int local_today() {
  time_t t = time(nullptr);
  struct tm now_tm {};
  localtime_r(&t, &now_tm);
  return serial_day(now_tm.tm_year + 1900, now_tm.tm_mon + 1, now_tm.tm_mday);
}

long long day_start_epoch(int s) {
  civil_date d = date_of_serial(s);
  struct tm t {};
  t.tm_year = d.year - 1900;
  t.tm_mon = d.month - 1;
  t.tm_mday = d.day;
  // Makes mktime work out whether summer time applies on that date.
  t.tm_isdst = -1;
  return static_cast<long long>(mktime(&t));
}
