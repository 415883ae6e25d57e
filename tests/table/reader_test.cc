// The records that load_table builds from a table file: their fields,
// the environment run each job sees, line numbers and pattern indices,
// and the conversion of counts.  Each test loads a table from a scratch
// directory of its own, as main does: from inside the spool directory,
// with the table named relative to the start directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "exec/exec_state.h"
#include "log/log.h"
#include "settings/settings.h"
#include "table/table.h"
#include "table/table_inner.h"

namespace {

using namespace std::string_literals;

struct Job {
  int period_days, period_kind, delay_min;
  std::string name, command;
  int line_no, arg_index;
  pid_t run_pid, mail_pid;
  int env_upto;  // index into the environment list, -1 for none
};

struct Message {
  int level;
  std::string text;
};

struct Loaded {
  std::vector<Job> jobs;
  std::vector<std::string> env;
  std::vector<Message> messages;
  int lines = 0;       // cur_line after the load
  int complaints = 0;  // complaints added by the load
};

std::vector<Message>* captured = nullptr;

void capture(int level, const char* text, const char* reason) {
  std::string t = text;
  if (reason != nullptr) t += ": "s + reason;
  captured->push_back({level, t});
}

class Reader : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/oberlag-table-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    spool_ = dir_ + "/spool";
    ASSERT_EQ(mkdir(spool_.c_str(), 0755), 0);
    old_cwd_ = open(".", O_RDONLY | O_DIRECTORY);
    ASSERT_NE(old_cwd_, -1);
    // A decoy of the same name in the spool directory: the load must
    // read the one beside the start directory.
    write(spool_ + "/T", "not a table line\n");
  }

  void TearDown() override {
    message_hook = nullptr;
    captured = nullptr;
    if (old_cwd_ != -1) {
      EXPECT_EQ(fchdir(old_cwd_), 0);
      close(old_cwd_);
    }
    std::string cmd = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(system(cmd.c_str()), 0);
  }

  static void write(const std::string& path, std::string_view bytes) {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(f.good()) << path;
  }

  Loaded load(std::string_view table, std::vector<std::string> patterns = {"*"}) {
    Loaded out;
    write(dir_ + "/T", table);
    std::vector<char*> pattern_ptrs;
    for (auto& p : patterns) pattern_ptrs.push_back(p.data());
    settings.oberlagtab = "T";
    settings.spooldir = spool_.c_str();
    settings.args = pattern_ptrs.data();
    settings.nargs = static_cast<int>(pattern_ptrs.size());
    captured = &out.messages;
    message_hook = capture;

    int start = open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_NE(start, -1);
    int spool = open(spool_.c_str(), O_RDONLY | O_DIRECTORY);
    EXPECT_NE(spool, -1);
    // The load depends on no current directory: it stands elsewhere.
    EXPECT_EQ(chdir("/"), 0);
    int before = complaints;
    load_table(start, spool);
    out.complaints = complaints - before;
    out.lines = cur_line;
    close(start);
    close(spool);
    message_hook = nullptr;
    captured = nullptr;

    char cwd[4096];
    EXPECT_NE(getcwd(cwd, sizeof cwd), nullptr);
    EXPECT_EQ(std::string(cwd), "/") << "the load changes no directory";

    std::vector<env_record*> envs;
    for (env_record* e = first_env_rec; e != nullptr; e = e->next_rec) {
      envs.push_back(e);
      out.env.push_back(e->assignment);
    }
    EXPECT_EQ(env_list_tail, envs.empty() ? nullptr : envs.back());
    job_record* last = nullptr;
    for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
      int upto = -1;
      if (j->env_upto != nullptr) {
        for (size_t i = 0; i < envs.size(); i++)
          if (envs[i] == j->env_upto) upto = static_cast<int>(i);
        EXPECT_NE(upto, -1) << "env_upto points outside the environment list";
      }
      out.jobs.push_back({j->period_days, j->period_kind, j->delay_min, j->name, j->shell_command,
                          j->line_no, j->arg_index, exec_of(j)->run_pid, exec_of(j)->mail_pid,
                          upto});
      last = j;
    }
    EXPECT_EQ(job_list_tail, last);
    return out;
  }

  std::string dir_, spool_;
  int old_cwd_ = -1;
};

