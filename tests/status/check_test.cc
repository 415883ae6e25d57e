// --check, the monitoring probe, in the manner of a monitoring plugin: one
// line "OBERLAG STATE - text | perfdata"; exit 0 OK, 1 WARNING (late,
// stuck, interrupted, mail lost), 2 CRITICAL (failed, blocked, never
// ran), 3 UNKNOWN (every error, with a line saying why).
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>

#include "status_util.h"

namespace status_test {
namespace {

std::string perf(int jobs, int failed, int overdue, int running) {
  return check_perfdata(jobs, failed, overdue, running);
}

class CheckTest : public oberlag_test::RecordsSandbox {
 protected:
  oberlag_test::RunResult check(std::vector<std::string> args) {
    args.insert(args.begin(), {"--check", "-r", records()});
    return run_status(args);
  }
};

struct OverdueCase {
  const char* period;
  const char* stamp;
  const char* on;
  const char* summary;  // after "OBERLAG ", before the performance data
  int overdue;          // jobs overdue at all, for the performance data
};

// Late by more than its period: a job that missed one run is not yet a
// problem, one that missed two is.  A period of 0 counts as a day.
const OverdueCase overdue_cases[] = {
    {"7", "20240101", "2024-01-15", "OK - 1 job", 1},
    {"7", "20240101", "2024-01-16", "WARNING - 1 of 1 job: j overdue 8 days", 1},
    {"1", "20240101", "2024-01-03", "OK - 1 job", 1},
    {"1", "20240101", "2024-01-04", "WARNING - 1 of 1 job: j overdue 2 days", 1},
    {"0", "20240101", "2024-01-02", "OK - 1 job", 1},
    {"0", "20240101", "2024-01-03", "WARNING - 1 of 1 job: j overdue 2 days", 1},
    {"@monthly", "20240101", "2024-03-03", "OK - 1 job", 1},
    {"@monthly", "20240101", "2024-03-04", "WARNING - 1 of 1 job: j overdue 32 days", 1},
    {"@yearly", "20230101", "2025-01-01", "OK - 1 job", 1},
    {"@yearly", "20230101", "2025-01-02", "WARNING - 1 of 1 job: j overdue 367 days", 1},
    // Due today: not overdue at all.
    {"7", "20240101", "2024-01-08", "OK - 1 job", 0},
    // Never run, or a date that does not read: due, but not overdue.
    {"1", nullptr, "2024-01-22", "OK - 1 job", 0},
    {"1", "garbage!", "2024-01-22", "OK - 1 job", 0},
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
    EXPECT_EQ(r.out, std::string("OBERLAG ") + c.summary + perf(1, 0, c.overdue, 0) + "\n");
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
    std::vector<std::string> args = {"-r", records()};
    oberlag_test::RunResult text = run_status(args, o);
    EXPECT_EQ(text_row(text.out, "j")["STATE"], "running since " + clock_text(start) + " (" +
                                                    std::to_string(c.started_ago / 60) + " min)")
        << text.out;
    args.push_back("--check");
    oberlag_test::RunResult r = run_status(args, o);
    EXPECT_EQ(r.status, c.problem ? 1 : 0);
    EXPECT_EQ(r.out, (c.problem ? std::string("OBERLAG WARNING - 1 of 1 job: j ") + c.problem
                                : std::string("OBERLAG OK - 1 job")) +
                         perf(1, 0, 0, 1) + "\n");
    close(fd);
  }
}

// Every problem of a job is named; jobs in table order; the worst decides
// the state; the line stays one line, however many jobs fail, and always
// gives the count.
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
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out,
            "OBERLAG CRITICAL - 3 of 4 jobs: worst signal 9 and overdue 14 days, "
            "gone interrupted, fifo blocked (FIFO)" +
                perf(4, 2, 1, 0) + "\n");
  // The table's warning goes to standard error, as in the text report.
  EXPECT_NE(r.err.find("line 4: timestamp file of job `fifo'"), std::string::npos) << r.err;
  // Only the jobs the patterns select count.
  r = check({"--on", "2024-01-22", "f*"});
  EXPECT_EQ(r.out, "OBERLAG CRITICAL - 1 of 2 jobs: fifo blocked (FIFO)" + perf(2, 1, 0, 0) + "\n");
  r = check({"--on", "2024-01-22", "g*"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "OBERLAG WARNING - 1 of 1 job: gone interrupted" + perf(1, 0, 0, 0) + "\n");
  r = check({"--on", "2024-01-22", "fine"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OBERLAG OK - 1 job" + perf(1, 0, 0, 0) + "\n");

  std::string many;
  for (int i = 0; i < 300; i++) {
    std::string name = "a-rather-long-job-identifier-" + std::to_string(i);
    many += "1 0 " + name + " true\n";
    write_file("records/" + name, "version=1\nstate=ended\nlast_result=exit\nlast_exit_status=3\n");
  }
  write_table(many + "1 0 well true\n");
  r = check({});
  EXPECT_EQ(r.status, 2);
  ASSERT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;
  EXPECT_EQ(
      r.out.rfind("OBERLAG CRITICAL - 300 of 301 jobs: a-rather-long-job-identifier-0 exit 3, "
                  "a-rather-long-job-identifier-1 exit 3, ",
                  0),
      0u)
      << r.out;
  EXPECT_NE(r.out.find(", ..." + perf(301, 300, 0, 0) + "\n"), std::string::npos) << r.out;
  EXPECT_LT(r.out.size(), 400u) << r.out;

  write_table("");
  r = check({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "OBERLAG OK - 0 jobs" + perf(0, 0, 0, 0) + "\n");
}

// An identifier's "|" would end the text where an agent reads performance
// data; it and control bytes become "?".
TEST_F(CheckTest, NothingOfAnIdentifierBreaksTheLine) {
  write_table(
      "1 0 a|b\x01"
      "c true\n");
  write_file(
      "records/a|b\x01"
      "c",
      "version=1\nstate=ended\nlast_result=exit\nlast_exit_status=3\n");
  oberlag_test::RunResult r = check({});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "OBERLAG CRITICAL - 1 of 1 job: a?b?c exit 3" + perf(1, 1, 0, 0) + "\n");
}

// The state of each kind of trouble, from records written here.
struct StateCase {
  const char* label;
  const char* record;  // its lines after "version=1\nstate=ended\n"; null: none
  int status;
  const char* text;  // after "1 of 1 job: j "; null for OK
};

const StateCase check_states[] = {
    {"ok", "last_result=ok\nlast_exit_status=0\nlast_mail=sent\n", 0, nullptr},
    {"no record", nullptr, 0, nullptr},
    {"exit", "last_result=exit\nlast_exit_status=23\n", 2, "exit 23"},
    {"signal", "last_result=signal\nlast_signal=9\n", 2, "signal 9"},
    {"given up", "last_result=skipped\n", 2, "skipped"},
    {"mail lost", "last_result=ok\nlast_exit_status=0\nlast_mail=failed\n", 1, "mail failed"},
    {"failed and mail lost", "last_result=exit\nlast_exit_status=1\nlast_mail=failed\n", 2,
     "exit 1 and mail failed"},
};

TEST_F(CheckTest, EachTroubleItsState) {
  write_table("1 0 j true\n");
  write_file("spool/j", today_stamp(), 0600);
  for (const StateCase& c : check_states) {
    SCOPED_TRACE(c.label);
    unlink(path("records/j").c_str());
    if (c.record != nullptr)
      write_file("records/j", std::string("version=1\nstate=ended\n") + c.record);
    oberlag_test::RunResult r = check({});
    EXPECT_EQ(r.status, c.status);
    const char* names[] = {"OK", "WARNING", "CRITICAL"};
    EXPECT_EQ(r.out, std::string("OBERLAG ") + names[c.status] +
                         (c.text ? std::string(" - 1 of 1 job: j ") + c.text : " - 1 job") +
                         perf(1, c.status == 2, 0, 0) + "\n");
  }
}

// A job that never got to run since it first appeared, for longer than
// its period, is CRITICAL; within its period it is a new job, and OK.
TEST_F(CheckTest, NeverRanSinceItFirstAppeared) {
  long long now = static_cast<long long>(time(nullptr));
  for (long long ago : {3600ll, 3 * 86400ll}) {
    SCOPED_TRACE(ago);
    // The scheduler's own record of a first run stopped before the job's
    // start.
    std::string job = "j" + std::to_string(ago);
    write_table("1 1 " + job + " true\n");
    oberlag_test::RunOptions at;
    char when[64];
    time_t first = static_cast<time_t>(now - ago);
    strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", gmtime(&first));
    at.fake_time = when;
    pid_t scheduler = spawn_scheduler({"-d"}, at);
    ASSERT_TRUE(wait_for_log("Will run job `" + job + "' in 1 min."));
    ASSERT_EQ(kill(scheduler, SIGUSR1), 0);
    EXPECT_EQ(finish(scheduler).status, 0);
    oberlag_test::RunResult r = check({});
    if (ago < 86400) {
      EXPECT_EQ(r.status, 0) << r.out;
    } else {
      EXPECT_EQ(r.status, 2) << r.out;
      char since[16];
      strftime(since, sizeof since, "%Y-%m-%d", gmtime(&first));
      EXPECT_NE(r.out.find(job + " never ran since " + since), std::string::npos) << r.out;
    }
  }
}

// Anything that keeps the check from being made is UNKNOWN, exit 3, with
// one line on standard output saying why.
TEST_F(CheckTest, ErrorsAreUnknown) {
  write_table("1 0 j true\n");
  struct ErrorCase {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"--check", "nothing*"}, "no job of " + table() + " matches `nothing*'"},
      {{"--check", "--json"}, "--json and --check exclude each other"},
      {{"--prometheus", "--check"}, "--prometheus and --check exclude each other"},
      {{"--che", "--on", "2024-13-01"}, "not a date of the form YYYY-MM-DD: 2024-13-01"},
      {{"-t", path("no-table"), "--check"},
       "Error opening " + path("no-table") + ": No such file or directory"},
      {{"--check", "-S", path("no-spool")},
       "Can't chdir to " + path("no-spool") + ": No such file or directory"},
      {{"--check", "-r", path("no-records")},
       "records directory " + path("no-records") + ": No such file or directory"},
      {{"--check", "--bogus"}, "invalid option: --bogus"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    oberlag_test::RunResult r = run_status(c.args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "OBERLAG UNKNOWN - " + c.says + "\n");
    EXPECT_NE(r.err, "");
  }
  // Without --check the errors stay what they were: 2, and nothing on
  // standard output.
  oberlag_test::RunResult r = run_status({"nothing*"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
}

// An unprivileged agent that can read neither the stamps nor any record
// can tell nothing of the jobs: UNKNOWN, and why.
TEST_F(CheckTest, NothingToTellIsUnknown) {
  write_table("1 0 j true\n1 0 k true\n");
  write_file("spool/j", "20240101\n", 0600);
  write_file("spool/k", "20240101\n", 0600);
  oberlag_test::RunResult r = status_now({"--check", "-r", records(), "--on", "2024-01-22"}, true);
  EXPECT_EQ(r.status, 3) << r.out;
  EXPECT_EQ(r.out,
            "OBERLAG UNKNOWN - 2 jobs, nothing known of them: timestamps not readable and no run "
            "records" +
                perf(2, 0, 0, 0) + "\n");
}

}  // namespace
}  // namespace status_test
