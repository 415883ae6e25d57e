// The command line as a user meets it: usage and version texts, option
// errors and the order in which options take effect.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"
#include "test_util.h"

using oberlag_test::lines_of;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;

namespace {

constexpr const char* usage_text =
    "Usage:  oberlag [-s] [-f] [-n] [-d] [-q] [-e] [-g grace] [-t oberlagtab] [-S spooldir] "
    "[-r recorddir] [job] ...\n"
    "        oberlag [-S spooldir] [-r recorddir] -u [job] ...\n"
    "        oberlag [-V|-h]\n"
    "        oberlag -T [-t oberlagtab]\n"
    "\n"
    " -s  Serialize execution of jobs\n"
    " -f  Force execution of jobs, even before their time\n"
    " -n  Run jobs with no delay, implies -s\n"
    " -d  Don't fork to the background\n"
    " -q  Suppress stderr messages, only applicable with -d\n"
    " -u  Update the timestamps without actually running anything\n"
    " -t  Use this oberlagtab\n"
    " -V  Print version information\n"
    " -h  Print this message\n"
    " -T  Test an oberlagtab\n"
    " -S  Select a different spool directory\n"
    " -r  Keep a record of each job's runs in this directory\n"
    " -e  Exit with status 2 when a job fails, is killed or hits its time limit\n"
    " -g  Seconds a stop lets running jobs go on before it ends them\n"
    "\n"
    "See the manpage for more details.\n"
    "\n";

// The parts of the version text that are fixed: "Oberlag 2.3", one or
// more credit lines, an empty line, a contact line, and the empty line
// added by the line-writing call.
void expect_version_text(const std::string& out) {
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out.compare(out.size() - 2, 2, "\n\n"), 0) << "no trailing empty line:\n" << out;
  std::vector<std::string> lines = lines_of(out);
  ASSERT_GE(lines.size(), 5u) << out;
  EXPECT_EQ(lines[0], "Oberlag 2.3");
  EXPECT_EQ(lines.back(), "") << "the added empty line";
  const std::string& contact = lines[lines.size() - 2];
  EXPECT_FALSE(contact.empty()) << "exactly one trailing empty line expected:\n" << out;
  EXPECT_EQ(lines[lines.size() - 3], "") << "an empty line before the contact line";
  for (size_t i = 1; i + 3 < lines.size(); i++)
    EXPECT_FALSE(lines[i].empty()) << "credit line " << i << " is empty:\n" << out;
}

std::string bad_option(char letter, const std::string& name = "oberlag") {
  return name + ": invalid option: " + letter + "\ntype: `" + name + " -h' for more information\n";
}

class Cli : public Sandbox {};

TEST_F(Cli, UsageTextByteForByte) {
  RunResult r = run({"-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, usage_text);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(log().empty()) << "-h must not log anything";
}

TEST_F(Cli, VersionText) {
  RunResult r = run({"-V"});
  EXPECT_EQ(r.status, 0);
  expect_version_text(r.out);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(log().empty()) << "-V must not log anything";
}

// What the command line yields, for the cases decided by option parsing
// alone; "@spool" and "@table" stand for the sandbox's paths.
enum class Shows { usage, version, error, nothing };
struct OptionCase {
  const char* label;
  std::vector<std::string> args;
  int status;
  Shows shows;
  char letter;  // the letter named by the error message
};

void PrintTo(const OptionCase& c, std::ostream* os) { *os << c.label; }

class OptionOrder : public Sandbox, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionOrder, TakesEffectInOrder) {
  const OptionCase& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& a : c.args)
    args.push_back(a == "@spool" ? spool() : a == "@table" ? table() : a);
  write_file("-V", "");
  RunResult r = run(args);
  EXPECT_EQ(r.status, c.status);
  switch (c.shows) {
    case Shows::usage:
      EXPECT_EQ(r.out, usage_text);
      EXPECT_EQ(r.err, "");
      break;
    case Shows::version:
      expect_version_text(r.out);
      EXPECT_EQ(r.err, "");
      break;
    case Shows::error:
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, bad_option(c.letter));
      break;
    case Shows::nothing:
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "");
      break;
  }
  // Parsing happens before anything else, so nothing is logged.
  if (c.shows != Shows::nothing) {
    EXPECT_TRUE(log().empty());
  }
}

const OptionCase option_cases[] = {
    {"UnknownLetter", {"-x"}, 1, Shows::error, 'x'},
    {"UnknownAfterGoodOnes", {"-d", "-q", "-y"}, 1, Shows::error, 'y'},
    {"UnknownInCluster", {"-dqz"}, 1, Shows::error, 'z'},
    {"OnlyFirstBadOneReported", {"-k", "-j"}, 1, Shows::error, 'k'},
    {"DigitIsNoOption", {"-1"}, 1, Shows::error, '1'},
    {"TableWithoutArgument", {"-t"}, 1, Shows::error, 't'},
    {"SpoolWithoutArgument", {"-d", "-S"}, 1, Shows::error, 'S'},
    {"RecordsWithoutArgument", {"-d", "-r"}, 1, Shows::error, 'r'},
    {"GraceWithoutArgument", {"-d", "-g"}, 1, Shows::error, 'g'},
    {"TableLastAfterOperand", {"job", "-t"}, 1, Shows::error, 't'},
    {"VersionBeforeBad", {"-V", "-x"}, 0, Shows::version, 0},
    {"BadBeforeVersion", {"-x", "-V"}, 1, Shows::error, 'x'},
    {"HelpBeforeBad", {"-h", "-x"}, 0, Shows::usage, 0},
    {"BadBeforeHelp", {"-x", "-h"}, 1, Shows::error, 'x'},
    {"VersionBeforeMissingArgument", {"-V", "-t"}, 0, Shows::version, 0},
    {"VersionBeforeHelp", {"-V", "-h"}, 0, Shows::version, 0},
    {"HelpBeforeVersion", {"-h", "-V"}, 0, Shows::usage, 0},
    {"HelpInCluster", {"-dh"}, 0, Shows::usage, 0},
    {"VersionAfterOperands", {"job1", "job2", "-V"}, 0, Shows::version, 0},
    {"HelpAfterOtherOptions", {"-s", "-f", "-n", "-u", "-T", "-h"}, 0, Shows::usage, 0},
    // -t swallows the next word, so "-V" is a table path here (an empty
    // file of that name exists), and "--" makes "-V" an operand: neither
    // prints the version.
    {"VersionAsTableArgument", {"-d", "-q", "-S", "@spool", "-t", "-V"}, 0, Shows::nothing, 0},
    {"VersionAfterDoubleDash",
     {"-d", "-q", "-S", "@spool", "-t", "@table", "--", "-V"},
     0,
     Shows::nothing,
     0},
};

INSTANTIATE_TEST_SUITE_P(Options, OptionOrder, ::testing::ValuesIn(option_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

// The grace of -g is whole seconds: anything else is said, with the hint,
// and exit status 1, before anything else happens.
TEST_F(Sandbox, AGraceThatIsNoNumberOfSecondsIsRefused) {
  for (const char* grace : {"", "x", "1.5", "-3", "10s", "99999999999"}) {
    SCOPED_TRACE(grace);
    RunResult r = run_scheduler({"-d", "-g", grace});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("oberlag: -g wants whole seconds, not `") + grace +
                         "'\ntype: `oberlag -h' for more information\n");
  }
  EXPECT_TRUE(log().empty());
  RunResult r = run_scheduler({"-d", "-q", "-g", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
