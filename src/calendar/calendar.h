// Calendar arithmetic on serial day numbers, and the periods a job can
// have: a number of days, or one of the named periods measured in months
// or years; dates and durations as text.  Plain arithmetic; only the
// days_in_* functions and now_seconds read the clock.
#pragma once

#include <cstdint>
#include <string_view>

// Days of January to December; February is always 28 here and every
// user adds the leap day itself.
constexpr int month_lengths[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

// The last serial day that serial_day can give (31 December 5867441).
constexpr int last_serial_day = 2143038819;

int is_leap_year(int year);

// Serial day number of a proleptic Gregorian date (1 for 0001-01-01),
// or -1 for a date that does not exist or lies beyond year 5867441.
int serial_day(int year, int month, int day);

// A calendar date, and the date of serial day s (1 .. last_serial_day).
struct civil_date {
  int year;
  int month;
  int day;
};
civil_date date_of_serial(int s);

// Days of the month before month (1..12) of year, of that month itself,
// and of the year before year and of year itself.  The month is unused
// by the two year lengths, so that all four measure a named period alike.
int prev_month_length(int year, int month);
int month_length(int year, int month);
int prev_year_length(int year, int month);
int cur_year_length(int year, int month);
int year_length(int year);

// The same lengths, measured from the local date at the moment of the
// call.
int days_in_prev_month();
int days_in_cur_month();
int days_in_prev_year();
int days_in_cur_year();

// A job's period: a number of days, or a named period.
constexpr int period_numeric = 0;
constexpr int period_monthly = 1;
constexpr int period_yearly = 2;

// The named periods.  A table line names one by its word, of which only
// the first significant_period_chars count ("@monthl" and "@monthlyx"
// are monthly too).  Its due test measures the days since the last run
// against the previous and the current month or year: on a given date,
// or on the local date at the moment of the call.
struct named_period {
  int kind;
  const char* word;
  int longest_days;  // the most days that one such period lasts
  int (*prev_length)(int year, int month);
  int (*cur_length)(int year, int month);
  int (*prev_length_now)();
  int (*cur_length_now)();
};
constexpr int significant_period_chars = 7;
constexpr named_period named_periods[] = {
    {period_monthly, "@monthly", 31, prev_month_length, month_length, days_in_prev_month,
     days_in_cur_month},
    {period_yearly, "@yearly", 366, prev_year_length, cur_year_length, days_in_prev_year,
     days_in_cur_year},
};

// Text (day_text.cc).  The clock, in seconds since the epoch.
int64_t now_seconds();
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
// The serial day that text gives as exactly YYYY-MM-DD, or -1 (another
// form, or a date that does not exist).
int iso_day_of(std::string_view text);
// Serial day s as YYYY-MM-DD (buf of at least 11 bytes).
void format_iso_day(int s, char* buf, int size);
// The seconds from start to end; 0 when a clock set back put end first.
int64_t seconds_between(int64_t start, int64_t end);
// Seconds as the shortest text that says them exactly: "90s", "15m",
// "2h", "3d" (buf of at least 24 bytes).
void format_duration_unit(int64_t seconds, char* buf, int size);
// Seconds as a report gives them: "12s", "3m04s", "2h05m" or "3d04h".
void format_duration(int64_t seconds, char* buf, int size);

// The named period of kind, or null for period_numeric or an unknown
// kind.
const named_period* named_period_of(int kind);

// The kind that word names by the rule above, or -1.
int named_period_kind(const char* word);
