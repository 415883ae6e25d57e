// The run loop through the real binary: the job counts of the final
// notice, serialising with -s and -n, the orderly stop on SIGUSR1, the
// 32-bit wake-up arithmetic, one real delay, and many instances sharing
// one spool directory.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "test_util.h"

using oberlag_test::LogEntry;
using oberlag_test::MailCall;
using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;
using namespace oberlag_test;

namespace {

struct CountCase {
  const char* label;
  int jobs;
  const char* flag;  // "-s" or nothing
  const char* final_notice;
  int sequential;  // "Jobs will be executed sequentially" expected
};

void PrintTo(const CountCase& c, std::ostream* os) { *os << c.label; }

class FinalNotice : public Sandbox, public ::testing::WithParamInterface<CountCase> {};

TEST_P(FinalNotice, CountsTheJobsRun) {
  const CountCase& c = GetParam();
  std::string t;
  for (int i = 0; i < c.jobs; i++) t += "1 0 j" + std::to_string(i) + " true\n";
  write_file("spool/late", start_stamp);  // not due: not counted
  t += "1 0 late true\n";
  write_table(t);
  std::vector<std::string> args;
  if (*c.flag) args.push_back(c.flag);
  RunResult r = run_scheduler(args, at());
  EXPECT_EQ(r.status, 0);

  std::vector<std::string> texts = log_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), c.final_notice);
  int announced = 0;
  for (const std::string& s : texts) announced += s.rfind("Will run job `", 0) == 0;
  EXPECT_EQ(announced, c.jobs);
  EXPECT_EQ(count_of(texts, "Jobs will be executed sequentially"), c.sequential);
  for (int i = 0; i < c.jobs; i++) EXPECT_EQ(read_file("spool/j" + std::to_string(i)), start_stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FinalNotice,
    ::testing::Values(CountCase{"None", 0, "", "Normal exit (0 jobs run)", 0},
                      CountCase{"NoneSerial", 0, "-s", "Normal exit (0 jobs run)", 0},
                      CountCase{"One", 1, "", "Normal exit (1 job run)", 0},
                      CountCase{"Two", 2, "", "Normal exit (2 jobs run)", 0},
                      CountCase{"TwoSerial", 2, "-s", "Normal exit (2 jobs run)", 1}),
    [](const auto& tested) { return std::string(tested.param.label); });

class RunLoop : public Sandbox {};

// Each job notes its start and end around a pause; under -s and -n the
// notes of one job never interleave with another's.
TEST_F(RunLoop, SerialisedJobsDoNotOverlap) {
  for (const char* flag : {"-s", "-n"}) {
    SCOPED_TRACE(flag);
    std::string notes = path(std::string("notes") + flag);
    std::string t;
    for (const char* j : {"a", "b", "c"})
      t += std::string("1 0 ") + j + " echo start " + j + " >> " + notes +
           "; sleep 0.2; echo end " + j + " >> " + notes + "\n";
    write_table(t);
    RunResult r = run_scheduler({flag, "-f"}, at());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(
        lines_of(read_file(std::string("notes") + flag)),
        (std::vector<std::string>{"start a", "end a", "start b", "end b", "start c", "end c"}));
  }
}

// A running mailer does not hold the next job back: the second job starts
// before the slow mailer of the first one has ended.
TEST_F(RunLoop, SerialisingWaitsForJobsNotForMailers) {
  set_mailer(75, 1500);
  write_table("1 0 a echo output\n1 0 b true\n");
  RunResult r = run_scheduler({"-s"}, at());
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> texts = log_texts();
  int b = position_of(texts, "Job `b' started");
  int mailer_end = position_of(texts,
                               "Tried to mail output of job `a', but mailer process "
                               "(/usr/sbin/sendmail) exited with ststus 75");
  ASSERT_NE(b, -1);
  ASSERT_NE(mailer_end, -1);
  EXPECT_LT(b, mailer_end);
  EXPECT_EQ(texts.back(), "Normal exit (2 jobs run)");
}

