// Which jobs take part in a run and in which order they go, seen from
// outside: the order of the "Job `%s' started" notices of a run with -n,
// and of the notices of -u, which stamps the selected jobs in launch
// order without waiting for their delays.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;

namespace {

enum class Mode { run_now, update, update_now };

struct OrderCase {
  const char* label;
  std::string table;
  Mode mode;
  std::vector<std::string> patterns;
  std::vector<std::string> order;  // job names in the order they go
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.label; }

// The job names of the lines of text that match re, in order.
std::vector<std::string> names(const std::string& text, const std::string& re) {
  std::vector<std::string> found;
  std::regex line(re);
  for (std::sregex_iterator it(text.begin(), text.end(), line), end; it != end; ++it)
    found.push_back((*it)[1]);
  return found;
}

std::vector<std::string> spool_entries(const std::string& dir) {
  std::vector<std::string> entries;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return {"<no spool>"};
  while (dirent* e = readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
      entries.push_back(e->d_name);
  closedir(d);
  std::sort(entries.begin(), entries.end());
  return entries;
}

class Order : public Sandbox, public ::testing::WithParamInterface<OrderCase> {};

TEST_P(Order, OfLaunch) {
  const OrderCase& c = GetParam();
  write_table(c.table);
  std::vector<std::string> args = {"-d", "-t", "oberlagtab", "-S", "spool"};
  if (c.mode != Mode::update) args.push_back("-n");
  if (c.mode != Mode::run_now) args.push_back("-u");
  args.insert(args.end(), c.patterns.begin(), c.patterns.end());
  RunOptions o;
  o.fake_time = "2024-01-22 12:00:00";
  RunResult r = run(args, o);
  ASSERT_EQ(r.status, 0) << r.err;

  if (c.mode == Mode::run_now) {
    EXPECT_EQ(names(r.err, "Will run job `([^']*)'\n"), c.order) << r.err;
    EXPECT_EQ(names(r.err, "Job `([^']*)' started\n"), c.order) << r.err;
    std::string total = "Normal exit (" + std::to_string(c.order.size()) + " job" +
                        (c.order.size() == 1 ? "" : "s") + " run)\n";
    EXPECT_NE(r.err.find(total), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(names(r.err, "Updated timestamp for job `([^']*)' to 2024-01-22\n"), c.order)
        << r.err;
  }
  // Exactly the selected jobs have a stamp file: an unmatched job's file
  // is never even opened.
  std::vector<std::string> stamped = c.order;
  std::sort(stamped.begin(), stamped.end());
  stamped.erase(std::unique(stamped.begin(), stamped.end()), stamped.end());
  EXPECT_EQ(spool_entries(spool()), stamped);
  for (const std::string& j : stamped) EXPECT_EQ(read_file("spool/" + j), "20240122\n") << j;
}

const std::string delays = "1 10 one true\n1 5 two true\n1 5 three true\n";
const std::string clean_backup = "1 0 clean true\n1 30 backup true\n";
const std::string groups = "1 0 backup true\n1 5 clean true\n1 0 bin true\n1 0 zap true\n";
const std::string in_group = "1 5 a true\n1 0 zed true\n1 0 b true\n1 5 zz true\n";
const std::string twice = "1 5 dup true\n1 0 other true\n1 0 dup true\n";

const OrderCase order_cases[] = {
    // Delay first, then table line.
    {"DelayThenLine", delays, Mode::update, {}, {"two", "three", "one"}},
    {"DelayThenLineNow", delays, Mode::run_now, {}, {"two", "three", "one"}},
    // Patterns count only with -n.
    {"PatternsIgnoredWithoutNow", clean_backup, Mode::update, {"b*", "*"}, {"clean", "backup"}},
    {"PatternsFirstWithNow", clean_backup, Mode::run_now, {"b*", "*"}, {"backup", "clean"}},
    {"PatternsFirstWithNowUpdate",
     clean_backup,
     Mode::update_now,
     {"b*", "*"},
     {"backup", "clean"}},
    // backup and bin match "*" before "b*": they belong to its group.
    {"FirstMatchingPatternGroups",
     groups,
     Mode::run_now,
     {"c*", "*", "b*"},
     {"clean", "backup", "bin", "zap"}},
    {"DelayAndLineWithinGroup", in_group, Mode::run_now, {"z*", "*"}, {"zed", "zz", "b", "a"}},
    // Two lines, one name: two jobs sharing one file and one lock.
    {"SameIdentifierTwice", twice, Mode::run_now, {}, {"other", "dup", "dup"}},
    {"SameIdentifierTwiceUpdate", twice, Mode::update, {}, {"other", "dup", "dup"}},
    {"OnlyMatchingJobs", groups, Mode::run_now, {"b*"}, {"backup", "bin"}},
    {"NoJobMatches", groups, Mode::run_now, {"nothing*"}, {}},
    {"NoJobMatchesUpdate", groups, Mode::update, {"nothing*"}, {}},
};

INSTANTIATE_TEST_SUITE_P(Select, Order, ::testing::ValuesIn(order_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

}  // namespace
