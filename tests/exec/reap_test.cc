// Reaping through the real binary: how a job's end is reported, its stamp
// written whatever the end, its output mailed only when it wrote
// something, the mailer's own failures, and several children collected in
// one pass.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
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

const LogEntry* entry_for(const std::vector<LogEntry>& log, const std::string& prefix) {
  for (const LogEntry& e : log)
    if (e.text.compare(0, prefix.size(), prefix) == 0) return &e;
  return nullptr;
}

struct EndCase {
  const char* label;
  const char* command;
  const char* report;  // the message about the job's end
  int severity;
  const char* body;  // what is mailed after the header; nullptr: no mail
  int fails;         // the job's end is a failure that -e makes the run's
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class JobEnd : public Sandbox, public ::testing::WithParamInterface<EndCase> {};

TEST_P(JobEnd, ReportStampAndMail) {
  const EndCase& c = GetParam();
  write_file("spool/j", old_stamp);
  write_table(std::string("1 0 j ") + c.command + "\n");
  RunOptions o;
  o.fake_time = start_time;
  RunResult r = run_scheduler({"-d"}, o);
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<LogEntry> log = this->log();
  const LogEntry* e = entry_for(log, "Job `j' terminated");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->text, c.report);
  EXPECT_EQ(e->severity, c.severity);
  if (c.severity == LOG_ERR) {
    EXPECT_NE(r.err.find(std::string("oberlag: ") + c.report + "\n"), std::string::npos) << r.err;
  }
  EXPECT_EQ(read_file("spool/j"), start_stamp) << "stamped whatever the end";
  EXPECT_NE(position_of(log_texts(), "Normal exit (1 job run)"), -1);

  std::vector<MailCall> mails = this->mails();
  if (c.body == nullptr) {
    EXPECT_TRUE(mails.empty());
  } else {
    ASSERT_EQ(mails.size(), 1u);
    EXPECT_EQ(mails[0].input, mail_header("j", effective_user()) + c.body);
  }

