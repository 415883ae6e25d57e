// A time limit per job (JOB_TIMEOUT), through the real binary: a job that
// outlives its limit is terminated with what it started, mailed, stamped
// and recorded as ended at its limit, which --check calls CRITICAL; one
// that ignores SIGTERM is killed after the grace; one within its limit is
// untouched; the other jobs of the run, serialised or not, go on, and a
// limit within the wait for a later job's delay is enforced on time.  A
// value that is no duration is a fault of the table.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"
#include "record_file.h"
#include "test_util.h"

using namespace oberlag_test;

namespace {

class TimeLimit : public RecordsSandbox {
 protected:
  // Whether the process that the file names is still there, as one of
  // the test's descendants: on a busy machine its pid may have gone to
  // another process by then.
  bool alive(const std::string& pid_file) {
    std::string text = read_file(pid_file);
    if (text.empty()) return false;
    for (pid_t p = std::stoi(text); p > 1;) {
      if (p == getpid()) return true;
      std::ifstream in("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return false;
      std::istringstream rest(line.substr(line.rfind(')') + 2));
      char state = 0;
      if (!(rest >> state >> p) || state == 'Z') return false;
    }
    return false;
  }
};

// Over its limit: the error, SIGTERM to the job and to what it started,
// then the usual end; the job beside it runs on, untouched.
TEST_F(TimeLimit, AJobPastItsLimitIsTerminatedWithWhatItStarted) {
  write_table(
      "JOB_TIMEOUT=2s\n"
      "1 0 slow echo before; sleep 100 & echo $! > " +
      path("child") +
      "; wait\n"
      "JOB_TIMEOUT=0\n"
      "1 0 free sleep 3; echo free\n");
  time_t begun = time(nullptr);
  RunResult r = run_scheduler({"-d"}, at());
  time_t took = time(nullptr) - begun;
  EXPECT_EQ(r.status, 0) << "a job's own end, at its limit too, is its result, not the run's";
  std::vector<std::string> texts = log_texts();
  EXPECT_NE(position_of(texts, "Job `slow' exceeded its time limit of 2s - terminating"), -1)
      << r.err;
  EXPECT_NE(position_of(texts, "Job `slow' terminated due to signal 15 (mailing output)"), -1)
      << r.err;
  EXPECT_NE(position_of(texts, "Job `free' terminated (mailing output)"), -1) << r.err;
  EXPECT_LT(took, 30) << "the limit ended the run's wait for the job";
  EXPECT_FALSE(alive("child")) << "what the job started ended with it";
  // Mailed and stamped, as a job killed by a signal is.
  std::vector<MailCall> sent = mails();
  const MailCall* slow = mail_for(sent, "slow");
  ASSERT_NE(slow, nullptr);
  EXPECT_NE(slow->input.find("\n\nbefore\n"), std::string::npos);
  EXPECT_EQ(read_file("spool/slow"), start_stamp);
  EXPECT_EQ(read_file("spool/free"), start_stamp);
  RecordFile rec = record("slow");
  EXPECT_EQ(rec["last_result"], "time-limit");
  EXPECT_EQ(rec["last_signal"], "15");
  EXPECT_EQ(record("free")["last_result"], "ok");

  RunResult check = run_status({"-r", records(), "--check", "--on", "2024-01-22"});
  EXPECT_EQ(check.status, 2) << check.out;
  EXPECT_EQ(check.out.rfind("OBERLAG CRITICAL - 1 of 2 jobs: slow time limit | ", 0), 0u)
      << check.out;
  RunResult json = run_status({"-r", records(), "--json"});
  EXPECT_NE(json.out.find("\"name\":\"slow\",\"line\":2,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"time_limit\":2,"), std::string::npos) << json.out;
  EXPECT_NE(json.out.find("\"time_limit\":null,"), std::string::npos) << json.out;
}

// Serialised, the job after one terminated at its limit starts once it
// has ended; a job within its limit ends as it would without one; the
// limit runs from the job's start, not from its delay.
TEST_F(TimeLimit, SerialisedTheNextJobStartsAfterTheLimit) {
  write_table(
      "JOB_TIMEOUT=1s\n"
      "1 0 hung sleep 100\n"
      "JOB_TIMEOUT=1m\n"
      "1 0 quick sleep 1.5; echo done\n");
  RunResult r = run_scheduler({"-d", "-n"}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  int limit = position_of(texts, "Job `hung' exceeded its time limit of 1s - terminating");
  int next = position_of(texts, "Job `quick' started");
  ASSERT_NE(limit, -1) << r.err;
  EXPECT_GT(next, limit);
  EXPECT_NE(position_of(texts, "Job `quick' terminated (mailing output)"), -1) << r.err;
  EXPECT_EQ(count_of(texts, "Job `quick' exceeded its time limit of 1m - terminating"), 0);
  EXPECT_EQ(record("quick")["last_result"], "ok");
  EXPECT_EQ(record("hung")["last_result"], "time-limit");
}

// The mail of a job ended at its limit ends with a line that says so,
// on a line of its own; what the job wrote is recorded without it.  A job
// without output gets no mail, and one within its limit no such line.
TEST_F(TimeLimit, TheMailOfAJobEndedAtItsLimitSaysSo) {
  write_table(
      "JOB_TIMEOUT=1s\n"
      "1 0 lines echo line; sleep 100\n"
      "1 0 partial printf partial; sleep 100\n"
      "1 0 quiet sleep 100\n"
      "1 0 within echo within\n");
  RunResult r = run_scheduler({"-d"}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  struct Case {
    const char* job;
    const char* body;  // after the header
    const char* output_bytes;
  } cases[] = {
      {"lines", "line\noberlag: Job `lines' exceeded its time limit of 1s\n", "5"},
      {"partial", "partial\noberlag: Job `partial' exceeded its time limit of 1s\n", "7"},
      {"within", "within\n", "7"},
  };
  std::vector<MailCall> sent = mails();
  EXPECT_EQ(sent.size(), 3u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.job);
    const MailCall* m = mail_for(sent, c.job);
    ASSERT_NE(m, nullptr);
    size_t body = m->input.find("\n\n");
    ASSERT_NE(body, std::string::npos);
    EXPECT_EQ(m->input.substr(body + 2), c.body);
    EXPECT_EQ(record(c.job)["last_output_bytes"], c.output_bytes);
  }
  EXPECT_EQ(mail_for(sent, "quiet"), nullptr);
  EXPECT_EQ(record("quiet")["last_result"], "time-limit");
}

// A job that ends of its own at its limit, exit status 0 after the
// SIGTERM, was still ended by its limit: -e makes that the run's failure.
TEST_F(TimeLimit, WithMinusEAnEndAtTheLimitFailsTheRun) {
  write_table("JOB_TIMEOUT=1s\n1 0 polite trap 'exit 0' TERM; sleep 100 & wait\n1 0 ok true\n");
  RunResult r = run_scheduler({"-d", "-e"}, at());
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(position_of(log_texts(), "Job `polite' terminated"), -1) << r.err;
  EXPECT_EQ(record("polite")["last_result"], "time-limit");
  EXPECT_EQ(read_file("spool/polite"), start_stamp);
}

// A value that is no duration is a fault of its line, which -T reports and
// a run skips; the job below it has no limit.
TEST_F(TimeLimit, AValueThatIsNoDurationIsAFault) {
  struct Case {
    const char* value;
    bool fault;
  } cases[] = {{"2h", false}, {"90", false}, {" 15m ", false}, {"0", false},
               {"", false},   {"3d", false}, {"2x", true},     {"h", true},
               {"1 h", true}, {"-5m", true}, {"1.5h", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("JOB_TIMEOUT=") + c.value);
    write_table(std::string("JOB_TIMEOUT=") + c.value + "\n1 0 j true\n");
    RunResult r = run({"-T", "-S", spool(), "-t", table()});
    EXPECT_EQ(r.status, c.fault ? 1 : 0) << r.err;
    std::string complaint =
        "oberlag: " + table() + ": JOB_TIMEOUT on line 1 is not a duration, skipping\n";
    EXPECT_EQ(r.err, c.fault ? complaint : "");
  }
}

// A limit that falls within the wait for a later job's delay is enforced
// at its moment, not at the delay's end, and the delay still ends on
// time: the run's one alarm is set for whichever comes first.
TEST_F(TimeLimit, ALimitDuringALaterJobsDelayIsEnforcedAtItsMoment) {
  // Each process's faked clock starts anew: the job reads the real one.
  write_table(
      "JOB_TIMEOUT=2s\n1 0 hung s=$(env -u LD_PRELOAD date +%s); trap 'echo $(($(env -u "
      "LD_PRELOAD date +%s) - s)) > " +
      path("termed") + "; exit 1' TERM; sleep 100 & wait\nJOB_TIMEOUT=0\n1 1 later echo later\n");
  time_t begun = time(nullptr);
  RunResult r = run_scheduler({"-d"}, at(start_time, 100));
  time_t took = time(nullptr) - begun;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  int limit = position_of(texts, "Job `hung' exceeded its time limit of 2s - terminating");
  int later = position_of(texts, "Job `later' started");
  ASSERT_NE(limit, -1) << r.err;
  ASSERT_NE(later, -1) << r.err;
  EXPECT_LT(limit, later);
  std::string termed = read_file("termed");
  ASSERT_FALSE(termed.empty());
  EXPECT_LE(std::stol(termed), 10) << "terminated at its limit, not at the delay's end";
  EXPECT_GE(took, 59) << "the delay is a minute";
  EXPECT_LT(took, 80);
  EXPECT_EQ(record("hung")["last_result"], "time-limit");
  EXPECT_EQ(record("later")["last_result"], "ok");
}

// Ignoring SIGTERM does not save a job past its limit: SIGKILL follows
// after the grace of a minute.
TEST_F(TimeLimit, AJobThatIgnoresTheTerminationIsKilledAfterTheGrace) {
  write_table("JOB_TIMEOUT=1s\n1 0 stubborn trap '' TERM; sleep 120; sleep 120\n");
  time_t begun = time(nullptr);
  RunResult r = run_scheduler({"-d"}, at(start_time, 100));
  time_t took = time(nullptr) - begun;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(position_of(log_texts(), "Job `stubborn' terminated due to signal 9"), -1) << r.err;
  EXPECT_GE(took, 60) << "the grace is a minute";
  EXPECT_LT(took, 90);
  EXPECT_EQ(record("stubborn")["last_result"], "time-limit");
  EXPECT_EQ(record("stubborn")["last_signal"], "9");
}

// A stop with a grace (-g): the jobs still running when it is over get
// SIGTERM to their groups, and SIGKILL 10 s later when they ignore it;
// each is named once, recorded as ended by the stop (a warning, not a
// failure, for --check), its output mailed and kept, its stamp left as
// it was so that it runs again; the run exits long before a service
// manager's time-out would.
TEST_F(TimeLimit, AStopsGraceEndsTheJobsStillRunning) {
  write_table("1 0 long echo partial; sleep 300 & echo $! > " + path("child") +
              "; wait\n"
              "1 0 stubborn trap '' TERM; echo stays; sleep 300\n"
              "1 0 quick echo quick\n"
              "1 1 late echo late\n");
  // Run the day before: due today, and not overdue.
  constexpr const char* yesterday = "20240121\n";
  for (const char* job : {"long", "stubborn", "quick", "late"})
    write_file(std::string("spool/") + job, yesterday);
  pid_t scheduler = spawn_scheduler({"-d", "-g", "2", "-e"}, at(start_time, 60));
  ASSERT_GT(scheduler, 0);
  ASSERT_TRUE(wait_for_log("Job `quick' terminated (mailing output)"));
  ASSERT_TRUE(wait_for_log("Job `stubborn' started"));
  time_t stopped = time(nullptr);
  ASSERT_EQ(kill(scheduler, SIGTERM), 0);
  RunResult r = finish(scheduler, 60);
  time_t took = time(nullptr) - stopped;
  EXPECT_EQ(r.status, 2) << "-e: jobs that the stop ended did not end well\n" << r.err;
  EXPECT_GE(took, 12) << "SIGKILL came before the 10 s after the grace";
  EXPECT_LT(took, 2 + 15) << "the stop outlived its grace";

  std::vector<std::string> texts = log_texts();
  for (const char* job : {"long", "stubborn"}) {
    SCOPED_TRACE(job);
    EXPECT_EQ(count_of(texts, std::string("Job `") + job +
                                  "' still running at the end of the stop's grace of 2s - "
                                  "terminating"),
              1);
    EXPECT_EQ(read_file(std::string("spool/") + job), yesterday) << "due again";
    EXPECT_EQ(record(job)["last_result"], "stopped");
  }
  EXPECT_NE(position_of(texts, "Job `long' terminated due to signal 15 (mailing output)"), -1);
  EXPECT_NE(position_of(texts, "Job `stubborn' terminated due to signal 9 (mailing output)"), -1);
  EXPECT_EQ(record("long")["last_signal"], "15");
  EXPECT_EQ(record("stubborn")["last_signal"], "9");
  EXPECT_EQ(kept_output("long"), "partial\n");
  EXPECT_FALSE(alive("child")) << "what the job started ended with it";
  EXPECT_EQ(read_file("spool/quick"), start_stamp);
  EXPECT_EQ(read_file("spool/late"), yesterday);
  EXPECT_EQ(position_of(texts, "Job `late' started"), -1);
  EXPECT_EQ(texts.back(), "Exited");
  std::vector<MailCall> sent = mails();
  const MailCall* mail = mail_for(sent, "long");
  ASSERT_NE(mail, nullptr);
  EXPECT_NE(mail->input.find("\n\npartial\noberlag: Job `long' was ended by a stop after a grace "
                             "of 2s\n"),
            std::string::npos)
      << mail->input;

  RunResult check =
      run_status({"-r", records(), "--check", "--on", "2024-01-22", "long", "stubborn", "quick"});
  EXPECT_EQ(check.status, 1) << check.out;
  EXPECT_EQ(check.out.rfind("OBERLAG WARNING - 2 of 3 jobs: long stopped, stubborn stopped | ", 0),
            0u)
      << check.out;
}

}  // namespace
