// Dates and durations as text, and the clock: YYYY-MM-DD read and
// written, a duration as the shortest exact unit or as the report gives
// it, and the seconds between two moments that a clock set back cannot
// make negative.
#include <cstdio>
#include <ctime>

#include "calendar/calendar.h"

int64_t now_seconds() { return static_cast<int64_t>(time(nullptr)); }

int iso_day_of(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return -1;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!is_ascii_digit(text[i])) return -1;
  auto digits = [&](size_t at, size_t n) {
    int v = 0;
    for (size_t i = at; i < at + n; i++) v = v * 10 + (text[i] - '0');
    return v;
  };
  return serial_day(digits(0, 4), digits(5, 2), digits(8, 2));
}

void format_iso_day(int s, char* buf, int size) {
  civil_date d = date_of_serial(s);
  if (d.year < 0 || d.year > 9999 || size < 11) {
    snprintf(buf, static_cast<size_t>(size), "%04d-%02d-%02d", d.year, d.month, d.day);
    return;
  }
  // As the format above gives it, without its cost: a record's slot is
  // written for each moment of each job.
  auto two = [](char* at, int n) {
    at[0] = static_cast<char>('0' + n / 10 % 10);
    at[1] = static_cast<char>('0' + n % 10);
  };
  two(buf, d.year / 100);
  two(buf + 2, d.year % 100);
  buf[4] = '-';
  two(buf + 5, d.month);
  buf[7] = '-';
  two(buf + 8, d.day);
  buf[10] = '\0';
}

int64_t seconds_between(int64_t start, int64_t end) { return end > start ? end - start : 0; }

void format_duration_unit(int64_t seconds, char* buf, int size) {
  auto n = static_cast<long long>(seconds);
  auto at = static_cast<size_t>(size);
  if (n % 86400 == 0)
    snprintf(buf, at, "%lldd", n / 86400);
  else if (n % 3600 == 0)
    snprintf(buf, at, "%lldh", n / 3600);
  else if (n % 60 == 0)
    snprintf(buf, at, "%lldm", n / 60);
  else
    snprintf(buf, at, "%llds", n);
}

void format_duration(int64_t seconds, char* buf, int size) {
  auto n = static_cast<long long>(seconds);
  auto at = static_cast<size_t>(size);
  if (n < 60)
    snprintf(buf, at, "%llds", n);
  else if (n < 3600)
    snprintf(buf, at, "%lldm%02llds", n / 60, n % 60);
  else if (n < 86400)
    snprintf(buf, at, "%lldh%02lldm", n / 3600, n / 60 % 60);
  else
    snprintf(buf, at, "%lldd%02lldh", n / 86400, n / 3600 % 24);
}