struct StopCase {
  const char* label;
  const char* flag;          // "-s" makes b wait for a, else b waits for its delay
  const char* b_delay;       // minutes
  int a_ends_before_signal;  // a is collected during b's wait, before SIGUSR1
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class StopOnUsr1 : public Sandbox, public ::testing::WithParamInterface<StopCase> {};

// SIGUSR1 while the loop waits to launch b: b never runs and keeps its old
// stamp; a, still running or already collected, is handled as usual;
// then "Exited" and status 0.
TEST_P(StopOnUsr1, WhileWaitingToLaunch) {
  const StopCase& c = GetParam();
  std::string go = path("go");
  write_file("spool/a", old_stamp);
  write_file("spool/b", old_stamp);
  std::string a_cmd = c.a_ends_before_signal ? "echo done-a" : wait_for_file(go) + "; echo done-a";
  write_table("1 0 a " + a_cmd + "\n" + "1 " + c.b_delay + " b echo ran >> " + path("ran") + "\n");
  std::vector<std::string> args = {"-d"};
  if (*c.flag) args.insert(args.begin(), c.flag);
  pid_t scheduler = spawn_scheduler(args, at(start_time, 30));
  ASSERT_GT(scheduler, 0);

  ASSERT_TRUE(wait_for_log(c.a_ends_before_signal ? "Job `a' terminated" : "Job `a' started"));
  ASSERT_EQ(kill(scheduler, SIGUSR1), 0);
  ASSERT_TRUE(wait_for_log("Received SIGUSR1"));
  write_file("go", "");
  RunResult r = finish(scheduler, 30);

  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  int usr1 = position_of(texts, "Received SIGUSR1");
  int a_end = position_of(texts, "Job `a' terminated (mailing output)");
  ASSERT_NE(a_end, -1);
  if (c.a_ends_before_signal)
    EXPECT_LT(a_end, usr1);
  else
    EXPECT_GT(a_end, usr1);
  EXPECT_EQ(texts.back(), "Exited");
  EXPECT_EQ(position_of(texts, "Job `b' started"), -1);
  EXPECT_EQ(count_of(texts, "Received SIGUSR1"), 1);
  EXPECT_EQ(read_file("spool/a"), start_stamp);
  EXPECT_EQ(read_file("spool/b"), old_stamp);
  EXPECT_EQ(read_file("ran"), "");
  EXPECT_EQ(mails().size(), 1u) << "a's output is still mailed";
}

INSTANTIATE_TEST_SUITE_P(Cases, StopOnUsr1,
                         ::testing::Values(StopCase{"DuringDelayWait", "", "1", 0},
                                           StopCase{"DuringDelayWaitAfterEarlierJobWasCollected",
                                                    "", "1", 1},
                                           StopCase{"WhileWaitingForPreviousJob", "-s", "0", 0}),
                         [](const auto& tested) { return std::string(tested.param.label); });

// A stop asked for while launches need no wait (delays over, or -n) is
// seen before the next launch all the same: the rest of the jobs never
// start, keep their old stamps, and the run ends "Exited", not "Normal
// exit".
struct LaunchStopCase {
  const char* label;
  int jobs;
  const char* flag;     // "-n" or nothing
  const char* command;  // each job's
  int signal_after_ms;  // from the start notice
};

void PrintTo(const LaunchStopCase& c, std::ostream* os) { *os << c.label; }

class StopBeforeLaunch : public Sandbox, public ::testing::WithParamInterface<LaunchStopCase> {};

TEST_P(StopBeforeLaunch, LeavesTheRestUnstarted) {
  const LaunchStopCase& c = GetParam();
  std::string t;
  for (int i = 0; i < c.jobs; i++) {
    t += "1 0 j" + std::to_string(i) + " " + c.command + "\n";
    write_file("spool/j" + std::to_string(i), old_stamp);
  }
  write_table(t);
  std::vector<std::string> args = {"-d"};
  if (*c.flag) args.insert(args.begin(), c.flag);
  pid_t scheduler = spawn_scheduler(args, at(start_time, 60));
  ASSERT_GT(scheduler, 0);
  ASSERT_TRUE(wait_for_log(" started on 2024-01-22"));
  if (c.signal_after_ms > 0) usleep(static_cast<useconds_t>(c.signal_after_ms) * 1000);
  ASSERT_EQ(kill(scheduler, SIGUSR1), 0);
  RunResult r = finish(scheduler, 60);
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<std::string> texts = log_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Exited");
  EXPECT_EQ(count_of(texts, "Received SIGUSR1"), 1);
  int started = 0;
  for (int i = 0; i < c.jobs; i++) {
    std::string name = "j" + std::to_string(i);
    bool ran = position_of(texts, "Job `" + name + "' started") != -1;
    started += ran;
    EXPECT_EQ(read_file("spool/" + name), ran ? start_stamp : old_stamp) << name;
  }
  EXPECT_LT(started, c.jobs) << "the stop started every job";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopBeforeLaunch,
    ::testing::Values(LaunchStopCase{"ThousandsOfDelayZero", 3000, "", "true", 0},
                      LaunchStopCase{"ThousandsWithNow", 3000, "-n", "true", 0},
                      LaunchStopCase{"HundredsThatRun", 300, "", "sleep 2", 50}),
    [](const auto& tested) { return std::string(tested.param.label); });

// SIGTERM, SIGINT and SIGHUP stop a run as SIGUSR1 does, at whatever
// moment they come: no job starts after them, and every job that started
// ends, stamped and mailed; the rest keep their old stamps; "Exited".
struct StopSignalCase {
  const char* label;
  int sig;
  const char* notice;
};

void PrintTo(const StopSignalCase& c, std::ostream* os) { *os << c.label; }

class StopSignal : public Sandbox, public ::testing::WithParamInterface<StopSignalCase> {};

TEST_P(StopSignal, IsAnOrderlyStopAtAnyMoment) {
  const StopSignalCase& c = GetParam();
  constexpr int quick = 8, rounds = 6;
  std::string t;
  for (int i = 0; i < quick; i++)
    t += "1 0 q" + std::to_string(i) + " sleep 0." + std::to_string(i) + "; echo q\n";
  t += "1 0 long sleep 1; echo long\n1 1 late echo late\n";
  write_table(t);
  std::vector<std::string> jobs = {"long", "late"};
  for (int i = 0; i < quick; i++) jobs.push_back("q" + std::to_string(i));
  unsigned seed = static_cast<unsigned>(getpid());
  size_t mailed_before = 0;
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const std::string& j : jobs) write_file("spool/" + j, old_stamp);
    size_t from = log_texts().size();
    pid_t scheduler = spawn_scheduler({"-d"}, at(start_time, 60));
    ASSERT_GT(scheduler, 0);
    // This round's start notice, not an earlier round's: before it the
    // signal could come before the scheduler handles it.
    ASSERT_TRUE(wait_for_log(" started on 2024-01-22", 30, from));
    // The log is read meanwhile: a full socket queue would hold the
    // scheduler up in syslog(), and the signal would always come early.
    for (int ms = rand_r(&seed) % 1300; ms > 0; ms -= 5) {
      log();
      usleep(5000);
    }
    ASSERT_EQ(kill(scheduler, c.sig), 0);
    RunResult r = finish(scheduler, 60);
    EXPECT_EQ(r.status, 0) << r.err;

