// Testing a table with -T as a user does: every faulty line gives its
// message with the logical line number on standard error and in the
// system log, and any of them makes the exit status 1.  Then a normal
// run, where the records show through what the jobs see.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "harness.h"
#include "test_util.h"

using oberlag_test::lines_of;
using oberlag_test::LogEntry;
using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;
using namespace std::string_literals;

namespace {

struct TableCase {
  const char* label;
  std::string table;
  std::string err;  // standard error, exactly
  int status;
  std::vector<std::string> args = {"-t", "oberlagtab"};
};

void PrintTo(const TableCase& c, std::ostream* os) { *os << c.label; }

std::string syntax(int line) {
  return "oberlag: Invalid syntax in oberlagtab on line " + std::to_string(line) +
         " - skipping this line\n";
}
std::string range(int line) {
  return "oberlag: oberlagtab: number out of range on line " + std::to_string(line) +
         ", skipping\n";
}
std::string named(int line) {
  return "oberlag: oberlagtab: Unknown named period on line " + std::to_string(line) +
         ", skipping\n";
}

std::string identifier(int line) {
  return "oberlag: oberlagtab: unusable job identifier on line " + std::to_string(line) +
         ", skipping\n";
}
std::string too_long(int line) {
  return "oberlag: oberlagtab: assignment on line " + std::to_string(line) +
         " too long to pass to a job, skipping\n";
}

const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
// The longest line that could run is 64 pages: twice the longest string
// the kernel passes to a program.
const size_t longest_line = 64 * page;
std::string overlong(int line) {
  return "oberlag: oberlagtab: line too long to run on line " + std::to_string(line) + " (over " +
         std::to_string(longest_line) + " bytes), skipping\n";
}
// A job line of exactly n bytes whose command is the longest that runs,
// its fields spread apart by blanks.
std::string job_line_of(size_t n) {
  std::string command(32 * page - 1, 'c');
  std::string fields = "1 0 j ";
  return "1" + std::string(n - fields.size() - command.size() + 1, ' ') + "0 j " + command;
}

class TestTable : public Sandbox, public ::testing::WithParamInterface<TableCase> {};

TEST_P(TestTable, MessagesAndStatus) {
  const TableCase& c = GetParam();
  write_table(c.table);
  // The table is named relative to the start directory, not the spool.
  write_file("spool/oberlagtab", "decoy line in the spool directory\n");
  std::vector<std::string> args = {"-T", "-S", "spool"};
  args.insert(args.end(), c.args.begin(), c.args.end());
  RunResult r = run(args);
  EXPECT_EQ(r.err, c.err);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, "");

  // The same errors, in the same order, reach the system log.
  std::vector<std::string> logged;
  for (const LogEntry& e : log()) {
    EXPECT_EQ(e.severity, LOG_ERR) << "-T logs nothing but errors: " << e.text;
    EXPECT_EQ(e.facility, LOG_CRON) << e.text;
    logged.push_back("oberlag: " + e.text);
  }
  EXPECT_EQ(logged, lines_of(c.err));
}

const std::string mib(1 << 20, 'x');
// The longest string the kernel passes to a program is 32 pages, NUL
// included: an assignment "V=..." of that length and no more.
const std::string longest_value(32 * 4096 - 3, 'v');

