// Warnings about legal but likely mistaken table lines, each with its
// line number, and the reader's own syntax errors.
#include <string>

#include "status_util.h"

namespace status_test {
namespace {

struct WarningCase {
  int line;
  const char* says;  // a part of the text that names the fault
};

class WarningsTest : public oberlag_test::Sandbox {};

TEST_F(WarningsTest, EveryKindWithItsLineNumber) {
  const std::string long_name(300, 'n');
  write_table(
      "# a comment, then a table written on another system\n"  // 1
      "1 0 dos echo hi\r\n"                                    // 2
      "MAILTO = root\n"                                        // 3
      "PATH=\t/bin\n"                                          // 4
      "7 0 twice first\n"                                      // 5
      "@monthly 0 twice second\n"                              // 6
      "@monthlyx 0 mx cmd\n"                                   // 7
      "@yearlyyy 0 yx cmd\n"                                   // 8
      "1 0 future cmd\n"                                       // 9
      "1 0 . cmd\n"                                            // 10
      "1 0 .. cmd\n"                                           // 11
      "1 0 " +
      long_name +
      " cmd\n"                   // 12
      "MAILTO=-oi\n"             // 13
      "this is no job\n"         // 14
      "99999999999 0 big cmd\n"  // 15
      "@daily 0 d cmd\n"         // 16
      "\r\n"                     // 17
      "1 0 huge " +
      std::string(200000, 'x') + "\n");  // 18
  write_file("spool/future", "20240301\n", 0600);

  const WarningCase want[] = {
      {2, "carriage return"},
      {3, "value of MAILTO begins with a blank"},
      {4, "value of PATH begins with a blank"},
      {6, "job `twice' shares its identifier, and so its timestamp file, with line 5"},
      {7, "period `@monthlyx' is read as @monthly"},
      {8, "period `@yearlyyy' is read as @yearly"},
      {9, "timestamp of job `future' is dated 2024-03-01, after 2024-01-22"},
      {10, "unusable job identifier on line 10"},
      {11, "unusable job identifier on line 11"},
      {12, "unusable job identifier on line 12"},
      {13, "MAILTO value `-oi' begins with \"-\""},
      {14, "Invalid syntax in "},
      {15, "number out of range on line 15"},
      {16, "Unknown named period on line 16"},
      {17, "carriage return"},
      {17, "Invalid syntax in "},
      {18, "command on line 18 too long to execute (200000 bytes, at most 131071)"},
  };

  Json doc = status_json({"--on", "2024-01-22"});
  const auto& got = doc["warnings"].items;
  std::string all;
  for (const Json& w : got)
    all += std::to_string(static_cast<int>(w["line"].n)) + ": " + w["text"].s + "\n";
  EXPECT_EQ(got.size(), std::size(want)) << all;
  for (const WarningCase& w : want) {
    bool found = false;
    for (const Json& g : got)
      found |= g["line"].n == w.line && g["text"].s.find(w.says) != std::string::npos;
    EXPECT_TRUE(found) << "line " << w.line << ": " << w.says << "\ngot:\n" << all;
  }
  // In line order.
  for (size_t i = 1; i < got.size(); i++) EXPECT_LE(got[i - 1]["line"].n, got[i]["line"].n);

  // Nothing of it reached the system log.
  EXPECT_EQ(log().size(), 0u);

  // The syntax errors are word for word those of oberlag -T.
  oberlag_test::RunResult t = run_scheduler({"-T"});
  EXPECT_EQ(t.status, 1);
  int reader_messages = 0;
  for (size_t at = 0, nl; (nl = t.err.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string m = t.err.substr(at, nl - at);
    ASSERT_EQ(m.rfind("oberlag: ", 0), 0u) << m;
    m = m.substr(9);
    reader_messages++;
    bool found = false;
    for (const Json& g : got) found |= g["text"].s == m;
    EXPECT_TRUE(found) << "oberlag -T said: " << m << "\ngot:\n" << all;
  }
  EXPECT_EQ(reader_messages, 8) << t.err;

  // The text report gives the same warnings on standard error.
  oberlag_test::RunResult r = run_status({"--on", "2024-01-22"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("oberlag-status: line 13: MAILTO value `-oi' begins with \"-\""),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("oberlag-status: line 2: "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("line 1:"), std::string::npos) << r.err;
}

// The environment that a job would be given, the one oberlag-status was
// started with and the assignments above its line, is measured as exec
// measures it: with an 8 MiB stack, twenty assignments of 120,000 bytes
// are more than it takes, and the job below them could never start.
TEST_F(WarningsTest, AJobWhoseEnvironmentIsTooLargeToExecute) {
  std::string t = "1 0 above true\n";
  for (int i = 0; i < 20; i++) t += "V" + std::to_string(i) + "=" + std::string(120000, 'v') + "\n";
  write_table(t + "1 0 below true\n");
  write_file("start", "#!/bin/sh\nulimit -s 8192\nexec " + status_binary() + " \"$@\"\n", 0755);
  oberlag_test::RunOptions o;
  o.argv0 = path("start");
  Json doc = status_json({"--on", "2024-01-22"}, o);
  const auto& got = doc["warnings"].items;
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["line"].n, 22);
  EXPECT_EQ(got[0]["text"].s.rfind(table() + ": environment of the job on line 22 too large to "
                                             "execute (",
                                   0),
            0u)
      << got[0]["text"].s;
  EXPECT_EQ(doc["jobs"].items.size(), 2u) << "the job is still a row of the report";
}

// A reader without root cannot open the stamps: it is told so once for
// each stamp file, although two lines share this one.
TEST_F(WarningsTest, AnUnreadableStampIsNamedOnce) {
  write_table("1 0 job true\n1 0 job true\n1 0 other true\n");
  write_file("spool/job", "20240120\n", 0600);
  write_file("spool/other", "20240120\n", 0600);
  oberlag_test::RunResult r = status_now({"--on", "2024-01-22"}, true);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "oberlag-status: line 1: timestamp file of job `job': open: Permission denied\n"
            "oberlag-status: line 2: job `job' shares its identifier, and so its timestamp "
            "file, with line 1\n"
            "oberlag-status: line 3: timestamp file of job `other': open: Permission denied\n");
}

TEST_F(WarningsTest, CleanLinesGiveNone) {
  write_table(
      "# MAILTO = root in a comment is no assignment\n"
      "MAILTO=root\n"
      "MAILTO=\n"
      "X=a -b\n"
      "   \t\n"
      "A=1 # not a comment\n"
      "7 0 backup echo  \t trailing blanks  \n"
      "@monthly 0 m cmd\n"
      "@yearly 0 y cmd\n"
      "1 0 a-long-but-fine-name.with.dots cmd\n"
      "1 0 line\\\n"
      "continued cmd\n"
      "1 0 today cmd\n");
  write_file("spool/today", "20240122\n", 0600);
  Json doc = status_json({"--on", "2024-01-22"});
  EXPECT_EQ(doc["warnings"].items.size(), 0u)
      << (doc["warnings"].items.empty() ? "" : doc["warnings"].items[0]["text"].s);
  EXPECT_EQ(doc["jobs"].items.size(), 6u);
  // The continued line is one logical line: the job after it is line 12.
  EXPECT_EQ(job_at_line(doc, 12)["name"].s, "today");
}

}  // namespace
}  // namespace status_test