    std::vector<std::string> all = log_texts();
    std::vector<std::string> texts(all.begin() + static_cast<long>(from), all.end());
    ASSERT_FALSE(texts.empty());
    std::string said;
    for (const std::string& text : texts) said += text + "\n";
    SCOPED_TRACE(said);
    EXPECT_EQ(texts.back(), "Exited") << "late had not started";
    EXPECT_EQ(count_of(texts, c.notice), 1);
    size_t started = 0;
    for (const std::string& j : jobs) {
      SCOPED_TRACE(j);
      bool ran = position_of(texts, "Job `" + j + "' started") != -1;
      started += ran;
      EXPECT_EQ(position_of(texts, "Job `" + j + "' terminated (mailing output)") != -1, ran);
      EXPECT_EQ(read_file("spool/" + j), ran ? start_stamp : old_stamp);
    }
    EXPECT_EQ(position_of(texts, "Job `late' started"), -1);
    size_t mailed = mails().size();
    EXPECT_EQ(mailed - mailed_before, started) << "every job that ran is mailed";
    mailed_before = mailed;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StopSignal,
                         ::testing::Values(StopSignalCase{"Term", SIGTERM, "Received SIGTERM"},
                                           StopSignalCase{"Int", SIGINT, "Received SIGINT"},
                                           StopSignalCase{"Hup", SIGHUP, "Received SIGHUP"},
                                           StopSignalCase{"Usr1", SIGUSR1, "Received SIGUSR1"}),
                         [](const auto& tested) { return std::string(tested.param.label); });

// A hang-up that whoever started us ignores (nohup) stays ignored: the run
// goes on to its normal end, and the job inherits the disposition.
TEST_F(RunLoop, AnIgnoredHangUpStaysIgnored) {
  write_file("nohup-like", "#!/bin/sh\ntrap '' HUP\nexec " + oberlag_binary() + " \"$@\"\n", 0755);
  std::string go = path("go");
  write_table("1 0 a " + wait_for_file(go) + "; grep SigIgn /proc/self/status\n");
  RunOptions o = at(start_time, 30);
  o.argv0 = path("nohup-like");
  pid_t scheduler = spawn_scheduler({"-d"}, o);
  ASSERT_GT(scheduler, 0);
  ASSERT_TRUE(wait_for_log("Job `a' started"));
  ASSERT_EQ(kill(scheduler, SIGHUP), 0);
  usleep(200 * 1000);
  write_file("go", "");
  RunResult r = finish(scheduler, 30);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  EXPECT_EQ(position_of(texts, "Received SIGHUP"), -1);
  EXPECT_EQ(texts.back(), "Normal exit (1 job run)");
  std::vector<MailCall> sent = mails();
  ASSERT_EQ(sent.size(), 1u);
  size_t at = sent[0].input.find("SigIgn:\t");
  ASSERT_NE(at, std::string::npos) << sent[0].input;
  unsigned long long ignored = std::stoull(sent[0].input.substr(at + 8, 16), nullptr, 16);
  EXPECT_TRUE(ignored & (1ull << (SIGHUP - 1))) << sent[0].input;
}

