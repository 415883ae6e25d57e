// What a job leaves behind, through the real binary: a daemon that it
// starts, or a command it puts in the background, keeps the job's
// descriptor of its timestamp file, but neither the lock, once the job's
// shell has ended, nor any way to write the file.  A job that outlives
// its scheduler, killed outright, still keeps every other instance out.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fault_util.h"
#include "harness.h"

using oberlag_test::LogEntry;
using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;
using namespace faults_test;

namespace {

constexpr const char* next_day = "2024-01-23 10:00:00";
constexpr const char* next_day_stamp = "20240123\n";
constexpr const char* locked_notice = "locked by another oberlag - skipping";

class Leftovers : public Sandbox {
 protected:
  // The messages of one process, the scheduler of one run.
  std::vector<std::string> texts_of(pid_t pid) {
    std::vector<std::string> texts;
    for (const LogEntry& e : log())
      if (e.pid == pid) texts.push_back(e.text);
    return texts;
  }

  // Waits for a message of the process that begins with prefix; run()
  // would wait for what the jobs left running as well.
  bool wait_for_own(pid_t pid, const std::string& prefix) {
    for (int i = 0; i < 1500; i++) {
      for (const std::string& t : texts_of(pid))
        if (t.rfind(prefix, 0) == 0) return true;
      usleep(20000);
    }
    return false;
  }

  // Ends what the jobs left running, by the pids they wrote down.
  void kill_leftovers() {
    for (const std::string& line : lines_of(read_file("pids")))
      if (!line.empty()) {
        EXPECT_EQ(kill(std::stoi(line), SIGKILL), 0) << line;
      }
  }

  // Whether a process holds descriptor 3 on the job's stamp.
  bool keeps_the_stamp(const std::string& pid, const std::string& job) {
    char target[4096];
    std::string link = "/proc/" + pid + "/fd/3";
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) return false;
    target[n] = '\0';
    return std::string(target) == spool() + "/" + job;
  }
};

struct LeftoverCase {
  const char* label;
  std::string command;  // leaves a process running, its pid appended to PIDS
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.label; }

class LeftoverProcess : public Leftovers, public ::testing::WithParamInterface<LeftoverCase> {};

// The job leaves a process that keeps descriptor 3: the next day's run
// runs the job all the same, and stamps it.
TEST_P(LeftoverProcess, DoesNotKeepTheJobLocked) {
  const LeftoverCase& c = GetParam();
  std::string command = c.command;
  command.replace(command.find("PIDS"), 4, path("pids"));
  write_table("1 0 svc " + command + "\n");
  write_file("spool/svc", old_stamp);
  write_file("pids", "");
  pid_t first = spawn_scheduler({"-d"}, at());
  ASSERT_TRUE(wait_for_own(first, "Normal exit ("));
  EXPECT_EQ(read_file("spool/svc"), start_stamp);
  std::vector<std::string> pids = lines_of(read_file("pids"));
  ASSERT_EQ(pids.size(), 1u);
  EXPECT_TRUE(keeps_the_stamp(pids[0], "svc")) << "the leftover must hold the job's descriptor";

  pid_t second = spawn_scheduler({"-d"}, at(next_day));
  bool ended = wait_for_own(second, "Normal exit (");
  std::vector<std::string> texts = texts_of(second);
  kill_leftovers();
  EXPECT_EQ(finish(first).status, 0);
  EXPECT_EQ(finish(second).status, 0);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(has_text(texts, std::string("Job `svc' ") + locked_notice));
  EXPECT_TRUE(has_text(texts, "Job `svc' started"));
  EXPECT_EQ(texts.back(), "Normal exit (1 job run)");
  EXPECT_EQ(read_file("spool/svc"), next_day_stamp);
}

INSTANTIATE_TEST_SUITE_P(Faults, LeftoverProcess,
                         ::testing::Values(
                             // As a service's restart in a daily script leaves it: a daemon.
                             LeftoverCase{"Daemon", std::string(DAEMONIZE) + " PIDS"},
                             // A command left in the background at the job's end.
                             LeftoverCase{"BackgroundSleep", "sleep 30 & echo $! >> PIDS"}),
                         [](const auto& tested) { return std::string(tested.param.label); });

struct WriteCase {
  const char* label;
  const char* command;  // writes to descriptor 3 and then notes the stamp in "seen"
};

void PrintTo(const WriteCase& c, std::ostream* os) { *os << c.label; }

class WriteThroughTheLock : public Leftovers, public ::testing::WithParamInterface<WriteCase> {};

// Nothing of the job can change the stamp through the descriptor it was
// given: the date is the scheduler's, and the next run finds the job done.
TEST_P(WriteThroughTheLock, LeavesTheStampAlone) {
  const WriteCase& c = GetParam();
  write_table(std::string("1 0 w cd ") + dir() + "; " + c.command + "\n");
  write_file("spool/w", old_stamp);
  RunResult r = run_scheduler({"-d"}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("seen"), old_stamp) << "the job wrote its stamp";
  EXPECT_EQ(read_file("spool/w"), start_stamp);

  r = run_scheduler({"-d"}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  EXPECT_EQ(count_of(texts, "Job `w' started"), 1) << "the job ran again";
  EXPECT_EQ(texts.back(), "Normal exit (0 jobs run)");
  EXPECT_EQ(read_file("spool/w"), start_stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, WriteThroughTheLock,
    ::testing::Values(WriteCase{"WhileTheJobRuns", "echo now >&3; cat spool/w > seen"},
                      // After the job's end, with the date in the file.
                      WriteCase{"AfterTheJobsEnd",
                                "cat spool/w > seen; (sleep 0.3; echo late >&3) &"}),
    [](const auto& tested) { return std::string(tested.param.label); });

// The scheduler killed outright while its job runs: the job still holds
// the lock, and another instance skips it until it ends.
TEST_F(Leftovers, AJobOutlivingItsKilledSchedulerStaysLocked) {
  write_table("1 0 a echo ran >> " + path("count") + "; " + wait_for_file(path("release")) + "\n");
  write_file("spool/a", old_stamp);
  pid_t scheduler = spawn_scheduler({"-d"}, at());
  ASSERT_TRUE(wait_for_own(scheduler, "Job `a' started"));
  ASSERT_EQ(kill(scheduler, SIGKILL), 0) << errno_text();

  pid_t other = spawn_scheduler({"-d"}, at());
  bool ended = wait_for_own(other, "Normal exit (");
  std::vector<std::string> texts = texts_of(other);
  write_file("release", "");
  finish(scheduler);
  EXPECT_EQ(finish(other).status, 0);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(has_text(texts, std::string("Job `a' ") + locked_notice));
  EXPECT_EQ(texts.back(), "Normal exit (0 jobs run)");
  EXPECT_EQ(read_file("count"), "ran\n");
  EXPECT_EQ(read_file("spool/a"), old_stamp);
}

}  // namespace
