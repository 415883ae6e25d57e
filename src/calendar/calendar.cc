// Serial day numbers and back, month and year lengths, and the table of
// named periods.
#include "calendar/calendar.h"

#include <cstring>
#include <ctime>

namespace {

constexpr int last_year = 5867441;  // 2147483647 / 366: every result fits

// Days of the year before the first of each month, without a leap day.
constexpr int days_before_month(int month) {
  int days = 0;
  for (int m = 1; m < month; m++) days += month_lengths[m - 1];
  return days;
}

struct tm local_now() {
  time_t t = time(nullptr);
  struct tm now_tm {};
  localtime_r(&t, &now_tm);
  return now_tm;
}

}  // namespace

int is_leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int serial_day(int year, int month, int day) {
  if (year < 1 || year > last_year) return -1;
  if (month < 1 || month > 12) return -1;
  if (day < 1) return -1;
  int leap = is_leap_year(year);
  if (month == 2) {
    if (day > 28 + leap) return -1;
  } else if (day > month_lengths[month - 1]) {
    return -1;
  }
  int y = year - 1;
  return 365 * y + y / 4 - y / 100 + y / 400 + days_before_month(month) +
         (leap && month > 2 ? 1 : 0) + day;
}

int prev_month_length(int year, int month) {
  if (month == 1) return 31;
  if (month == 3) return is_leap_year(year) ? 29 : 28;
  return month_lengths[month - 2];
}

int month_length(int year, int month) {
  if (month == 2) return is_leap_year(year) ? 29 : 28;
  return month_lengths[month - 1];
}

int prev_year_length(int year, int) { return year_length(year - 1); }

int cur_year_length(int year, int) { return year_length(year); }

int year_length(int year) { return is_leap_year(year) ? 366 : 365; }

civil_date date_of_serial(int s) {
  // An estimate of the year, then corrected by serial_day itself, so the
  // inverse cannot drift from the one calendar of the program.
  civil_date d{static_cast<int>(s / 365.2425) + 1, 1, 1};
  if (d.year > last_year) d.year = last_year;
  while (d.year > 1 && serial_day(d.year, 1, 1) > s) d.year--;
  while (d.year < last_year && serial_day(d.year + 1, 1, 1) <= s) d.year++;
  while (d.month < 12 && serial_day(d.year, d.month + 1, 1) <= s) d.month++;
  d.day = s - serial_day(d.year, d.month, 1) + 1;
  return d;
}

// Should the clock be unreadable, the zeroed time stands for January
// 1900: the lengths stay within their ranges.
int days_in_prev_month() {
  struct tm t = local_now();
  return prev_month_length(t.tm_year + 1900, t.tm_mon + 1);
}

int days_in_cur_month() {
  struct tm t = local_now();
  return month_length(t.tm_year + 1900, t.tm_mon + 1);
}

int days_in_prev_year() {
  struct tm t = local_now();
  return year_length(t.tm_year + 1900 - 1);
}

int days_in_cur_year() {
  struct tm t = local_now();
  return year_length(t.tm_year + 1900);
}

const named_period* named_period_of(int kind) {
  for (const named_period& p : named_periods)
    if (p.kind == kind) return &p;
  return nullptr;
}

int named_period_kind(const char* word) {
  for (const named_period& p : named_periods)
    if (strncmp(word, p.word, significant_period_chars) == 0) return p.kind;
  return -1;
}
