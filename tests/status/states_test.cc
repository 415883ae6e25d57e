// Where each job's run stands, through the real scheduler: idle, waiting
// for its delay, running, interrupted once its scheduler is gone, and
// locked by a process that no record explains; in every format, as root
// and as an unprivileged reader, who sees the records but not the stamps.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <functional>

#include "record_file.h"
#include "status_util.h"
#include "test_util.h"

namespace status_test {
namespace {

using oberlag_test::wait_for_file;

// What a scene leaves for the checks, and how to let it end.
struct Scene {
  std::string text;  // the STATE cell
  std::function<void()> end;
};

class StatesTest : public oberlag_test::RecordsSandbox {
 protected:
  // The job's record as its keys and values.
  oberlag_test::RecordFile record(const std::string& job) {
    return oberlag_test::newest_record_slot(read_file("records/" + job));
  }

  // Bounded by the scheduler, which writes the record at once.
  bool wait_for_record_state(const std::string& job, const std::string& state) {
    for (int i = 0; i < 1500; i++) {
      if (record(job)["state"] == state) return true;
      usleep(20000);
    }
    return false;
  }

 public:
  // The scenes, for the table of cases.
  Scene idle() {
    write_table("1 0 j true\n");
    EXPECT_EQ(run_scheduler({"-d"}).status, 0);
    return {"idle", [] {}};
  }

  // The job waits for its delay of a minute; the one before it tells
  // that the run is past arming its signals.
  Scene waiting() {
    write_table("1 0 a " + wait_for_file(path("go")) + "\n1 1 j true\n");
    pid_t scheduler = spawn_scheduler({"-d"});
    EXPECT_TRUE(wait_for_log("Job `a' started"));
    EXPECT_TRUE(wait_for_record_state("j", "selected"));
    auto rec = record("j");
    EXPECT_EQ(std::stoll(rec["scheduler_pid"]), scheduler);
    return {"waiting (starts " + clock_text(std::stoll(rec["planned_start"])) + ")",
            [this, scheduler] {
              EXPECT_EQ(kill(scheduler, SIGUSR1), 0);
              EXPECT_TRUE(wait_for_log("Received SIGUSR1"));
              write_file("go", "");
              EXPECT_EQ(finish(scheduler).status, 0);
            }};
  }

  // Stopped by SIGUSR1 before the job's delay was over: the job never
  // started and runs again next time, and nothing went wrong with it.
  Scene stopped_while_waiting() {
    waiting().end();
    EXPECT_EQ(record("j")["state"], "stopped");
    return {"idle", [] {}};
  }

  Scene running() {
    write_table("1 0 j " + wait_for_file(path("go")) + "\n");
    pid_t scheduler = spawn_scheduler({"-d"});
    EXPECT_TRUE(wait_for_record_state("j", "started"));
    return {"running since " + clock_text(std::stoll(record("j")["start"])) + " (0 min)",
            [this, scheduler] {
              write_file("go", "");
              EXPECT_EQ(finish(scheduler).status, 0);
            }};
  }

  // The scheduler killed mid-job: the job holds the lock on until it
  // ends, and then nothing holds it, with no record of the job's end.
  Scene interrupted() {
    write_table("1 0 j " + wait_for_file(path("go")) + "\n");
    pid_t scheduler = spawn_scheduler({"-d"});
    EXPECT_TRUE(wait_for_record_state("j", "started"));
    EXPECT_EQ(kill(scheduler, SIGKILL), 0);
    int st;
    EXPECT_EQ(waitpid(scheduler, &st, 0), scheduler);
    write_file("go", "");
    finish(scheduler);
    return {"interrupted", [] {}};
  }

  // A lock of the test's own, with no record to explain it.
  Scene locked() {
    write_table("1 0 j true\n");
    stamp_today();
    return lock_the_stamp();
  }

  // The record says the last run ended, but someone holds the lock.
  Scene locked_after_a_run() {
    idle();
    return lock_the_stamp();
  }

  // As a run today would leave it: the job is not overdue.
  void stamp_today() { write_file("spool/j", today_stamp(), 0600); }

