// Dates as the report gives and takes them: today's serial day, YYYY-MM-DD
// read and written, and the start of a day in seconds.

#include <cstdio>
#include <ctime>

#include "calendar/calendar.h"
#include "status/status.h"

namespace {

// Turns serial days into dates, text and epoch seconds and back, with the calendar's serial_day
// and date_of_serial in the middle. Failed parsing gives -1, and today and the start of a day
// follow the local time zone.
int is_digit(char c) { return c >= '0' && c <= '9'; }

int digits_value(const char* text, int count) {
  int value = 0;
  for (int i = 0; i < count; i++) {
    if (!is_digit(text[i])) return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

}  // namespace

int local_today() {
  time_t t = time(nullptr);
  struct tm now_tm {};
  localtime_r(&t, &now_tm);
  return serial_day(now_tm.tm_year + 1900, now_tm.tm_mon + 1, now_tm.tm_mday);
}

int parse_iso_day(const char* text) {
  // Ends at the first NUL, so the fixed offsets below never reach past a shorter string.
  for (int i = 0; i < 10; i++)
    if (text[i] == '\0') return -1;
  if (text[10] != '\0' || text[4] != '-' || text[7] != '-') return -1;
  int y = digits_value(text, 4);
  int m = digits_value(text + 5, 2);
  int d = digits_value(text + 8, 2);
  if (y == -1 || m == -1 || d == -1) return -1;
  return serial_day(y, m, d);
}

void format_day(int s, char* buf, int size) {
  civil_date d = date_of_serial(s);
  snprintf(buf, size, "%04d-%02d-%02d", d.year, d.month, d.day);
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