  // With -e the job's own failure is the run's, with a status of its own.
  write_file("spool/j", old_stamp);
  r = run_scheduler({"-d", "-e"}, o);
  EXPECT_EQ(r.status, c.fails ? 2 : 0) << r.err;
  EXPECT_EQ(read_file("spool/j"), start_stamp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobEnd,
    ::testing::Values(
        EndCase{"ExitZeroSilent", "true", "Job `j' terminated", LOG_NOTICE, nullptr, 0},
        EndCase{"ExitZeroOneByte", "printf x", "Job `j' terminated (mailing output)", LOG_NOTICE,
                "x", 0},
        EndCase{"ExitThreeWithOutput", "echo out; exit 3",
                "Job `j' terminated (exit status: 3) (mailing output)", LOG_NOTICE, "out\n", 1},
        EndCase{"ExitThreeSilent", "exit 3", "Job `j' terminated (exit status: 3)", LOG_NOTICE,
                nullptr, 1},
        EndCase{"KilledBySignalNine", "kill -9 $$", "Job `j' terminated due to signal 9", LOG_ERR,
                nullptr, 1},
        EndCase{"KilledAfterOutput", "echo partial; kill -9 $$",
                "Job `j' terminated due to signal 9 (mailing output)", LOG_ERR, "partial\n", 1}),
    [](const auto& tested) { return std::string(tested.param.label); });

struct MailerCase {
  const char* label;
  int exit_status, delay_ms, kill_signal;
  int remove;          // no /usr/sbin/sendmail at all
  const char* report;  // error after the job's report; nullptr: none
};

void PrintTo(const MailerCase& c, std::ostream* os) { *os << c.label; }

class MailerEnd : public Sandbox, public ::testing::WithParamInterface<MailerCase> {};

TEST_P(MailerEnd, FailuresAreReportedAndTheRunEndsNormally) {
  const MailerCase& c = GetParam();
  if (c.remove)
    remove_mailer();
  else
    set_mailer(c.exit_status, c.delay_ms, c.kill_signal);
  write_table("1 0 j echo text\n");
  RunOptions o;
  o.fake_time = start_time;
  RunResult r = run_scheduler({"-d"}, o);
  // Output that could not be mailed is a failure of the run.
  EXPECT_EQ(r.status, c.report != nullptr ? 1 : 0) << r.err;

  std::vector<LogEntry> log = this->log();
  std::vector<std::string> texts = log_texts();
  int job = position_of(texts, "Job `j' terminated (mailing output)");
  int end = position_of(texts, "Normal exit (1 job run)");
  ASSERT_NE(job, -1);
  ASSERT_NE(end, -1);
  std::vector<std::string> between(texts.begin() + job + 1, texts.begin() + end);
  if (c.report == nullptr) {
    EXPECT_TRUE(between.empty()) << between[0];
  } else {
    ASSERT_EQ(between.size(), 1u);
    EXPECT_EQ(between[0], c.report);
    EXPECT_EQ(log[static_cast<size_t>(job) + 1].severity, LOG_ERR);
  }
  EXPECT_EQ(read_file("spool/j"), start_stamp);
  EXPECT_EQ(mails().size(), c.remove ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MailerEnd,
    ::testing::Values(
        MailerCase{"Succeeds", 0, 0, 0, 0, nullptr},
        MailerCase{"SucceedsSlowly", 0, 300, 0, 0, nullptr},
        MailerCase{"ExitsSeventyFive", 75, 0, 0, 0,
                   "Tried to mail output of job `j', but mailer process (/usr/sbin/sendmail) "
                   "exited with ststus 75"},
        MailerCase{"KilledBySignal", 0, 0, SIGTERM, 0,
                   "Tried to mail output of job `j', but mailer process (/usr/sbin/sendmail) got "
                   "signal 15"},
        MailerCase{"Missing", 0, 0, 0, 1,
                   "Can't find sendmail at /usr/sbin/sendmail, not mailing output"}),
    [](const auto& tested) { return std::string(tested.param.label); });

char process_state(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return '?';
  size_t rp = line.rfind(')');
  return rp == std::string::npos || rp + 2 >= line.size() ? '?' : line[rp + 2];
}

bool wait_state(pid_t pid, char state) {
  for (int i = 0; i < 1000; i++) {
    if (process_state(pid) == state) return true;
    usleep(10000);
  }
  return false;
}

pid_t read_pid(const std::string& path) {
  for (int i = 0; i < 1000; i++) {
    std::ifstream in(path);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
    usleep(10000);
  }
  return 0;
}

// Both jobs end while the scheduling process is stopped, the second one
// first; on waking it collects both in one pass, in table order.  A reaper
// that took one child per SIGCHLD would never see the second one end.
class Reap : public Sandbox {};

TEST_F(Reap, TwoJobsEndedBeforeOneWakeUpAreBothReapedInOrder) {
  std::string table_text;
  for (const char* j : {"a", "b"})
    table_text += std::string("1 0 ") + j + " echo $$ > " + path(std::string("pid-") + j) + "; " +
                  wait_for_file(path(std::string("go-") + j)) + "\n";
  write_table(table_text);
  RunOptions o;
  o.fake_time = start_time;
  pid_t scheduler = spawn_scheduler({"-d"}, o);
  ASSERT_GT(scheduler, 0);
  pid_t a = read_pid(path("pid-a")), b = read_pid(path("pid-b"));
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);

  ASSERT_EQ(kill(scheduler, SIGSTOP), 0);
  ASSERT_TRUE(wait_state(scheduler, 'T'));
  write_file("go-b", "");
  ASSERT_TRUE(wait_state(b, 'Z'));
  write_file("go-a", "");
  ASSERT_TRUE(wait_state(a, 'Z'));
  ASSERT_EQ(kill(scheduler, SIGCONT), 0);

  RunResult r = finish(scheduler, 30);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  int ra = position_of(texts, "Job `a' terminated"), rb = position_of(texts, "Job `b' terminated");
  ASSERT_NE(ra, -1);
  ASSERT_NE(rb, -1);
  EXPECT_EQ(rb, ra + 1);
  EXPECT_EQ(position_of(texts, "Normal exit (2 jobs run)"), rb + 1);
  EXPECT_EQ(read_file("spool/a"), start_stamp);
  EXPECT_EQ(read_file("spool/b"), start_stamp);
}

// A mailer that cannot be forked for want of a process (EAGAIN: the
// limit of processes reached for a moment) is tried again, so that the
// output is not lost: after a short wait, when what holds the place is
// not ours, or as soon as another child of ours has ended, which frees
// its place only once it is collected.  The run goes as a user of its own
// under a limit of processes (root has none); the test holds places with
// processes of that user of its own.  The limit counts every process of
// the user, so each test process has a user of its own.
const uid_t limited_uid = 1000000 + static_cast<uid_t>(getpid());

enum class Frees { another_process, another_job };

struct BusyCase {
  const char* label;
  Frees frees;
  int nproc;            // the scheduler, its jobs
  bool with_other_job;  // a job that holds its place until released
};

void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.label; }