// Once every job is launched, SIGUSR1 is only reported: the run ends
// normally.
TEST_F(RunLoop, Usr1DuringTheDrainIsOnlyReported) {
  std::string go = path("go");
  write_table("1 0 a " + wait_for_file(go) + "\n");
  pid_t scheduler = spawn_scheduler({"-d"}, at(start_time, 30));
  ASSERT_GT(scheduler, 0);
  ASSERT_TRUE(wait_for_log("Job `a' started"));
  ASSERT_EQ(kill(scheduler, SIGUSR1), 0);
  ASSERT_TRUE(wait_for_log("Received SIGUSR1"));
  write_file("go", "");
  RunResult r = finish(scheduler, 30);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  EXPECT_LT(position_of(texts, "Received SIGUSR1"), position_of(texts, "Job `a' terminated"));
  EXPECT_EQ(texts.back(), "Normal exit (1 job run)");
  EXPECT_EQ(position_of(texts, "Exited"), -1);
  EXPECT_EQ(read_file("spool/a"), start_stamp);
}

// 71582788 * 60 = 2^32 - 16: in 32-bit arithmetic the wake-up lies 16 s
// before the start, so the job starts at once.  Computed without the
// wrap-around it would be 136 years away and the run would time out.
TEST_F(RunLoop, DelayThatWrapsPastTwoToTheThirtyTwoStartsAtOnce) {
  write_table("1 71582788 w echo ran\n");
  RunResult r = run_scheduler({}, at(start_time, 20));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> texts = log_texts();
  EXPECT_NE(position_of(texts, "Will run job `w' in 71582788 min."), -1);
  EXPECT_NE(position_of(texts, "Job `w' terminated (mailing output)"), -1);
  EXPECT_EQ(texts.back(), "Normal exit (1 job run)");
  EXPECT_EQ(read_file("spool/w"), start_stamp);
}

// The one test of the suite that waits for a real minute: b's delay runs
// from the program's start, a ends meanwhile and is collected at once,
// and the wait for b goes on after that SIGCHLD.
TEST_F(RunLoop, OneMinuteDelayIsWaitedForWhileEarlierJobsAreCollected) {
  write_table("1 1 b echo ran-b\n1 0 a echo ran-a\n");
  RunResult r = run_scheduler({}, at(start_time, 120));
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> texts = log_texts();
  int a_end = position_of(texts, "Job `a' terminated (mailing output)");
  int b_start = position_of(texts, "Job `b' started");
  ASSERT_NE(a_end, -1);
  ASSERT_NE(b_start, -1);
  EXPECT_LT(a_end, b_start);
  EXPECT_EQ(position_of(texts, "Will run job `a' in 0 min."), 1);
  EXPECT_EQ(position_of(texts, "Will run job `b' in 1 min."), 2);
  EXPECT_EQ(texts.back(), "Normal exit (2 jobs run)");
  EXPECT_EQ(mails().size(), 2u);
}

// Twenty instances started together on one spool directory with ten due
// jobs: every job runs exactly once, whichever instance runs it.
TEST_F(RunLoop, TwentyInstancesRunEachDueJobExactlyOnce) {
  constexpr int instances = 20, jobs = 10, rounds = 4;
  std::string shared = path("shared");
  std::string t;
  for (int j = 0; j < jobs; j++)
    t += "1 0 job" + std::to_string(j) + " echo job" + std::to_string(j) + " >> " + shared +
         "; sleep 0.1\n";
  write_table(t);
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    write_file("shared", "");
    for (int j = 0; j < jobs; j++) write_file("spool/job" + std::to_string(j), "20240121\n");
    std::vector<pid_t> pids;
    for (int i = 0; i < instances; i++) pids.push_back(spawn_scheduler({}, at()));
    for (pid_t p : pids) EXPECT_EQ(finish(p).status, 0);

    std::vector<std::string> lines = lines_of(read_file("shared"));
    std::sort(lines.begin(), lines.end());
    std::vector<std::string> expected;
    for (int j = 0; j < jobs; j++) expected.push_back("job" + std::to_string(j));
    EXPECT_EQ(lines, expected);
    for (int j = 0; j < jobs; j++)
      EXPECT_EQ(read_file("spool/job" + std::to_string(j)), start_stamp);
  }
  std::vector<std::string> texts = log_texts();
  int started = 0, ended = 0;
  for (const std::string& s : texts) {
    started += s.rfind("Job `job", 0) == 0 && s.find("' started") != std::string::npos;
    ended += s.rfind("Normal exit (", 0) == 0;
  }
  EXPECT_EQ(started, jobs * rounds);
  EXPECT_EQ(ended, instances * rounds);
}

}  // namespace
