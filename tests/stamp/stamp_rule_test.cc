// The due rule as two pure functions: what the first bytes of a stamp
// file say about the last run, and whether a period has elapsed since.
#include <gtest/gtest.h>

#include <string>

#include "stamp/stamp.h"
#include "table/table.h"

namespace {

// Checks in two table-driven suites how stamp text becomes a day number and how that number
// decides whether a job is due. A row of the first table gives bytes and the expected result of
// stamp_last_run; a row of the second gives a period and two day numbers for period_elapsed. The
// suites share no state, but the results 0 and -1 of the first come back as last-run days in the
// second. A final test ties the day constant used in the second table to serial_day.
struct LastRunCase {
  const char* label;
  std::string bytes;  // what the read returned, terminated after it
  int expected;
};

// GoogleTest finds this overload by the argument's type, so it must stay in the namespace of the
// struct; a failure then shows the label.
void PrintTo(const LastRunCase& c, std::ostream* os) { *os << c.label; }

class LastRun : public ::testing::TestWithParam<LastRunCase> {};

TEST_P(LastRun, FromTheFirstEightBytes) {
  const LastRunCase& c = GetParam();
  EXPECT_EQ(stamp_last_run(c.bytes.c_str(), static_cast<int>(c.bytes.size())), c.expected)
      << "bytes \"" << c.bytes << "\"";
}

// Three outcomes are kept apart: fewer than eight bytes give stamp_unknown, text that does not
// convert gives 0, and three numbers that form no real date give -1.
const LastRunCase last_run_cases[] = {
    {"Digits", "20240115", 738900},
    {"FirstDay", "00010101", 1},
    {"Nothing", "", stamp_unknown},
    {"SevenBytes", "2024011", stamp_unknown},
    {"FiveBytes", "20240", stamp_unknown},
    {"Letters", "abcdefgh", 0},
    {"TrailingLetters", "2024ab15", 0},
    // Two numbers convert, the third finds the end of the eight bytes.
    {"DayBeyondTheEighthByte", "2024 01 ", 0},
    {"BlanksBeforeNumbers", "2024 1 5", serial_day(2024, 1, 5)},
    {"FebruaryTwentyNinthOfCommonYear", "20230229", -1},
    {"FebruaryTwentyNinthOfLeapYear", "20240229", serial_day(2024, 2, 29)},
    {"YearZero", "00000101", -1},
    {"MonthThirteen", "20241301", -1},
    {"NegativeDay", "202401-1", -1},
};

// The label becomes the end of the test name, so labels must be unique within a table and hold
// only letters and digits.
INSTANTIATE_TEST_SUITE_P(Stamp, LastRun, ::testing::ValuesIn(last_run_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

struct PeriodCase {
  const char* label;
  int kind;
  // Only the numeric rows set this; monthly and yearly rows pass 0 and rely on prev and cur.
  int days;
  int last;
  int today;
  int prev;
  int cur;
  int due;
};

void PrintTo(const PeriodCase& c, std::ostream* os) { *os << c.label; }

class Elapsed : public ::testing::TestWithParam<PeriodCase> {};

TEST_P(Elapsed, DueRule) {
  const PeriodCase& c = GetParam();
  EXPECT_EQ(period_elapsed(c.kind, c.days, c.last, c.today, c.prev, c.cur), c.due)
      << "kind " << c.kind << " days " << c.days << " diff " << c.today - c.last;
}

constexpr int jan22 = 738907;  // 2024-01-22
constexpr int M = period_monthly;
constexpr int Y = period_yearly;
constexpr int N = period_numeric;

// Numeric rows are due when today - last reaches days, or when the stamp lies ahead of today.
// Monthly and yearly rows are due when the difference equals cur or is at least prev: with prev 31
// and cur 28, 28 is due, 29 and 30 are not, 31 is again. A stamp ahead is not due there.
const PeriodCase period_cases[] = {
    {"SevenDaysOfSeven", N, 7, jan22 - 7, jan22, 0, 0, 1},
    {"SixDaysOfSeven", N, 7, jan22 - 6, jan22, 0, 0, 0},
    {"LongOverdue", N, 7, jan22 - 400, jan22, 0, 0, 1},
    {"SameDayPeriodOne", N, 1, jan22, jan22, 0, 0, 0},
    {"PeriodZeroSameDay", N, 0, jan22, jan22, 0, 0, 1},
    {"StampOneDayAheadNumeric", N, 7, jan22 + 1, jan22, 0, 0, 1},
    {"StampFarAheadNumeric", N, 1000, jan22 + 500, jan22, 0, 0, 1},
    // A text that does not convert is day 0, an impossible date day -1.
    {"NoDateUpToToday", N, jan22, 0, jan22, 0, 0, 1},
    {"NoDateBeyondToday", N, jan22 + 1, 0, jan22, 0, 0, 0},
    {"ImpossibleDateDayAfter", N, jan22 + 1, -1, jan22, 0, 0, 1},
    {"ImpossibleDateTwoDaysAfter", N, jan22 + 2, -1, jan22, 0, 0, 0},
    {"LargestDays", N, 2143038819, -1, 2143038819, 0, 0, 1},
    // February of a common year: cur 28, prev 31.
    {"MonthlyEqualsCur", M, 0, 100, 128, 31, 28, 1},
    {"MonthlyAboveCurBelowPrev", M, 0, 100, 129, 31, 28, 0},
    {"MonthlyJustBelowPrev", M, 0, 100, 130, 31, 28, 0},
    {"MonthlyReachesPrev", M, 0, 100, 131, 31, 28, 1},
    {"MonthlyBeyondPrev", M, 0, 100, 200, 31, 28, 1},
    {"MonthlyBelowCur", M, 0, 100, 127, 31, 28, 0},
    // March: cur 31, prev 28.
    {"MonthlyReachesShorterPrev", M, 0, 100, 128, 28, 31, 1},
    {"MonthlyBelowShorterPrev", M, 0, 100, 127, 28, 31, 0},
    {"MonthlySameDay", M, 0, jan22, jan22, 31, 31, 0},
    {"MonthlyStampAhead", M, 0, jan22 + 1, jan22, 31, 31, 0},
    {"MonthlyNoDate", M, 0, 0, jan22, 31, 31, 1},
    {"YearlyEqualsShorterCur", Y, 0, 1000, 1365, 366, 365, 1},
    {"YearlyBelowCurAndPrev", Y, 0, 1000, 1364, 366, 365, 0},
    {"YearlyReachesShorterPrev", Y, 0, 1000, 1365, 365, 366, 1},
    {"YearlyBelowShorterPrev", Y, 0, 1000, 1364, 365, 366, 0},
    {"YearlyStampAhead", Y, 0, jan22 + 1, jan22, 365, 366, 0},
    {"YearlyImpossibleDate", Y, 0, -1, jan22, 365, 366, 1},
};

INSTANTIATE_TEST_SUITE_P(Stamp, Elapsed, ::testing::ValuesIn(period_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

// The rows use jan22 only relative to itself and would pass with a wrong constant; this catches
// one.
TEST(Stamp, WorkedDayNumber) {
  // The table above counts from this value.
  EXPECT_EQ(serial_day(2024, 1, 22), jan22);
}

}  // namespace