  Scene lock_the_stamp() {
    int fd = hold_lock(path("spool/j"));
    return {"locked by pid " + std::to_string(getpid()), [fd] { close(fd); }};
  }
};

std::vector<std::string> prometheus(std::vector<std::string> args) {
  args.insert(args.begin(), "--prometheus");
  return args;
}

struct StateCase {
  const char* label;
  Scene (StatesTest::*bring_about)();
  const char* state;         // in the document
  const char* nobody_state;  // as an unprivileged reader sees it; null: not known
  int check;                 // the exit status of --check
  bool recorded;             // a record tells an unprivileged reader the stamp's date
};

const StateCase state_cases[] = {
    {"idle", &StatesTest::idle, "idle", "idle", 0, true},
    {"waiting", &StatesTest::waiting, "waiting", "waiting", 0, true},
    {"stopped while waiting", &StatesTest::stopped_while_waiting, "idle", "idle", 0, true},
    {"running", &StatesTest::running, "running", "running", 0, true},
    {"interrupted", &StatesTest::interrupted, "interrupted", "interrupted", 1, true},
    {"locked", &StatesTest::locked, "locked", nullptr, 0, false},
    {"locked after a run", &StatesTest::locked_after_a_run, "locked", "idle", 0, true},
};

TEST_F(StatesTest, EveryStateInEveryFormat) {
  for (const StateCase& c : state_cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(system(("rm -rf " + spool() + "/* " + records() + "/* " + path("go")).c_str()), 0);
    Scene scene = (this->*c.bring_about)();
    if (HasFatalFailure()) return;
    for (bool as_nobody : {false, true}) {
      SCOPED_TRACE(as_nobody ? "as nobody" : "as root");
      const char* state = as_nobody ? c.nobody_state : c.state;
      std::string text = state == nullptr                ? "?"
                         : std::string(state) == c.state ? scene.text
                                                         : std::string(state);
      const std::vector<std::string> args = {"-r", records(), "j"};
      oberlag_test::RunResult r = status_now(args, as_nobody);
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(text_row(r.out, "j")["STATE"], text) << r.out;

      Json row = status_now_json(args, as_nobody)["jobs"].items.at(0);
      if (state == nullptr)
        EXPECT_EQ(row["state"].kind, Json::null);
      else
        EXPECT_EQ(row["state"].s, state);
      auto samples = check_exposition(status_now(prometheus(args), as_nobody).out);
      for (const char* name : {"idle", "waiting", "running", "interrupted", "locked"}) {
        auto it = samples.find("oberlag_job_state{oberlag_job=\"j\",state=\"" + std::string(name) +
                               "\"}");
        if (it == samples.end())
          ADD_FAILURE() << "no sample for state " << name;
        else if (state == nullptr)
          EXPECT_EQ(it->second, "0") << "a state not known is none of them";
        else if (it == samples.end())
          ADD_FAILURE() << "no sample for state " << name;
        else
          EXPECT_EQ(it->second, std::string(name) == state ? "1" : "0") << name;
      }

      std::vector<std::string> check = args;
      check.insert(check.begin(), "--check");
      oberlag_test::RunResult k = status_now(check, as_nobody);
      int running = state != nullptr && std::string(state) == "running";
      // Neither the stamp nor a record: nothing is known of the job.
      if (as_nobody && !c.recorded) {
        EXPECT_EQ(k.status, 3) << k.out;
        EXPECT_EQ(k.out,
                  "OBERLAG UNKNOWN - 1 job, nothing known of them: timestamps not readable and "
                  "no run records" +
                      check_perfdata(1, 0, 0, running) + "\n");
      } else {
        EXPECT_EQ(k.status, c.check) << k.out;
        EXPECT_EQ(k.out, std::string(c.check == 0 ? "OBERLAG OK - 1 job"
                                                  : "OBERLAG WARNING - 1 of 1 job: j interrupted") +
                             check_perfdata(1, 0, 0, running) + "\n");
      }

      // The lock alone, as before: as nobody it cannot be asked.
      if (as_nobody)
        EXPECT_EQ(row["running"].kind, Json::null);
      else
        EXPECT_EQ(row["running"].b,
                  std::string(c.state) != "idle" && std::string(c.state) != "interrupted");
    }
    scene.end();
  }
}

// The rules, on records written here and locks held by the test: which
// process the record names and which holds the lock decide the state.
enum class Who { none, test, init, dead };  // init lives, but holds nothing here
enum class Lock { none, test, outside };    // outside: from another PID namespace

struct RuleCase {
  const char* record;  // its state, or null for no record
  Who scheduler;
  Lock lock;
  const char* text;  // the STATE cell; "@" stands for the record's time
};

const RuleCase rule_cases[] = {
    {nullptr, Who::none, Lock::none, "idle"},
    {nullptr, Who::none, Lock::test, "locked by pid T"},
    {nullptr, Who::none, Lock::outside, "locked"},
    {"ended", Who::test, Lock::none, "idle"},
    {"ended", Who::test, Lock::test, "locked by pid T"},
    {"selected", Who::test, Lock::test, "waiting (starts @)"},
    {"selected", Who::init, Lock::test, "locked by pid T"},
    {"selected", Who::dead, Lock::none, "interrupted"},
    {"started", Who::test, Lock::test, "running since @ (3 min)"},
    {"started", Who::init, Lock::test, "locked by pid T"},
    // The holder has no pid to compare: the record is taken at its word.
    {"started", Who::init, Lock::outside, "running since @ (3 min)"},
    {"started", Who::dead, Lock::none, "interrupted"},
    // Its scheduler lives but holds no lock: after a second's look, the
    // run is taken to be over without a record of its end.
    {"started", Who::test, Lock::none, "interrupted"},
};

TEST_F(StatesTest, TheRecordAndTheLockDecide) {
  write_table("1 0 j true\n");
  stamp_today();
  std::string outside = in_new_pid_namespace();
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  long long at = static_cast<long long>(time(nullptr)) - 200;
  for (const RuleCase& c : rule_cases) {
    std::string label = std::string(c.record ? c.record : "no record") + ", lock " +
                        std::to_string(static_cast<int>(c.lock)) + ", scheduler " +
                        std::to_string(static_cast<int>(c.scheduler));
    SCOPED_TRACE(label);
    unlink(path("records/j").c_str());
    if (c.record != nullptr) {
      pid_t pid = c.scheduler == Who::test ? getpid() : c.scheduler == Who::init ? 1 : dead;
      write_file("records/j", "version=1\nstate=" + std::string(c.record) + "\nscheduler_pid=" +
                                  std::to_string(pid) + "\nplanned_start=" + std::to_string(at) +
                                  "\nstart=" + std::to_string(at) + "\n");
    }
    int fd = c.lock == Lock::none ? -1 : hold_lock(path("spool/j"));
    oberlag_test::RunOptions o;
    o.argv0 = c.lock == Lock::outside ? outside : status_binary();
    oberlag_test::RunResult r = run_status({"-r", records()}, o);
    std::string want = c.text;
    if (size_t t = want.find('T'); t != std::string::npos)
      want.replace(t, 1, std::to_string(getpid()));
    if (size_t a = want.find('@'); a != std::string::npos) want.replace(a, 1, clock_text(at));
    EXPECT_EQ(text_row(r.out, "j")["STATE"], want) << r.out;
    if (fd != -1) close(fd);
  }
}

}  // namespace
}  // namespace status_test