std::string one_line(const Loaded& l) {
  std::string s = "lines " + std::to_string(l.lines) + ", " + std::to_string(l.jobs.size()) +
                  " jobs, " + std::to_string(l.env.size()) + " assignments";
  for (auto& m : l.messages) s += "\n  message: " + m.text;
  return s;
}

TEST(ParseCount, BoundsAndLeadingZeros) {
  const struct {
    const char* digits;
    int value;
  } cases[] = {
      {"0", 0},
      {"000", 0},
      {"7", 7},
      {"0002147483647", 2147483647},
      {"2147483647", 2147483647},
      {"2147483648", -1},
      {"4294967295", -1},
      {"4294967296", -1},  // 0 if cut to 32 bits
      {"4294967303", -1},  // 7 if cut to 32 bits
      {"9223372036854775807", -1},
      {"9223372036854775808", -1},
      {"18446744073709551616", -1},  // 0 if cut to 64 bits
      {"99999999999999999999999", -1},
      {"00000000000000000000000000000000000000000000000000000000000012", 12},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_count(c.digits), c.value) << c.digits;
}

TEST_F(Reader, AssignmentTextAsBuilt) {
  const struct {
    const char* line;
    const char* assignment;
  } cases[] = {
      {"  PATH = /bin ", "PATH= /bin "},
      {"  PATH = /bin:/usr/bin ", "PATH= /bin:/usr/bin "},
      {"X = y", "X= y"},
      {"X=", "X="},
      {"A=1 # note", "A=1 # note"},
      {"a=b=c", "a=b=c"},
      {"\tTAB\t=\tv\t", "TAB=\tv\t"},
      {"1 = 5 job cmd", "1= 5 job cmd"},  // an assignment before it is a job
      {"@monthly=x", "@monthly=x"},
  };
  for (const auto& c : cases) {
    Loaded l = load(c.line + "\n"s);
    ASSERT_EQ(l.env.size(), 1u) << c.line << "\n" << one_line(l);
    EXPECT_EQ(l.env[0], c.assignment) << c.line;
    EXPECT_TRUE(l.jobs.empty()) << c.line;
    EXPECT_EQ(l.complaints, 0) << c.line;
  }
}

TEST_F(Reader, JobFields) {
  const struct {
    const char* line;
    int period_days, period_kind, delay_min;
    const char* name;
    const char* command;
  } cases[] = {
      {"1 5 job1 echo hi  ", 1, period_numeric, 5, "job1", "echo hi  "},
      {"\t 7\t\t10 \tj \t a  b\t", 7, period_numeric, 10, "j", "a  b\t"},
      {"0 0 zero c", 0, period_numeric, 0, "zero", "c"},
      {"2147483647 2147483647 max c", 2147483647, period_numeric, 2147483647, "max", "c"},
      {"007 0010 lead c", 7, period_numeric, 10, "lead", "c"},
      {"1 0 j echo # not a comment", 1, period_numeric, 0, "j", "echo # not a comment"},
      {"1 0 j.x*? a=b", 1, period_numeric, 0, "j.x*?", "a=b"},
      {"1 0 j cmd\r", 1, period_numeric, 0, "j", "cmd\r"},
      {"@monthly 3 m c", 0, period_monthly, 3, "m", "c"},
      {"@monthl 3 m c", 0, period_monthly, 3, "m", "c"},
      {"@monthlyx 3 m c", 0, period_monthly, 3, "m", "c"},
      {"@yearly 0 y c", 0, period_yearly, 0, "y", "c"},
      {"@yearlyx 0 y c", 0, period_yearly, 0, "y", "c"},
      {"  @yearly\t2147483647 y c d ", 0, period_yearly, 2147483647, "y", "c d "},
  };
  for (const auto& c : cases) {
    Loaded l = load(c.line + "\n"s);
    ASSERT_EQ(l.jobs.size(), 1u) << c.line << "\n" << one_line(l);
    const Job& j = l.jobs[0];
    EXPECT_EQ(j.period_days, c.period_days) << c.line;
    EXPECT_EQ(j.period_kind, c.period_kind) << c.line;
    EXPECT_EQ(j.delay_min, c.delay_min) << c.line;
    EXPECT_EQ(j.name, c.name) << c.line;
    EXPECT_EQ(j.command, c.command) << c.line;
    EXPECT_EQ(j.line_no, 1) << c.line;
    EXPECT_EQ(j.arg_index, 0) << c.line;
    EXPECT_EQ(j.run_pid, 0) << c.line;
    EXPECT_EQ(j.mail_pid, 0) << c.line;
    EXPECT_EQ(j.env_upto, -1) << c.line;
    EXPECT_EQ(l.complaints, 0) << c.line;
    EXPECT_TRUE(l.env.empty()) << c.line;
  }
}

