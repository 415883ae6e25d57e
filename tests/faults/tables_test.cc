// Hostile tables through the real binary: a very long table, logical
// lines of 10 and 64 MiB, NUL bytes, bytes that are not UTF-8 and CR-LF line
// ends.  The reader treats every byte but the few its grammar names as an
// ordinary character, so each case has one exact outcome.
#include <fcntl.h>
#include <unistd.h>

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
  std::string too_long_to_run(int line) {
    return table() + ": line too long to run on line " + std::to_string(line) + " (over " +
           std::to_string(64 * sysconf(_SC_PAGESIZE)) + " bytes), skipping";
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

  RunResult test = run_scheduler({"-T"}, at());
  EXPECT_EQ(test.status, 1);
  EXPECT_EQ(test.err, "oberlag: " + invalid(lines) + "\n");

  RunResult r = run_scheduler({"-d", "last"}, at(start_time, 120));
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<oberlag_test::MailCall> m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(body_of(m[0]), last_v[1] + " " + last_v[3] + " " + last_v[5] + " " + last_v[7] + " " +
                               last_v[9] + "\n");
  EXPECT_EQ(read_file("spool/last"), start_stamp);
  EXPECT_EQ(log_texts().back(), "Normal exit (1 job run)");
}

// Logical lines of 10 MiB: a comment joined from ten physical lines, a
// line of no kind, and a job whose command no exec could take.  The
// comment is blank however long; the other two are refused unread as
// longer than any line that could run, each with one complaint of its
// line, and the job after them runs as usual.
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

  RunResult r = run_scheduler({"-d"}, at(start_time, 240));
  EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
  std::vector<std::string> texts = log_texts();
  for (int line : {2, 3}) EXPECT_EQ(count_of(texts, too_long_to_run(line)), 1) << line;
  EXPECT_EQ(count_of(texts, "Job `big' started"), 0);
  EXPECT_EQ(count_of(texts, "Job `after' terminated (mailing output)"), 1);
  EXPECT_EQ(texts.back(), "Normal exit (1 job run)");
  EXPECT_EQ(read_file("spool/big"), "") << "no job of that line exists";
  EXPECT_EQ(read_file("spool/after"), start_stamp);
  std::vector<oberlag_test::MailCall> m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(body_of(m[0]), "after-ran\n");
}

// A line of 64 MiB costs its reader no more memory than a line that could
// run: the scheduler's -T and oberlag-status both stay far below the
// gigabytes that matching it would take, and each says which line it is.
TEST_F(Tables, SixtyFourMebibyteLineIsRefusedInLittleMemory) {
  // Written in pieces: a child of the test starts with the test's own
  // resident pages, which count in its peak too.
  std::string chunk(1024 * 1024, 'x');
  int fd = open(table().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_NE(fd, -1) << errno_text();
  std::string head = "1 0 huge ";
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  for (int i = 0; i < 64; i++)
    ASSERT_EQ(write(fd, chunk.data(), chunk.size()), static_cast<ssize_t>(chunk.size()));
  std::string tail = "\n1 0 fine true\n";
  ASSERT_EQ(write(fd, tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
  ASSERT_EQ(close(fd), 0);
  chunk = std::string();

  struct Reader {
    const char* label;
    std::string argv0;
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  const Reader readers[] = {
      {"oberlag -T",
       "",
       {"-T", "-S", spool(), "-t", table()},
       1,
       "oberlag: " + too_long_to_run(1) + "\n"},
      {"oberlag-status",
       OBERLAG_STATUS_BINARY,
       {"-S", spool(), "-t", table()},
       0,
       "oberlag-status: line 1: " + too_long_to_run(1) + "\n"},
  };
  for (const Reader& c : readers) {
    oberlag_test::RunOptions o;
    o.argv0 = c.argv0;
    RunResult r = run(c.args, o);
    EXPECT_EQ(r.status, c.status) << c.label;
    EXPECT_EQ(r.err, c.err) << c.label;
    EXPECT_GT(r.maxrss_kib, 0) << c.label;
    EXPECT_LT(r.maxrss_kib, 256 * 1024) << c.label << ": peak resident KiB";
  }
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
  RunResult r = run_scheduler({"-d"}, at());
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
