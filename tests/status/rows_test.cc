// Rows of oberlag-status against prepared stamps on fixed dates, each one
// checked against what the real scheduler does on that date.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "status_util.h"

namespace status_test {
namespace {

struct RowCase {
  const char* period;    // first field of the table line
  const char* stamp;     // file content, or nullptr for no file
  const char* on;        // the date asked about
  const char* state;     // "stamp" in the document
  const char* last_run;  // or nullptr for null
  bool due;
  const char* next_due;  // or nullptr for null
  int overdue;           // -1 for null
};

const RowCase row_cases[] = {
    // Numeric periods: due from last + P on.
    {"7", "20240115\n", "2024-01-22", "date", "2024-01-15", true, "2024-01-22", 0},
    {"7", "20240115\n", "2024-01-21", "date", "2024-01-15", false, "2024-01-22", -1},
    {"7", "20240115\n", "2024-01-30", "date", "2024-01-15", true, "2024-01-30", 8},
    {"1", "20240115\n", "2024-01-15", "date", "2024-01-15", false, "2024-01-16", -1},
    {"0", "20240115\n", "2024-01-15", "date", "2024-01-15", true, "2024-01-15", 0},
    {"30", "20240215\n", "2024-03-01", "date", "2024-02-15", false, "2024-03-16", -1},
    // A stamp after the date asked about: due for a numeric period.
    {"7", "20240201\n", "2024-01-22", "date", "2024-02-01", true, "2024-01-22", -1},
    // @monthly: diff equal to the current month, or at least the previous.
    {"@monthly", "20230131\n", "2023-02-28", "date", "2023-01-31", true, "2023-02-28", 0},
    {"@monthly", "20230130\n", "2023-02-28", "date", "2023-01-30", false, "2023-03-01", -1},
    // Due first on 2023-02-27 (28 days), not on the 28th (29 days).
    {"@monthly", "20230130\n", "2023-03-01", "date", "2023-01-30", true, "2023-03-01", 2},
    {"@monthly", "20230216\n", "2023-03-15", "date", "2023-02-16", false, "2023-03-16", -1},
    {"@monthly", "20240215\n", "2024-03-15", "date", "2024-02-15", true, "2024-03-15", 0},
    // Due on 2023-02-02 (28 days, February's length), not on the 3rd and
    // 4th, again from the 5th (31 days, January's): overdue since the 2nd.
    {"@monthly", "20230105\n", "2023-02-03", "date", "2023-01-05", false, "2023-02-05", -1},
    {"@monthly", "20230105\n", "2023-02-05", "date", "2023-01-05", true, "2023-02-05", 3},
    {"@monthly", "20240201\n", "2024-01-22", "date", "2024-02-01", false, "2024-03-01", -1},
    // @yearly, and a word read by its first seven letters.
    {"@yearly", "20240301\n", "2025-03-01", "date", "2024-03-01", true, "2025-03-01", 0},
    {"@yearly", "20240302\n", "2025-03-01", "date", "2024-03-02", false, "2025-03-02", -1},
    {"@yearly", "20230602\n", "2024-06-01", "date", "2023-06-02", true, "2024-06-01", 0},
    {"@yearlyx", "20230602\n", "2024-05-31", "date", "2023-06-02", false, "2024-06-01", -1},
    // Stamps without a usable date.
    {"7", nullptr, "2024-01-22", "absent", nullptr, true, "2024-01-22", -1},
    {"@monthly", "2024\n", "2024-01-22", "empty", nullptr, true, "2024-01-22", -1},
    {"7", "abcdefgh\n", "2024-01-22", "garbled", nullptr, true, "2024-01-22", -1},
    {"@yearly", "20230229\n", "2024-01-22", "garbled", nullptr, true, "2024-01-22", -1},
    // Only the first eight bytes count.
    {"7", "20240115 and more after the date", "2024-01-20", "date", "2024-01-15", false,
     "2024-01-22", -1},
};

std::string describe(const RowCase& c) {
  return std::string("period ") + c.period + ", stamp " +
         (c.stamp ? "\"" + std::string(c.stamp).substr(0, 8) + "\"" : "none") + ", on " + c.on;
}

void expect_day(const Json& v, const char* want, const std::string& what) {
  if (want == nullptr) {
    EXPECT_EQ(v.kind, Json::null) << what << ": " << v.s;
  } else {
    EXPECT_EQ(v.kind, Json::string) << what;
    EXPECT_EQ(v.s, want) << what;
  }
}

class RowsTest : public oberlag_test::Sandbox {
 protected:
  void prepare(const RowCase& c) {
    // The job leaves a mark, since a stamp of the date itself would not
    // show a run.
    write_table(std::string(c.period) + " 0 cj : > " + path("ran") + "\n");
    unlink(path("ran").c_str());
    unlink(path("spool/cj").c_str());
    if (c.stamp != nullptr) write_file("spool/cj", c.stamp, 0600);
  }
};

TEST_F(RowsTest, KnownRowsAgreeWithTheScheduler) {
  for (const RowCase& c : row_cases) {
    SCOPED_TRACE(describe(c));
    prepare(c);
    Json doc = status_json({"--on", c.on});
    ASSERT_EQ(doc["jobs"].items.size(), 1u);
    const Json& row = doc["jobs"].items[0];
    EXPECT_EQ(doc["date"].s, c.on);
    EXPECT_EQ(row["name"].s, "cj");
    EXPECT_EQ(row["stamp"].s, c.state);
    expect_day(row["last_run"], c.last_run, "last_run");
    EXPECT_EQ(row["due"].kind, Json::boolean);
    EXPECT_EQ(row["due"].b, c.due);
    expect_day(row["next_due"], c.next_due, "next_due");
    // Not overdue is 0; without a date it is not known.
    if (c.overdue == -1 && c.last_run == nullptr) {
      EXPECT_EQ(row["overdue_days"].kind, Json::null);
    } else {
      EXPECT_EQ(row["overdue_days"].kind, Json::number);
      EXPECT_EQ(row["overdue_days"].n, c.overdue == -1 ? 0 : c.overdue);
    }
    EXPECT_FALSE(row["running"].b);

    // Without --on the date is today's, as the scheduler takes it.
    oberlag_test::RunOptions at;
    at.fake_time = std::string(c.on) + " 12:00:00";
    Json today = status_json({}, at);
    ASSERT_EQ(today["jobs"].items.size(), 1u);
    EXPECT_EQ(today["date"].s, c.on);
    EXPECT_EQ(today["jobs"].items[0]["due"].b, c.due);
    expect_day(today["jobs"].items[0]["next_due"], c.next_due, "next_due without --on");

    // The scheduler itself on that date runs the job exactly when the
    // report says it is due; a run rewrites the stamp with the date.
    oberlag_test::RunResult r = run_scheduler({"-d", "-n"}, at);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(access(path("ran").c_str(), F_OK) == 0, c.due) << "the scheduler disagrees";
    std::string d = c.on;
    if (c.due) {
      EXPECT_EQ(read_file("spool/cj"), d.substr(0, 4) + d.substr(5, 2) + d.substr(8, 2) + "\n");
    }

    // The next due date is the first day on which the scheduler runs it.
    if (!c.due && c.next_due != nullptr) {
      prepare(c);
      oberlag_test::RunOptions next_day;
      next_day.fake_time = std::string(c.next_due) + " 12:00:00";
      std::string n = c.next_due;
      EXPECT_EQ(run_scheduler({"-d", "-n"}, next_day).status, 0);
      EXPECT_EQ(access(path("ran").c_str(), F_OK), 0) << "not run on the next due date";
      EXPECT_EQ(read_file("spool/cj"), n.substr(0, 4) + n.substr(5, 2) + n.substr(8, 2) + "\n");
    }
  }
}

TEST_F(RowsTest, RowFieldsAndPatterns) {
  write_table(
      "X=1\n"
      "3 15 backup tar cf /dev/null /etc\n"
      "@monthly 0 report make-report\n"
      "@yearly 45 bill send-bill\n"
      "1 2 clean rm -f /tmp/x\n");
  write_file("spool/backup", "20240110\n", 0600);
  Json doc = status_json({"--on", "2024-01-22"});
  ASSERT_EQ(doc["jobs"].items.size(), 4u);
  const Json& backup = job_at_line(doc, 2);
  EXPECT_EQ(backup["name"].s, "backup");
  EXPECT_EQ(backup["period"].s, "3");
  EXPECT_EQ(backup["period_days"].n, 3);
  EXPECT_EQ(backup["delay_min"].n, 15);
  EXPECT_EQ(backup["overdue_days"].n, 9);
  const Json& report = job_at_line(doc, 3);
  EXPECT_EQ(report["period"].s, "@monthly");
  EXPECT_EQ(report["period_days"].kind, Json::null);
  EXPECT_EQ(job_at_line(doc, 4)["period"].s, "@yearly");
  EXPECT_EQ(job_at_line(doc, 4)["delay_min"].n, 45);
  EXPECT_EQ(doc["table"].s, table());
  EXPECT_EQ(doc["spool"].s, spool());

  // Operands are the scheduler's wildcard patterns; jobs in table order.
  Json some = status_json({"--on", "2024-01-22", "c*", "b?ck*"});
  ASSERT_EQ(some["jobs"].items.size(), 2u);
  EXPECT_EQ(some["jobs"].items[0]["name"].s, "backup");
  EXPECT_EQ(some["jobs"].items[1]["name"].s, "clean");
}

// A pattern that matches no job is a mistake to say, not an empty
// report, in every format; a pattern that matches only jobs an earlier
// one matched already is no mistake.
TEST_F(RowsTest, APatternMatchingNoJobIsAnError) {
  write_table("1 0 backup cmd\n1 0 clean cmd\n");
  const std::vector<std::string> formats[] = {{}, {"--json"}, {"--prometheus"}};
  for (const auto& format : formats) {
    std::vector<std::string> args = format;
    for (const char* p : {"b*", "nothing*", "clean", "backupx"}) args.push_back(p);
    oberlag_test::RunResult r = run_status(args);
    EXPECT_EQ(r.status, 2) << r.out;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "oberlag-status: no job of " + table() + " matches `nothing*'\n" +
                         "oberlag-status: no job of " + table() + " matches `backupx'\n");
  }
  Json doc = status_json({"*", "b?ckup", "clean"});
  EXPECT_EQ(doc["jobs"].items.size(), 2u);
  // An empty table without patterns is an empty report.
  write_table("");
  EXPECT_EQ(status_json({})["jobs"].items.size(), 0u);
  EXPECT_EQ(run_status({"*"}).status, 2);
}

struct BlockedCase {
  const char* kind;  // as the text report and the document name it
  void (*make)(const std::string& at);
};

void make_fifo(const std::string& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }
void make_link(const std::string& at) { ASSERT_EQ(symlink("elsewhere", at.c_str()), 0); }
void make_directory(const std::string& at) { ASSERT_EQ(mkdir(at.c_str(), 0700), 0); }
void make_device(const std::string& at) {
  ASSERT_EQ(mknod(at.c_str(), S_IFCHR | 0600, makedev(1, 3)), 0);
}
void make_socket(const std::string& at) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(at.size(), sizeof addr.sun_path);
  strcpy(addr.sun_path, at.c_str());
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

const BlockedCase blocked_cases[] = {
    {"FIFO", make_fifo},     {"symlink", make_link},  {"directory", make_directory},
    {"device", make_device}, {"socket", make_socket},
};

// What stands under a job's name and is no plain file makes the scheduler
// skip the job at every run: it is shown as blocked, never as due.
TEST_F(RowsTest, AStampThatIsNoFileBlocksItsJob) {
  for (const BlockedCase& c : blocked_cases) {
    SCOPED_TRACE(c.kind);
    write_table("1 0 cj : > " + path("ran") + "\n");
    std::string stamp = path("spool/cj");
    c.make(stamp);
    if (HasFatalFailure()) return;

    Json doc = status_json({"--on", "2024-01-22"});
    ASSERT_EQ(doc["jobs"].items.size(), 1u);
    const Json& row = doc["jobs"].items[0];
    EXPECT_EQ(row["stamp"].s, "blocked");
    EXPECT_EQ(row["stamp_kind"].s, c.kind);
    EXPECT_EQ(row["due"].kind, Json::boolean);
    EXPECT_FALSE(row["due"].b);
    EXPECT_EQ(row["next_due"].kind, Json::null);
    EXPECT_EQ(row["overdue_days"].kind, Json::null);
    ASSERT_EQ(doc["warnings"].items.size(), 1u);
    EXPECT_EQ(doc["warnings"].items[0]["text"].s,
              std::string("timestamp file of job `cj': not a regular file but a ") + c.kind +
                  "; oberlag skips the job at every run");

    oberlag_test::RunResult text = run_status({"--on", "2024-01-22"});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find(std::string("cj   1       0      ") + c.kind), std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find(" blocked  -  "), std::string::npos) << text.out;
    EXPECT_NE(text.err.find("line 1: timestamp file of job `cj'"), std::string::npos);
    std::string prom = run_status({"--prometheus"}).out;
    EXPECT_NE(prom.find("oberlag_job_due{oberlag_job=\"cj\"} 0\n"), std::string::npos) << prom;
    // Never due: its next due date is no number.
    EXPECT_NE(prom.find("oberlag_job_next_due_timestamp_seconds{oberlag_job=\"cj\"} NaN\n"),
              std::string::npos)
        << prom;

    // The scheduler agrees: the job does not run, and the thing stays.
    oberlag_test::RunOptions at;
    at.fake_time = "2024-01-22 12:00:00";
    oberlag_test::RunResult r = run_scheduler({"-d", "-n"}, at);
    EXPECT_EQ(r.status, 1) << r.err << "a run that gives a job up fails";
    EXPECT_NE(r.err.find("Can't open timestamp file for job cj"), std::string::npos) << r.err;
    EXPECT_NE(access(path("ran").c_str(), F_OK), 0) << "the scheduler ran it";
    struct stat st;
    EXPECT_EQ(lstat(stamp.c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
    if (S_ISDIR(st.st_mode))
      EXPECT_EQ(rmdir(stamp.c_str()), 0);
    else
      EXPECT_EQ(unlink(stamp.c_str()), 0);
  }
}

TEST_F(RowsTest, TextRowsAreAlignedWithoutColourOffATerminal) {
  write_table(
      "7 5 backup-of-home true\n"
      "@monthly 120 r true\n"
      "1 0 never-ran true\n");
  write_file("spool/backup-of-home", "20240101\n", 0600);
  write_file("spool/r", "20231225\n", 0600);
  oberlag_test::RunResult r = run_status({"--on", "2024-01-22"}, {});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\033'), std::string::npos) << "colour off a terminal";
  EXPECT_EQ(r.err, "");

  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(r.out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u) << r.out;
  const std::vector<std::string> heads = {"JOB", "PERIOD",   "DELAY",   "LAST RUN",
                                          "DUE", "NEXT DUE", "OVERDUE", "STATE"};
  std::vector<size_t> starts;
  for (const std::string& h : heads) {
    size_t at = lines[0].find(h, starts.empty() ? 0 : starts.back() + 1);
    ASSERT_NE(at, std::string::npos) << h;
    starts.push_back(at);
  }
  const std::vector<std::vector<std::string>> want = {
      {"backup-of-home", "7", "5", "2024-01-01", "yes", "2024-01-22", "14", "idle"},
      {"r", "@monthly", "120", "2023-12-25", "no", "2024-01-25", "-", "idle"},
      {"never-ran", "1", "0", "never", "yes", "2024-01-22", "-", "idle"},
  };
  for (size_t row = 0; row < want.size(); row++) {
    const std::string& l = lines[row + 1];
    for (size_t col = 0; col < heads.size(); col++) {
      size_t end = col + 1 < heads.size() ? starts[col + 1] : l.size();
      ASSERT_LE(end, l.size()) << l;
      std::string cell = l.substr(starts[col], end - starts[col]);
      while (!cell.empty() && cell.back() == ' ') cell.pop_back();
      EXPECT_EQ(cell, want[row][col]) << "row " << row << " column " << heads[col] << ": " << l;
      if (col > 0) {
        EXPECT_EQ(l.substr(starts[col] - 2, 2), "  ") << l;
      }
    }
  }
}

}  // namespace
}  // namespace status_test
