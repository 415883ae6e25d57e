// Hostile tables through the real binary: a very long table, a logical
// line of 10 MiB, NUL bytes, bytes that are not UTF-8 and CR-LF line
// ends.  The reader treats every byte but the few its grammar names as an
// ordinary character, so each case has one exact outcome.
#include <string>
#include <vector>

#include "fault_util.h"
#include "harness.h"

using oberlag_test::RunResult;
using oberlag_test::Sandbox;
using namespace faults_test;

namespace {

std::string body_of(const oberlag_test::MailCall& m) {
  size_t at = m.input.find("\n\n");
  return at == std::string::npos ? "" : m.input.substr(at + 2);
}

class Tables : public Sandbox {
 protected:
  std::string invalid(int line) {
    return "Invalid syntax in " + table() + " on line " + std::to_string(line) +
           " - skipping this line";
  }
};

// 100,000 lines: assignments and jobs in turn and one faulty line at the
// end.  Every line is counted, the assignments above the last job all
// reach it, and the one fault is found by -T.
TEST_F(Tables, HundredThousandLines) {
  constexpr int lines = 100000;
  std::string t;
  std::string last_v[10];
  for (int i = 1; i < lines - 1; i++) {
    if (i % 2 == 1) {
      t += "V" + std::to_string(i % 10) + "=" + std::to_string(i) + "\n";
      last_v[i % 10] = std::to_string(i);
    } else {
      t += "1 0 job" + std::to_string(i) + " true\n";
    }
  }
  t += "1 0 last echo $V1 $V3 $V5 $V7 $V9\n";  // line 99,999
  t += "not a line of any kind\n";
  write_table(t);

  RunResult test = run({"-T", "-S", spool(), "-t", table()}, at());
  EXPECT_EQ(test.status, 1);
  EXPECT_EQ(test.err, "oberlag: " + invalid(lines) + "\n");

  RunResult r = run({"-d", "-S", spool(), "-t", table(), "last"}, at(start_time, 120));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<oberlag_test::MailCall> m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(body_of(m[0]), last_v[1] + " " + last_v[3] + " " + last_v[5] + " " + last_v[7] + " " +
                               last_v[9] + "\n");
  EXPECT_EQ(read_file("spool/last"), start_stamp);
  EXPECT_EQ(log_texts().back(), "Normal exit (1 job run)");
}

// Logical lines of 10 MiB: a comment joined from ten physical lines, a
// line of no kind, and a job whose command is too long for the kernel to
// execute.  The first is blank, the second one complaint, the third runs
// and fails in its own child, which reports into the mailed output; the
// job after them runs as usual.
TEST_F(Tables, TenMebibyteLogicalLines) {
  const std::string mib(1024 * 1024, 'y');
  std::string t = "#";
  for (int i = 0; i < 10; i++) t += mib + "\\\n";
  t += "\n";  // line 1 ends with the empty line
  t += "zz";  // line 2
  for (int i = 0; i < 10; i++) t += mib;
  t += "\n1 0 big :";  // line 3
  for (int i = 0; i < 10; i++) t += " " + mib;
  t += "\n1 0 after echo after-ran\n";  // line 4
  write_table(t);

  RunResult r = run({"-d", "-S", spool(), "-t", table()}, at(start_time, 240));
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  std::vector<std::string> texts = log_texts();
  EXPECT_EQ(count_of(texts, invalid(2)), 1);
  EXPECT_EQ(count_of(texts, "Job `big' terminated (exit status: 1) (mailing output)"), 1);
  EXPECT_EQ(count_of(texts, "Job `after' terminated (mailing output)"), 1);
  EXPECT_EQ(texts.back(), "Normal exit (2 jobs run)");
  EXPECT_EQ(read_file("spool/big"), start_stamp);
  EXPECT_EQ(read_file("spool/after"), start_stamp);
  std::vector<std::string> bodies;
  for (const auto& m : mails()) bodies.push_back(body_of(m));
  std::sort(bodies.begin(), bodies.end());
  EXPECT_EQ(bodies, (std::vector<std::string>{"after-ran\n",
                                              "oberlag: execl() error: Argument list too long\n"}));
}

struct ByteCase {
  const char* label;
  std::string table;
  std::string job;   // the identifier the reader registers
  std::string body;  // what the job writes
  std::vector<int> invalid_lines;
};

void PrintTo(const ByteCase& c, std::ostream* os) { *os << c.label; }

class Bytes : public Tables, public ::testing::WithParamInterface<ByteCase> {};

TEST_P(Bytes, ReadAsPlainBytes) {
  const ByteCase& c = GetParam();
  write_table(c.table);
  RunResult r = run({"-d", "-S", spool(), "-t", table()}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  for (int line : c.invalid_lines) EXPECT_EQ(count_of(texts, invalid(line)), 1) << line;
  int errors = 0;
  for (const auto& e : log()) errors += e.severity == 3;  // LOG_ERR
  EXPECT_EQ(errors, static_cast<int>(c.invalid_lines.size()));
  EXPECT_EQ(count_of(texts, "Job `" + c.job + "' terminated (mailing output)"), 1);
  EXPECT_EQ(read_file("spool/" + c.job), start_stamp);
  std::vector<oberlag_test::MailCall> m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(body_of(m[0]), c.body);
  EXPECT_NE(m[0].input.find("Subject: Oberlag job '" + c.job + "' on "), std::string::npos);
}

using namespace std::string_literals;

INSTANTIATE_TEST_SUITE_P(
    Faults, Bytes,
    ::testing::Values(
        // NUL bytes are dropped wherever they stand: a line of them is blank.
        ByteCase{"NulBytes", "\0\0\0\0\0\0\n\0\n1 0 a\0b echo x\0y\n"s, "ab", "xy\n", {}},
        // Bytes that are not UTF-8 in the identifier, the command and an
        // assignment; the stamp file takes the identifier's bytes.  The
        // shell keeps such a name out of its children's environment, so the
        // job reads its own initial one.
        ByteCase{
            "InvalidUtf8",
            "\xe2\x82=\xc3\x28\n1 0 \xff\xfe\xc3\x28 echo \xe2\x82; xargs -0 -n 1 < /proc/$$/environ | grep '^\xe2\x82='\n"s,
            "\xff\xfe\xc3\x28",
            "\xe2\x82\n\xe2\x82=\xc3\x28\n",
            {}},
        // A carriage return is an ordinary byte: it ends the command and the
        // value, and a line holding only one is of no kind.
        ByteCase{"CrLf", "A=b\r\n1 0 crlf echo \"[$A]\"\r\n\r\n"s, "crlf", "[b\r]\r\n", {3}}),
    [](const auto& tested) { return std::string(tested.param.label); });

}  // namespace