// Every faulty line gives exactly one error, counted once, and leaves
// nothing in either list.
TEST_F(Reader, FaultyLinesReportedAndSkipped) {
  const std::string syntax = "Invalid syntax in T on line 2 - skipping this line";
  const std::string range = "T: number out of range on line 2, skipping";
  const std::string named = "T: Unknown named period on line 2, skipping";
  const struct {
    const char* line;
    const std::string& message;
  } cases[] = {
      {"1 5 a/b cmd", syntax},
      {"1 5 job", syntax},
      {"1 5 job ", syntax},
      {"1 job cmd", syntax},
      {"-1 5 job cmd", syntax},
      {"x 5 job cmd", syntax},
      {"\r", syntax},
      {"1\r5 job cmd", syntax},
      {"@ 5 job cmd", syntax},
      {"=value", syntax},
      {"2147483648 0 job cmd", range},
      {"0 2147483648 job cmd", range},
      {"99999999999999999999999 99999999999999999999999 job cmd", range},
      {"4294967296 0 job cmd", range},
      {"@monthly 2147483648 job cmd", range},
      {"@daily 99999999999 job cmd", range},  // the delay is tested first
      {"@daily 5 job cmd", named},
      {"@yearl 5 job cmd", named},
      {"@month 5 job cmd", named},
      {"@Monthly 5 job cmd", named},
      {"@YEARLY 5 job cmd", named},
  };
  for (const auto& c : cases) {
    Loaded l = load("# above\n"s + c.line + "\n1 0 after c\n");
    ASSERT_EQ(l.messages.size(), 1u) << c.line << "\n" << one_line(l);
    EXPECT_EQ(l.messages[0].level, LOG_ERR) << c.line;
    EXPECT_EQ(l.messages[0].text, c.message) << c.line;
    EXPECT_EQ(l.complaints, 1) << c.line;
    EXPECT_TRUE(l.env.empty()) << c.line;
    ASSERT_EQ(l.jobs.size(), 1u) << c.line << "\n" << one_line(l);
    EXPECT_EQ(l.jobs[0].name, "after") << c.line;
    EXPECT_EQ(l.jobs[0].line_no, 3) << c.line;
  }
}

TEST_F(Reader, BlankAndCommentLinesRegisterNothing) {
  const char* tables[] = {
      "", "\n", "\n\n\n", "# only\n", "  # note\n\t#\n   \n\t\n", "#", "   ", "\\# x\n",
  };
  for (const char* t : tables) {
    Loaded l = load(t);
    EXPECT_TRUE(l.jobs.empty() && l.env.empty() && l.messages.empty()) << "[" << t << "]\n"
                                                                       << one_line(l);
    EXPECT_EQ(first_job_rec, nullptr);
    EXPECT_EQ(first_env_rec, nullptr);
  }
}

// env_upto is the environment list's tail when the job was registered:
// the assignments from the head through it are those above the job.
TEST_F(Reader, EnvUptoIsTheLastAssignmentAbove) {
  Loaded l = load(
      "1 0 early c\n"
      "A=1\n"
      "1 0 mid c\n"
      "1 0 mid2 c\n"
      "B=2\n"
      "bad line\n"
      "C=3\n"
      "@monthly 0 late c\n"
      "# end\n");
  ASSERT_EQ(l.env, (std::vector<std::string>{"A=1", "B=2", "C=3"}));
  ASSERT_EQ(l.jobs.size(), 4u) << one_line(l);
  const struct {
    const char* name;
    int env_upto;
  } expected[] = {{"early", -1}, {"mid", 0}, {"mid2", 0}, {"late", 2}};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(l.jobs[i].name, expected[i].name);
    EXPECT_EQ(l.jobs[i].env_upto, expected[i].env_upto) << expected[i].name;
  }

  Loaded none = load("1 0 a c\n2 0 b c\n");
  EXPECT_EQ(first_env_rec, nullptr);
  ASSERT_EQ(none.jobs.size(), 2u);
  for (const Job& j : none.jobs) EXPECT_EQ(j.env_upto, -1) << j.name;
}

