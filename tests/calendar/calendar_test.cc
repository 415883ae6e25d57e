// Calendar arithmetic: serial day numbers and the month and year lengths
// measured from the current date (set through libfaketime).
#include "calendar/calendar.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace {

struct DateCase {
  int year, month, day;
  int serial;
};

TEST(SerialDay, WorkedValuesAndInvalidDates) {
  const DateCase cases[] = {
      {1, 1, 1, 1},
      {1900, 2, 28, 693654},
      {1900, 2, 29, -1},
      {1900, 3, 1, 693655},
      {1970, 1, 1, 719163},
      {2000, 2, 28, 730178},
      {2000, 2, 29, 730179},
      {2000, 3, 1, 730180},
      {2023, 4, 31, -1},
      {2023, 12, 31, 738885},
      {2024, 1, 1, 738886},
      {5867441, 12, 31, 2143038819},
      {5867442, 1, 1, -1},
      {0, 1, 1, -1},
      // Leap days exist only in Gregorian leap years.
      {2023, 2, 29, -1},
      {2100, 2, 29, -1},
      {2024, 2, 29, 738945},
      // 365 days for each of the 2399 years before, 2399/4 - 2399/100 +
      // 2399/400 = 581 leap days among them, then 31 + 29 days.
      {2400, 2, 28, 876275},
      {2400, 2, 29, 876276},
      {2400, 3, 1, 876277},
      // 30 February never exists.
      {2000, 2, 30, -1},
      {2024, 2, 30, -1},
      {2023, 2, 30, -1},
      // Short months have no 31st.
      {2024, 6, 31, -1},
      {2024, 9, 31, -1},
      {2024, 11, 31, -1},
      // Months and days out of range, whatever the year.
      {2024, 0, 1, -1},
      {2024, 13, 1, -1},
      {2024, 1, 0, -1},
      {2024, 1, -1, -1},
      {2024, -3, 10, -1},
      {2024, 1, 32, -1},
      {2024, 12, 32, -1},
      {-1, 1, 1, -1},
      {-2024, 6, 15, -1},
      {5867441, 12, 32, -1},
      {2147483647, 1, 1, -1},
  };
  for (const DateCase& c : cases)
    EXPECT_EQ(serial_day(c.year, c.month, c.day), c.serial)
        << c.year << "-" << c.month << "-" << c.day;
}

TEST(SerialDay, DifferencesCountDays) {
  EXPECT_EQ(serial_day(2000, 3, 1) - serial_day(2000, 2, 28), 2);
  EXPECT_EQ(serial_day(1900, 3, 1) - serial_day(1900, 2, 28), 1);
  EXPECT_EQ(serial_day(2024, 1, 1) - serial_day(1970, 1, 1), 19723);
}

// Every existing day is one more than the day before, across month and
// year ends, and no other day exists: this checks every month length and
// the leap rule over the centuries around 1900, 2000, 2100 and 2400, and
// near the last valid year.
TEST(SerialDay, ConsecutiveDays) {
  for (int first : {1, 1896, 1996, 2096, 2396, 5867437}) {
    int expected = serial_day(first, 1, 1);
    ASSERT_GT(expected, 0);
    for (int y = first; y < first + 5 && y <= 5867441; y++)
      for (int m = 1; m <= 12; m++)
        for (int d = 1; d <= 32; d++) {
          int got = serial_day(y, m, d);
          if (got == -1) {
            int length = m == 2 ? 28 + is_leap_year(y) : month_lengths[m - 1];
            EXPECT_EQ(d, length + 1) << y << "-" << m << "-" << d << " missing";
            break;
          }
          ASSERT_EQ(got, expected) << y << "-" << m << "-" << d;
          expected++;
        }
  }
}

struct LengthCase {
  const char* now;  // local time, FAKETIME "@" form
  int prev_month, cur_month, prev_year, cur_year;
};

// Sets the clock through libfaketime (FAKETIME_NO_CACHE=1 makes it reread
// FAKETIME on each call) and checks that it took effect.
void set_clock(const char* when) {
  ASSERT_EQ(setenv("FAKETIME", (std::string("@") + when).c_str(), 1), 0);
  time_t t = time(nullptr);
  struct tm now {};
  ASSERT_NE(localtime_r(&t, &now), nullptr);
  char day[16];
  strftime(day, sizeof day, "%Y-%m-%d", &now);
  ASSERT_EQ(std::string(day), std::string(when).substr(0, 10))
      << "libfaketime is not in effect (LD_PRELOAD, FAKETIME_NO_CACHE=1, TZ=UTC)";
}

TEST(LengthFunctions, FollowTheCurrentDate) {
  const LengthCase cases[] = {
      {"2024-01-15 12:00:00", 31, 31, 365, 366}, {"2023-01-31 12:00:00", 31, 31, 365, 365},
      {"2024-02-10 12:00:00", 31, 29, 365, 366}, {"2023-02-28 12:00:00", 31, 28, 365, 365},
      {"2024-03-01 12:00:00", 29, 31, 365, 366}, {"2023-03-15 12:00:00", 28, 31, 365, 365},
      {"2000-01-01 12:00:00", 31, 31, 365, 366}, {"2000-02-29 12:00:00", 31, 29, 365, 366},
      {"2000-03-31 12:00:00", 29, 31, 365, 366}, {"1900-03-10 12:00:00", 28, 31, 365, 365},
      {"2100-01-20 12:00:00", 31, 31, 365, 365}, {"2100-02-15 12:00:00", 31, 28, 365, 365},
      {"2100-03-10 12:00:00", 28, 31, 365, 365}, {"2101-01-10 12:00:00", 31, 31, 365, 365},
      {"2400-02-15 12:00:00", 31, 29, 365, 366}, {"2400-03-15 12:00:00", 29, 31, 365, 366},
      {"2401-01-10 12:00:00", 31, 31, 366, 365}, {"2025-06-15 12:00:00", 31, 30, 366, 365},
      {"2024-12-15 12:00:00", 30, 31, 365, 366}, {"2024-05-02 12:00:00", 30, 31, 365, 366},
  };
  for (const LengthCase& c : cases) {
    ASSERT_NO_FATAL_FAILURE(set_clock(c.now));
    EXPECT_EQ(days_in_prev_month(), c.prev_month) << c.now;
    EXPECT_EQ(days_in_cur_month(), c.cur_month) << c.now;
    EXPECT_EQ(days_in_prev_year(), c.prev_year) << c.now;
    EXPECT_EQ(days_in_cur_year(), c.cur_year) << c.now;
  }
}

}  // namespace