class MailerFork : public Sandbox, public ::testing::WithParamInterface<BusyCase> {
 protected:
  // A process of the limited user, made by root, so that it counts
  // although the limit is reached; returned once it is that user's.
  pid_t hold_a_place() {
    int ready[2];
    if (pipe(ready) != 0) return -1;
    pid_t pid = fork();
    if (pid == 0) {
      if (setresgid(limited_uid, limited_uid, limited_uid) != 0 ||
          setresuid(limited_uid, limited_uid, limited_uid) != 0 || write(ready[1], "", 1) != 1)
        _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte;
    bool is_ready = pid > 0 && read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    return is_ready ? pid : -1;
  }
  // Lets a job that reads the FIFO go on.
  void release(const std::string& fifo) {
    int fd = open(path(fifo).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_NE(fd, -1) << strerror(errno);
    ASSERT_EQ(write(fd, "go\n", 3), 3);
    ASSERT_EQ(close(fd), 0);
  }
};

TEST_P(MailerFork, ThatFailsForAMomentIsTriedAgain) {
  const BusyCase& c = GetParam();
  // The user, in this test's mount namespace only.
  std::ifstream passwd("/etc/passwd");
  std::string users((std::istreambuf_iterator<char>(passwd)), std::istreambuf_iterator<char>());
  write_file("passwd", users + "oberlagtest:x:" + std::to_string(limited_uid) + ":" +
                           std::to_string(limited_uid) + "::/nonexistent:/usr/sbin/nologin\n");
  ASSERT_EQ(mount(path("passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr), 0)
      << strerror(errno);
  ASSERT_EQ(chown(spool().c_str(), limited_uid, limited_uid), 0);
  ASSERT_EQ(chmod(path(".harness/sbin/sendmail.d").c_str(), 0777), 0);
  for (const char* fifo : {"go-talk", "go-other"}) {
    ASSERT_EQ(mkfifo(path(fifo).c_str(), 0666), 0);
    ASSERT_EQ(chmod(path(fifo).c_str(), 0666), 0);
  }
  std::string t = "1 0 talk echo said; read x < " + path("go-talk") + "\n";
  if (c.with_other_job) t += "1 0 other read x < " + path("go-other") + "\n";
  write_table(t);
  // The leak check at exit clones a tracer, which the limit refuses; in a
  // build without it the setting is read by nothing.
  write_file("start",
             "#!/bin/sh\nexport ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
             "exec /usr/bin/prlimit --nproc=" +
                 std::to_string(c.nproc) + " /usr/bin/setpriv --reuid=" +
                 std::to_string(limited_uid) + " --regid=" + std::to_string(limited_uid) +
                 " --clear-groups " + oberlag_test::oberlag_binary() + " \"$@\"\n",
             0755);
  RunOptions o;
  o.argv0 = path("start");
  pid_t scheduler = spawn_scheduler({"-d", "-f"}, o);
  ASSERT_GT(scheduler, 0);
  ASSERT_TRUE(wait_for_log("Job `talk' started"));
  if (c.with_other_job) {
    ASSERT_TRUE(wait_for_log("Job `other' started"));
  }

  // Every place is taken now: the mailer's fork fails once talk ends.
  pid_t holder = hold_a_place();
  ASSERT_GT(holder, 0);
  release("go-talk");
  bool retried = wait_for_log("Can't fork the mailer of job `talk' now", 10);
  if (c.frees == Frees::another_process) {
    ASSERT_EQ(kill(holder, SIGKILL), 0);
  } else {
    release("go-other");
    EXPECT_TRUE(wait_for_log("Normal exit", 10));
    ASSERT_EQ(kill(holder, SIGKILL), 0);
  }
  RunResult r = finish(scheduler, 30);
  EXPECT_TRUE(retried) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  EXPECT_EQ(position_of(texts, "Can't mail output of job `talk'"), -1) << r.err;
  std::vector<MailCall> mails = this->mails();
  ASSERT_EQ(mails.size(), 1u) << r.err;
  EXPECT_EQ(mails[0].input.substr(mails[0].input.find("\n\n") + 2), "said\n");
  EXPECT_EQ(texts.back(),
            c.with_other_job ? "Normal exit (2 jobs run)" : "Normal exit (1 job run)");
}

INSTANTIATE_TEST_SUITE_P(
    Reap, MailerFork,
    ::testing::Values(BusyCase{"UntilAnotherProcessLeaves", Frees::another_process, 2, false},
                      BusyCase{"UntilAnotherJobEnds", Frees::another_job, 3, true}),
    [](const auto& tested) { return std::string(tested.param.label); });

}  // namespace