TEST_F(Reader, PatternIndexOfFirstMatchingPattern) {
  const struct {
    std::vector<std::string> patterns;
    const char* name;
    int arg_index;
  } cases[] = {
      {{"b*", "*"}, "backup", 0},
      {{"b*", "*"}, "clean", 1},
      {{"b*"}, "clean", -1},
      {{"*", "b*"}, "backup", 0},
      {{"clean", "backup", "b*"}, "backup", 1},
      {{"?ackup"}, "backup", 0},
      {{"[ab]*"}, "clean", -1},
      {{"*"}, ".hidden", 0},     // no FNM_PERIOD
      {{"\\*x", "*"}, "*x", 0},  // a backslash quotes
      {{"\\*x", "*"}, "ax", 1},
      {{"Backup"}, "backup", -1},
  };
  for (const auto& c : cases) {
    Loaded l = load("1 0 "s + c.name + " cmd\n", c.patterns);
    ASSERT_EQ(l.jobs.size(), 1u) << c.name;
    EXPECT_EQ(l.jobs[0].arg_index, c.arg_index) << c.name << " against " << c.patterns[0];
  }
}

// Logical lines: a backslash-newline joins with one space and counts as
// one line; other backslashes go, NUL bytes go, a final backslash stays.
TEST_F(Reader, LogicalLines) {
  const struct {
    std::string table;
    const char* command;  // of the one job
    int line_no;
    int lines;  // logical lines in the file
  } cases[] = {
      {"# c\n1 0 j echo a\\\nb\n", "echo a b", 2, 3},
      {"1 0 j a\\\\\nb\n", "a b", 1, 2},      // two backslashes still continue
      {"1 0 j a\\\n  b \n", "a   b ", 1, 2},  // the break adds one space to the blanks
      {"1\\\n0\\\nj\\\nc\n", "c", 1, 2},      // each break becomes a separator
      {"1 0 j a\\b\\c\n", "abc", 1, 2},       // backslashes quote nothing
      {"1 0 j a\\\\b\n", "ab", 1, 2},
      {"1 0 j cmd\\\n\n", "cmd\n", 1, 2},  // a break followed by a newline stays
      {"1 0 j cmd\\\n", "cmd\n", 1, 1},    // ... and so does one at the end
      {"1 0 j cmd\\", "cmd\\", 1, 1},      // the very last byte
      {"1 0 j cmd\\\\", "cmd\\", 1, 1},
      {"1 0 j cmd", "cmd", 1, 1},    // no final newline
      {"1 0 j cmd\n", "cmd", 1, 2},  // the final newline adds an empty line
      {"1 0 j a\0b\n"s, "ab", 1, 2},
      {"\0\n1 0 j c\0\n"s, "c", 2, 3},
      {"1\0 0 j c\n"s, "c", 1, 2},
      {"1 0 j c\0"s, "c", 1, 1},
      {"1 0 j c\\\0\nd\n"s, "c", 1, 3},  // a NUL between them ends the join
      {"1 0 j c\r\n", "c\r", 1, 2},
      {"\n\n# x\n1 0 j c\n", "c", 4, 5},
  };
  for (const auto& c : cases) {
    Loaded l = load(c.table);
    std::string shown = testing::PrintToString(c.table);
    ASSERT_EQ(l.jobs.size(), 1u) << shown << "\n" << one_line(l);
    EXPECT_EQ(l.jobs[0].command, c.command) << shown;
    EXPECT_EQ(l.jobs[0].line_no, c.line_no) << shown;
    EXPECT_EQ(l.lines, c.lines) << shown;
  }
}

TEST_F(Reader, NulBytesAreDroppedBeforeMatching) {
  Loaded l = load("@mon\0thly 0 m c\nA\0=1\n"s);
  ASSERT_EQ(l.jobs.size(), 1u) << one_line(l);
  EXPECT_EQ(l.jobs[0].period_kind, period_monthly);
  EXPECT_EQ(l.env, (std::vector<std::string>{"A=1"}));
}

// A lone backslash before an empty line makes a line of one newline,
// which is neither blank nor of any other kind.
TEST_F(Reader, BackslashBeforeEmptyLineIsSyntaxError) {
  Loaded l = load("\\\n\n1 0 j c\n");
  ASSERT_EQ(l.messages.size(), 1u) << one_line(l);
  EXPECT_EQ(l.messages[0].text, "Invalid syntax in T on line 1 - skipping this line");
  ASSERT_EQ(l.jobs.size(), 1u);
  EXPECT_EQ(l.jobs[0].line_no, 2);
}

