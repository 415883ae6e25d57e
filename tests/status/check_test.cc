// --check, the monitoring probe: one summary line, exit 0 while every
// job selected is well, 1 naming the jobs that are not, 2 for errors.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "status_util.h"

namespace status_test {
namespace {

class CheckTest : public RecordsTest {
 protected:
  oberlag_test::RunResult check(std::vector<std::string> args) {
    args.insert(args.begin(), {"--check", "-r", records()});
    return status(args);
  }
};

struct OverdueCase {
  const char* period;
  const char* stamp;
  const char* on;
  const char* summary;  // after "OBERLAG "
};

// Late by more than its period: a job that missed one run is not yet a
// problem, one that missed two is.  A period of 0 counts as a day.
const OverdueCase overdue_cases[] = {
    {"7", "20240101", "2024-01-15", "OK - 1 job"},
    {"7", "20240101", "2024-01-16", "WARNING - 1 of 1 job: j overdue 8 days"},
    {"1", "20240101", "2024-01-03", "OK - 1 job"},
    {"1", "20240101", "2024-01-04", "WARNING - 1 of 1 job: j overdue 2 days"},
    {"0", "20240101", "2024-01-02", "OK - 1 job"},
    {"0", "20240101", "2024-01-03", "WARNING - 1 of 1 job: j overdue 2 days"},
    {"@monthly", "20240101", "2024-03-03", "OK - 1 job"},
    {"@monthly", "20240101", "2024-03-04", "WARNING - 1 of 1 job: j overdue 32 days"},
    {"@yearly", "20230101", "2025-01-01", "OK - 1 job"},
    {"@yearly", "20230101", "2025-01-02", "WARNING - 1 of 1 job: j overdue 367 days"},
    // Never run, or a date that does not read: due, but not overdue.
    {"1", nullptr, "2024-01-22", "OK - 1 job"},
    {"1", "garbage!", "2024-01-22", "OK - 1 job"},
};

TEST_F(CheckTest, OverdueByMoreThanItsPeriod) {
  for (const OverdueCase& c : overdue_cases) {
    SCOPED_TRACE(std::string(c.period) + " " + (c.stamp ? c.stamp : "none") + " on " + c.on);
    write_table(std::string(c.period) + " 0 j true\n");
    unlink(path("spool/j").c_str());
    if (c.stamp != nullptr) write_file("spool/j", std::string(c.stamp) + "\n", 0600);
    oberlag_test::RunResult r = check({"--on", c.on});
    bool ok = std::string(c.summary).rfind("OK", 0) == 0;
    EXPECT_EQ(r.status, ok ? 0 : 1);
    EXPECT_EQ(r.out, std::string("OBERLAG ") + c.summary + "\n");
    EXPECT_EQ(r.err, "");
  }
}

std::string record_text(const std::string& state, long long start, pid_t scheduler) {
  return "version=1\nstate=" + state + "\nscheduler_pid=" + std::to_string(scheduler) +
         "\nplanned_start=" + std::to_string(start) + "\npid=1\nstart=" + std::to_string(start) +
         "\nlast_result=ok\nlast_exit_status=0\n";
}

struct RunningCase {
  const char* label;
  const char* period;
  long long started_ago;  // seconds
  bool other_namespace;   // the lock's holder has no pid for the reader
  const char* problem;    // null: none
};

// Running for longer than the period (a day at least) is stuck.  Records
// written here, the test holding the lock as their scheduler.
const RunningCase running_cases[] = {
    {"three hours of a daily job", "1", 3 * 3600, false, nullptr},
    {"two days of a daily job", "1", 2 * 86400 + 300, false, "stuck for 2d00h"},
    {"two days of a weekly job", "7", 2 * 86400 + 300, false, nullptr},
    {"two days of a job run at every start", "0", 2 * 86400 + 300, false, "stuck for 2d00h"},
    {"a holder in another PID namespace", "1", 2 * 86400 + 300, true, "stuck for 2d00h"},
};

TEST_F(CheckTest, StuckWhenRunningLongerThanItsPeriod) {
  std::string outside = in_new_pid_namespace();
  for (const RunningCase& c : running_cases) {
    SCOPED_TRACE(c.label);
    write_table(std::string(c.period) + " 0 j true\n");
    write_file("spool/j", today_stamp(), 0600);
    long long start = static_cast<long long>(time(nullptr)) - c.started_ago;
    write_file("records/j", record_text("started", start, getpid()));
    int fd = hold_lock(path("spool/j"));

    oberlag_test::RunOptions o;
    o.argv0 = c.other_namespace ? outside : status_binary();
    const std::vector<std::string> base = {"-t", table(), "-S", spool(), "-r", records()};
    std::vector<std::string> args = base;
    oberlag_test::RunResult text = run(args, o);
    EXPECT_EQ(text_row(text.out, "j")["STATE"], "running since " + clock_text(start) + " (" +
                                                    std::to_string(c.started_ago / 60) + " min)")
        << text.out;
    args.push_back("--check");
    oberlag_test::RunResult r = run(args, o);
    EXPECT_EQ(r.status, c.problem ? 1 : 0);
    EXPECT_EQ(r.out, c.problem ? std::string("OBERLAG WARNING - 1 of 1 job: j ") + c.problem + "\n"
                               : "OBERLAG OK - 1 job\n");
    close(fd);
  }
}

// Every problem of a job is named; jobs in table order; the summary stays
// one line, however many jobs fail, and always gives the count.
TEST_F(CheckTest, OneSummaryLine) {
  write_table("7 0 fine true\n7 0 worst true\n7 0 gone true\n7 0 fifo true\n");
  write_file("spool/fine", "20240120\n", 0600);
  write_file("spool/worst", "20240101\n", 0600);
  write_file("spool/gone", "20240120\n", 0600);
  ASSERT_EQ(mkfifo(path("spool/fifo").c_str(), 0600), 0);
  write_file("records/worst", "version=1\nstate=ended\nlast_result=signal\nlast_signal=9\n");
  // Its scheduler gone: the test's own child, already reaped.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  write_file("records/gone", record_text("selected", 1705917600, dead));
  oberlag_test::RunResult r = check({"--on", "2024-01-22"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "OBERLAG WARNING - 3 of 4 jobs: worst signal 9 and overdue 14 days, "
            "gone interrupted, fifo blocked (FIFO)\n");
  // The table's warning goes to standard error, as in the text report.
  EXPECT_NE(r.err.find("line 4: timestamp file of job `fifo'"), std::string::npos) << r.err;
  // Only the jobs the patterns select count.
  r = check({"--on", "2024-01-22", "f*"});
  EXPECT_EQ(r.out, "OBERLAG WARNING - 1 of 2 jobs: fifo blocked (FIFO)\n");
  r = check({"--on", "2024-01-22", "fine"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OBERLAG OK - 1 job\n");

  std::string many;
  for (int i = 0; i < 300; i++) {
    std::string name = "a-rather-long-job-identifier-" + std::to_string(i);
    many += "1 0 " + name + " true\n";
    write_file("records/" + name, "version=1\nstate=ended\nlast_result=exit\nlast_exit_status=3\n");
  }
  write_table(many + "1 0 well true\n");
  r = check({});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(r.out.rfind("OBERLAG WARNING - 300 of 301 jobs: a-rather-long-job-identifier-0 exit 3, "
                        "a-rather-long-job-identifier-1 exit 3, ",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 6), ", ...\n") << r.out;
  EXPECT_LT(r.out.size(), 300u) << r.out;

  write_table("");
  r = check({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OBERLAG OK - 0 jobs\n");
}

// Anything that keeps the check from being made is 2, with no summary.
TEST_F(CheckTest, ErrorsAreTwo) {
  write_table("1 0 j true\n");
  const std::vector<std::string> cases[] = {
      {"--check", "nothing*"},
      {"--check", "--json"},
      {"--prometheus", "--check"},
      {"--check", "--on", "2024-13-01"},
      {"--check", "-t", path("no-table")},
      {"--check", "-S", path("no-spool")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args[1]);
    oberlag_test::RunResult r = status(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err, "");
  }
  EXPECT_NE(status({"--check", "--json"}).err.find("--json and --check exclude each other"),
            std::string::npos);
}

}  // namespace
}  // namespace status_test