const TableCase table_cases[] = {
    {"Empty", "", "", 0},
    {"OnlyNewline", "\n", "", 0},
    {"BlanksAndComments", "# a\n\n  # note\n\t\n   \t  \n#", "", 0},
    {"Assignments", "  # note\nA=1 # note\nX = y\nX=\n  PATH = /bin \n1 = 5 j c\n", "", 0},
    {"GoodJobs",
     "1 5 job1 echo hi  \n0 0 zero c\n2147483647 2147483647 max c\n"
     "000000000000000000002147483647 0 lead c\n@monthly 0 m c\n@monthl 0 m c\n"
     "@monthlyx 0 m c\n@yearly 0 y c\n@yearlyx 0 y c\n1 0 dup c\n1 0 dup c\n",
     "", 0},
    {"SlashInIdentifier", "1 5 a/b cmd\n", syntax(1), 1},
    {"MissingCommand", "# x\n1 5 job\n1 5 job \n", syntax(2) + syntax(3), 1},
    {"DailyIsUnknown", "@daily 5 job1 cmd\n", named(1), 1},
    {"YearlShort", "\n@yearl 5 job1 cmd\n", named(2), 1},
    {"DelayBeforePeriodWord", "@daily 2147483648 job cmd\n", range(1), 1},
    {"PeriodTooLarge", "2147483648 0 j c\n", range(1), 1},
    {"DelayTooLarge", "0 2147483648 j c\n", range(1), 1},
    {"NoWrapAt32Bits", "4294967296 4294967303 j c\n", range(1), 1},
    {"BothTooLargeOneMessage", "99999999999999999999999 4294967296 j c\n", range(1), 1},
    {"NamedDelayTooLarge", "@monthly 99999999999999999999999 j c\n", range(1), 1},
    {"Continuation", "1 0 j echo a\\\nb\nbad\n", syntax(2), 1},
    {"ContinuationSeparatesFields", "1\\\n0\\\nj\\\necho\n", "", 0},
    {"ContinuedFaultyLine", "#\nbad \\\nstill bad\n1 0 j c\nbad again\n", syntax(2) + syntax(4), 1},
    {"BackslashThenEmptyLine", "\\\n\n1 0 j c\nbad\n", syntax(1) + syntax(3), 1},
    {"CarriageReturnLine", "1 0 j cmd\r\n\r\n", syntax(2), 1},
    {"CarriageReturnInFields", "1\r0 j c\n", syntax(1), 1},
    {"NulBytesDropped", "@mon\0thly 0 j c\n1\0 0 k c\n\0\nbad\0\n"s, syntax(4), 1},
    {"NoFinalNewline", "1 0 j c\nbad", syntax(2), 1},
    {"FinalBackslash", "1 0 j c\nbad\\", syntax(2), 1},
    {"ManyFaults", "1 0 a c\nA=1\nbad\n@daily 0 b c\n\n2147483648 0 c c\n# end\n1 0 e c\n\r",
     syntax(3) + named(4) + range(6) + syntax(9), 1},
    // A line that could run is read whatever its length; one byte more
    // and it is refused unread, as any line that long, but for a blank
    // line or a comment, which are ignored at any length.
    {"LongestJobLine", job_line_of(longest_line) + "\n", "", 0},
    {"JobLineTooLongToRun", job_line_of(longest_line + 1) + "\n1 0 k c\n", overlong(1), 1},
    {"LongFaultyLine", mib + "\n1 0 j c\n" + mib + "=" + mib + "\n" + mib + "\n",
     overlong(1) + overlong(3) + overlong(4), 1},
    {"LongCommentsAndBlankLines",
     "#" + mib + "\n" + std::string(longest_line + 9, ' ') + "# far\n" +
         std::string(longest_line + 1, '\t') + "\n" + "1 0 j c\n",
     "", 0},
    {"LongAssignmentAfterBlanks", "  \tV \t=" + mib + "\n", too_long(1), 1},
    // Identifiers that name no file of their own in the spool directory:
    // a run could never open their timestamp files.
    {"UnusableIdentifiers",
     "1 0 . c\n@monthly 0 .. c\n1 0 " + std::string(256, 'n') + " c\n1 0 " + std::string(255, 'n') +
         " c\n1 0 ... c\n1 0 .x c\n",
     identifier(1) + identifier(2) + identifier(3), 1},
    // A range fault is the one message of its line, as before.
    {"RangeBeforeIdentifier", "2147483648 0 . c\n", range(1), 1},
    {"LongestAssignment", "V=" + longest_value + "\n1 0 j c\n", "", 0},
    {"AssignmentTooLongForExec", "V=" + longest_value + "w\n1 0 j c\nV = " + longest_value + "\n",
     too_long(1) + too_long(3), 1},
    {"PatternsDoNotChangeTheCheck",
     "1 0 backup c\nbad\n",
     syntax(2),
     1,
     {"-t", "oberlagtab", "nomatch*"}},
    {"MissingTable",
     "",
     "oberlag: Error opening nosuch: No such file or directory\n"
     "oberlag: Aborted\n",
     1,
     {"-t", "nosuch"}},
    {"TableIsDirectory",
     "",
     "oberlag: Error reading spool: Is a directory\n"
     "oberlag: Aborted\n",
     1,
     {"-t", "spool"}},
};

INSTANTIATE_TEST_SUITE_P(Table, TestTable, ::testing::ValuesIn(table_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

// What a job sees comes from its record: the assignments above its line
// (as built, blanks kept), its command with a joined line, and a carriage
// return that stays part of the command.
class TableRun : public Sandbox {};

TEST_F(TableRun, JobsSeeTheirRecords) {
  const std::string d = dir();
  write_table("1 0 early printf '%s' \"${A-unset}\" > " + d +
              "/early\n"
              "A = one two \n"
              "1 0 mid printf '%s' \"$A|${B-unset}\" > " +
              d +
              "/mid\n"
              "  B=x=y\n"
              "# a comment between\n"
              "1 0 late printf '%s' \"$A|$B\" > " +
              d +
              "/late;\\\n"
              "printf '%s' joined >> " +
              d +
              "/late\n"
              "1 0 cr printf x > " +
              d + "/cr\r\n");
  RunResult r = run({"-d", "-f", "-n", "-t", "oberlagtab", "-S", "spool"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("early"), "unset") << "no assignment stands above the first job";
  EXPECT_EQ(read_file("mid"), " one two |unset");
  EXPECT_EQ(read_file("late"),
            " one two |x=y"
            "joined");
  struct stat st;
  EXPECT_EQ(stat(path("cr\r").c_str(), &st), 0) << "the carriage return ends the command";
  EXPECT_NE(stat(path("cr").c_str(), &st), 0);
  EXPECT_EQ(r.err.find("Invalid syntax"), std::string::npos) << r.err;
}

}  // namespace