TEST_F(Reader, LineNumbersAreLogicalAndIncrease) {
  Loaded l = load(
      "\n"                   // 1
      "1 0 a c\n"            // 2
      "# x\n"                // 3
      "A=1\n"                // 4
      "1 0 b c \\\n d\n"     // 5 (two physical lines)
      "bad\n"                // 6
      "@monthly 0 c c\n"     // 7
      "1 0 a c\n"            // 8: same name, another job
      "1 99999999999 x c\n"  // 9
      "1 0 e c");            // 10, no final newline
  ASSERT_EQ(l.messages.size(), 2u) << one_line(l);
  EXPECT_EQ(l.messages[0].text, "Invalid syntax in T on line 6 - skipping this line");
  EXPECT_EQ(l.messages[1].text, "T: number out of range on line 9, skipping");
  EXPECT_EQ(l.complaints, 2);
  EXPECT_EQ(l.lines, 10);
  std::vector<std::pair<std::string, int>> got;
  for (const Job& j : l.jobs) got.push_back({j.name, j.line_no});
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int>>{
                     {"a", 2}, {"b", 5}, {"c", 7}, {"a", 8}, {"e", 10}}));
  EXPECT_EQ(l.jobs[1].command, "c   d");  // its blank, the break, the next line's blank
}

// Lines up to the longest that could run, and many of them after a long
// one: the line arena grows and is rewound without losing a byte.  A
// line longer than that is refused unread.
TEST_F(Reader, LongLines) {
  const std::string command(longest_exec_string(), 'x');
  const std::string longest(longest_table_line(), 'x');
  // The longest assignment a job can still be given: 32 pages with the NUL.
  const std::string value(32 * 4096 - 4, 'v');
  std::string table = "1 0 long " + command + "\n" + "L=" + value + "y\n" + longest + "\n" +
                      "1 0 short c\n" + "1 0 again " + command.substr(1) + "z\n" + longest + "x\n" +
                      "1 0 last c";
  Loaded l = load(table);
  ASSERT_EQ(l.jobs.size(), 4u) << one_line(l);
  EXPECT_EQ(l.jobs[0].command, command);
  EXPECT_EQ(l.jobs[1].name, "short");
  EXPECT_EQ(l.jobs[1].command, "c");
  EXPECT_EQ(l.jobs[1].line_no, 4);
  EXPECT_EQ(l.jobs[2].command, command.substr(1) + "z");
  EXPECT_EQ(l.jobs[2].env_upto, 0);
  EXPECT_EQ(l.jobs[3].line_no, 7);
  ASSERT_EQ(l.env.size(), 1u);
  EXPECT_EQ(l.env[0], "L=" + value + "y");
  ASSERT_EQ(l.messages.size(), 2u);
  EXPECT_EQ(l.messages[0].text, "Invalid syntax in T on line 3 - skipping this line");
  EXPECT_EQ(l.messages[1].text, "T: line too long to run on line 6 (over " +
                                    std::to_string(longest_table_line()) + " bytes), skipping");
}

// A logical line whose length is exactly the size of the block holding it
// leaves no room for its terminator unless the block grows in time; the
// sanitizer build catches a terminator written past the block.
TEST_F(Reader, LinesFillingTheirBlockExactly) {
  const std::vector<size_t> lengths = {255, 256, 257, 511, 512, 513, 4095, 4096, 4097, 65536};
  std::string table;
  for (size_t n : lengths) {
    std::string head = "1 0 j" + std::to_string(n) + " ";
    table += head + std::string(n - head.size(), 'c') + "\n";
    table += "#" + std::string(n - 1, 'x') + "\n";
  }
  Loaded l = load(table);
  ASSERT_EQ(l.jobs.size(), lengths.size()) << one_line(l);
  for (size_t i = 0; i < lengths.size(); i++) {
    std::string head = "1 0 j" + std::to_string(lengths[i]) + " ";
    EXPECT_EQ(l.jobs[i].command, std::string(lengths[i] - head.size(), 'c'));
  }
  EXPECT_TRUE(l.messages.empty()) << one_line(l);
}

}  // namespace
