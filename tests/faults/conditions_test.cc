// Faults around the program, through the real binary: a failing or slow
// mailer, a temporary directory that is missing, read-only or full, a
// hostile or full spool directory, the scheduling process killed while a
// job runs, too few descriptors, a standard error nobody reads, stamps and
// start dates far apart, and what a job inherits.  Each case checks the
// outcome and that no run is lost: a failure costs only the job it
// concerns, and a job that did not end keeps its old stamp and runs the
// next time.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "fault_util.h"
#include "harness.h"
#include "stamp/stamp.h"

using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;
using namespace faults_test;

namespace {

class Faults : public Sandbox {
 protected:
  struct stat stat_of(const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(stat(path(rel).c_str(), &st), 0) << rel << ": " << errno_text();
    return st;
  }

  // Runs the table again with nothing in the way: the jobs that the
  // failed run did not end must run now.
  void expect_due_again(const std::vector<std::string>& jobs) {
    RunResult again = run_scheduler({"-d"}, at());
    EXPECT_EQ(again.status, 0) << again.err;
    for (const std::string& j : jobs) {
      EXPECT_EQ(read_file("spool/" + j), start_stamp) << j;
      EXPECT_TRUE(has_text(log_texts(), "Job `" + j + "' started")) << j;
    }
  }
};

// ---- the mailer ----------------------------------------------------------

struct MailerCase {
  const char* label;
  int missing;
  int exit_status, delay_ms, signal;
  const char* error;  // with "%s" for the job, or null
};

void PrintTo(const MailerCase& c, std::ostream* os) { *os << c.label; }

class Mailer : public Faults, public ::testing::WithParamInterface<MailerCase> {};

// Both jobs end and are stamped whatever the mailer does; its failure is
// reported for each job, and the run ends normally only after the last
// mailer has been collected.
TEST_P(Mailer, FailureIsReportedAndTheRunGoesOn) {
  const MailerCase& c = GetParam();
  if (c.missing)
    remove_mailer();
  else
    set_mailer(c.exit_status, c.delay_ms, c.signal);
  write_table("1 0 a echo out-a\n1 0 b echo out-b\n");
  write_file("spool/a", old_stamp);
  write_file("spool/b", old_stamp);

  RunResult r = run_scheduler({"-d"}, at());
  // Output that could not be mailed is a failure of the run.
  EXPECT_EQ(r.status, c.error != nullptr ? 1 : 0) << r.err;
  std::vector<std::string> texts = log_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.back(), "Normal exit (2 jobs run)");
  for (const char* job : {"a", "b"}) {
    EXPECT_EQ(read_file(std::string("spool/") + job), start_stamp) << job;
    EXPECT_EQ(count_of(texts, "Job `" + std::string(job) + "' terminated (mailing output)"), 1);
    if (c.error != nullptr) {
      // Reported once per job, or once for each output dropped.
      std::string text = c.error;
      size_t at = text.find("%s");
      if (at != std::string::npos) text.replace(at, 2, job);
      EXPECT_EQ(count_of(texts, text), at != std::string::npos ? 1 : 2) << text;
    }
  }
  if (c.error == nullptr) {
    for (const std::string& t : texts) EXPECT_EQ(t.find("sendmail"), std::string::npos) << t;
  }
  if (!c.missing) {
    std::vector<oberlag_test::MailCall> m = mails();
    ASSERT_EQ(m.size(), 2u);
    std::string inputs = m[0].input + m[1].input;
    EXPECT_NE(inputs.find("\n\nout-a\n"), std::string::npos);
    EXPECT_NE(inputs.find("\n\nout-b\n"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, Mailer,
    ::testing::Values(
        MailerCase{"Missing", 1, 0, 0, 0,
                   "Can't find sendmail at /usr/sbin/sendmail, not mailing output"},
        MailerCase{"ExitsTempFail", 0, 75, 0, 0,
                   "Tried to mail output of job `%s', but mailer process (/usr/sbin/sendmail) "
                   "exited with ststus 75"},
        MailerCase{"Killed", 0, 0, 0, SIGKILL,
                   "Tried to mail output of job `%s', but mailer process (/usr/sbin/sendmail) "
                   "got signal 9"},
        MailerCase{"SlowThenFails", 0, 75, 1500, 0,
                   "Tried to mail output of job `%s', but mailer process (/usr/sbin/sendmail) "
                   "exited with ststus 75"},
        MailerCase{"Slow", 0, 0, 1500, 0, nullptr}),
    [](const auto& tested) { return std::string(tested.param.label); });

// ---- the temporary directory --------------------------------------------

// A TMPDIR that names no directory gives way to /tmp; the output file is
// unnamed there from the start (one that never had a name, or one whose
// name went at once), and mode 0600.
TEST_F(Faults, MissingTmpdirFallsBackToTmp) {
  write_table("1 0 a readlink /proc/$$/fd/1; stat -L -c '%a %h' /proc/$$/fd/1\n");
  write_file("spool/a", old_stamp);
  RunOptions o = at();
  o.env.push_back("TMPDIR=" + path("no-such-dir"));
  RunResult r = run_scheduler({"-d"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("spool/a"), start_stamp);
  std::vector<oberlag_test::MailCall> m = mails();
  ASSERT_EQ(m.size(), 1u);
  std::string body = m[0].input.substr(m[0].input.find("\n\n") + 2);
  EXPECT_TRUE(std::regex_match(
      body, std::regex("/tmp/(file[A-Za-z0-9]{6}|#[0-9]+) \\(deleted\\)\n600 0\n")))
      << body;
}

struct TmpCase {
  const char* label;
  int read_only;  // else a tiny tmpfs, filled up
  const char* error;
};

void PrintTo(const TmpCase& c, std::ostream* os) { *os << c.label; }

class BadTmpdir : public Faults, public ::testing::WithParamInterface<TmpCase> {
 protected:
  // As root a mode cannot make a directory unwritable, a read-only mount
  // can.
  void make_unusable(const std::string& dir, int read_only) {
    ASSERT_EQ(mkdir(dir.c_str(), 01777), 0) << errno_text();
    if (read_only) {
      ASSERT_TRUE(bind_read_only(dir)) << errno_text();
      return;
    }
    ASSERT_TRUE(mount_tmpfs(dir, "size=16k,mode=1777")) << errno_text();
    std::string filler(4096, 'x');
    int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0) << errno_text();
    while (write(fd, filler.data(), filler.size()) > 0) {
    }
    close(fd);
  }
};

// No output file can be had for the middle job: it alone is given up and
// keeps its old stamp.  The job that runs meanwhile is still reaped,
// stamped and mailed, the job after it runs, and once the directory is
// usable again the middle job runs.
TEST_P(BadTmpdir, CostsOneJobItsRun) {
  const TmpCase& c = GetParam();
  std::string bad = path("badtmp");
  make_unusable(bad, c.read_only);
  if (HasFatalFailure()) return;
  std::string release = path("release");
  write_table("1 0 a echo out-a; " + wait_for_file(release) + "\n" + "TMPDIR=" + bad + "\n" +
              "1 0 b touch " + path("ran-b") + "\n" + "TMPDIR=" + path("tmp") + "\n" +
              "1 0 c echo out-c; touch " + release + "\n");
  for (const char* job : {"a", "b", "c"}) write_file(std::string("spool/") + job, old_stamp);

  RunResult r = run_scheduler({"-d"}, at());
  // The run gave a job up, or could not stamp one: it failed.
  EXPECT_EQ(r.status, 1) << r.err;
  std::string skipped = std::string(c.error) + "\nJob `b' skipped after an error\n";
  std::string logged;
  for (const std::string& t : log_texts()) logged += t + "\n";
  EXPECT_NE(logged.find(skipped), std::string::npos) << logged;
  EXPECT_NE(r.err.find("oberlag: " + std::string(c.error) +
                       "\noberlag: Job `b' skipped after an error\n"),
            std::string::npos)
      << r.err;
  EXPECT_FALSE(has_text(log_texts(), "Job `b' started"));
  EXPECT_FALSE(has_text(log_texts(), "Aborted"));
  EXPECT_EQ(log_texts().back(), "Normal exit (2 jobs run)");
  EXPECT_EQ(access(path("ran-b").c_str(), F_OK), -1);
  EXPECT_EQ(read_file("spool/b"), old_stamp);
  for (const char* job : {"a", "c"})
    EXPECT_EQ(read_file(std::string("spool/") + job), start_stamp) << job;
  std::vector<oberlag_test::MailCall> m = mails();
  ASSERT_EQ(m.size(), 2u);
  std::string inputs = m[0].input + m[1].input;
  EXPECT_NE(inputs.find("\n\nout-a\n"), std::string::npos);
  EXPECT_NE(inputs.find("\n\nout-c\n"), std::string::npos);

  ASSERT_EQ(umount2(bad.c_str(), MNT_DETACH), 0) << errno_text();
  expect_due_again({"b"});
}

INSTANTIATE_TEST_SUITE_P(
    Faults, BadTmpdir,
    ::testing::Values(TmpCase{"ReadOnly", 1, "Can't open temporary file: Read-only file system"},
                      TmpCase{"Full", 0, "Can't write to temporary file: No space left on device"}),
    [](const auto& tested) { return std::string(tested.param.label); });

// ---- the spool directory ------------------------------------------------

struct SpoolCase {
  const char* label;
  int read_only;                     // else the spool entry of job a is a directory
  std::vector<std::string> refused;  // the jobs whose due test fails, in table order
};

void PrintTo(const SpoolCase& c, std::ostream* os) { *os << c.label; }

class BadSpool : public Faults, public ::testing::WithParamInterface<SpoolCase> {};

// A due test fails: that job is reported and skipped, its entry is left as
// it was, and the other job runs.  In a read-only spool every test fails
// and nothing runs, until the spool is writable again.
TEST_P(BadSpool, CostsTheJobsWhoseStampsFail) {
  const SpoolCase& c = GetParam();
  write_table("1 0 b touch " + path("ran-b") + "\n1 0 a touch " + path("ran-a") + "\n");
  write_file("spool/b", old_stamp);
  std::string reason;
  if (c.read_only) {
    write_file("spool/a", old_stamp);
    ASSERT_TRUE(bind_read_only(spool())) << errno_text();
    reason = "Read-only file system";
  } else {
    ASSERT_EQ(mkdir(path("spool/a").c_str(), 0700), 0) << errno_text();
    write_file("spool/a/inside", "kept");
    reason = "Is a directory";
  }

  RunResult r = run_scheduler({"-d"}, at());
  // The run gave a job up, or could not stamp one: it failed.
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> texts = log_texts();
  EXPECT_FALSE(has_text(texts, "Aborted"));
  for (const std::string& job : {std::string("a"), std::string("b")}) {
    bool refused = std::find(c.refused.begin(), c.refused.end(), job) != c.refused.end();
    int error = oberlag_test::position_of(
        texts, "Can't open timestamp file for job " + job + ": " + reason);
    int skipped = oberlag_test::position_of(texts, "Job `" + job + "' skipped after an error");
    if (refused) {
      EXPECT_NE(error, -1) << job;
      EXPECT_EQ(skipped, error + 1) << job;
    } else {
      EXPECT_EQ(error, -1) << job;
      EXPECT_EQ(skipped, -1) << job;
    }
    EXPECT_EQ(access(path("ran-" + job).c_str(), F_OK) == 0, !refused) << job;
  }
  int ran = 2 - static_cast<int>(c.refused.size());
  EXPECT_EQ(texts.back(),
            "Normal exit (" + std::to_string(ran) + (ran == 1 ? " job run)" : " jobs run)"));
  if (c.read_only) {
    EXPECT_EQ(read_file("spool/a"), old_stamp);
    EXPECT_EQ(read_file("spool/b"), old_stamp);
    ASSERT_EQ(umount2(spool().c_str(), MNT_DETACH), 0) << errno_text();
    expect_due_again({"a", "b"});
  } else {
    EXPECT_EQ(read_file("spool/b"), start_stamp);
    EXPECT_TRUE(S_ISDIR(stat_of("spool/a").st_mode));
    EXPECT_EQ(read_file("spool/a/inside"), "kept");
  }
}

INSTANTIATE_TEST_SUITE_P(Faults, BadSpool,
                         ::testing::Values(SpoolCase{"ReadOnly", 1, {"b", "a"}},
                                           SpoolCase{"DirectoryNamedLikeAJob", 0, {"a"}}),
                         [](const auto& tested) { return std::string(tested.param.label); });

// A spool without a free inode cannot take the stamp of a new job: that
// job is skipped, the jobs whose stamps exist run and are stamped.
TEST_F(Faults, SpoolWithoutInodesCostsOnlyTheNewJob) {
  // The root directory and the two stamps take every inode there is.
  ASSERT_TRUE(mount_tmpfs(spool(), "nr_inodes=3,mode=0755")) << errno_text();
  write_file("spool/a", old_stamp);
  write_file("spool/c", old_stamp);
  write_table("1 0 a true\n1 0 new true\n1 0 c true\n");

  RunResult r = run_scheduler({"-d"}, at());
  // The run gave a job up, or could not stamp one: it failed.
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> texts = log_texts();
  int error = oberlag_test::position_of(
      texts, "Can't open timestamp file for job new: No space left on device");
  ASSERT_NE(error, -1) << r.err;
  EXPECT_EQ(texts[error + 1], "Job `new' skipped after an error");
  EXPECT_EQ(read_file("spool/a"), start_stamp);
  EXPECT_EQ(read_file("spool/c"), start_stamp);
  EXPECT_EQ(texts.back(), "Normal exit (2 jobs run)");
}

// A spool without a free block when a job ends: its stamp (empty, as a new
// job's is) cannot be written.  That is said with the job's name, the job
// keeps its old stamp and so runs next time, and its output is still
// mailed; the other job is stamped.
TEST_F(Faults, StampThatCannotBeWrittenLeavesTheJobDue) {
  ASSERT_TRUE(mount_tmpfs(spool(), "size=64k,mode=0755")) << errno_text();
  write_file("spool/other", old_stamp);
  write_table("1 0 other true\n1 0 filler echo filling; cat /dev/zero > " + path("spool/zeros") +
              " 2>/dev/null; true\n");

  RunResult r = run_scheduler({"-d"}, at());
  // The run gave a job up, or could not stamp one: it failed.
  EXPECT_EQ(r.status, 1) << r.err;
  std::vector<std::string> texts = log_texts();
  int error = oberlag_test::position_of(
      texts, "Can't write timestamp file for job filler: No space left on device");
  ASSERT_NE(error, -1) << r.err;
  EXPECT_EQ(texts[error + 1], "Job `filler' ran, but its timestamp could not be written");
  EXPECT_NE(oberlag_test::position_of(texts, "Job `filler' terminated (mailing output)"), -1);
  EXPECT_EQ(read_file("spool/filler"), "");
  EXPECT_EQ(read_file("spool/other"), start_stamp);
  std::vector<oberlag_test::MailCall> m = mails();
  ASSERT_EQ(m.size(), 1u);
  EXPECT_NE(m[0].input.find("\n\nfilling\n"), std::string::npos);
  EXPECT_EQ(texts.back(), "Normal exit (2 jobs run)");
}

// A stamp that another user owns and everybody may read is taken back;
// a missing one is made.  Both end as 0600 files of the real user.
TEST_F(Faults, StampFilesAreTakenBackAndPrivate) {
  write_table("1 0 theirs true\n1 0 fresh true\n");
  write_file("spool/theirs", old_stamp, 0644);
  ASSERT_EQ(chown(path("spool/theirs").c_str(), 4321, 4321), 0) << errno_text();
  RunResult r = run_scheduler({"-d"}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  for (const char* job : {"theirs", "fresh"}) {
    struct stat st = stat_of(std::string("spool/") + job);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << job;
    EXPECT_EQ(st.st_uid, getuid()) << job;
    EXPECT_EQ(st.st_gid, getgid()) << job;
    EXPECT_EQ(read_file(std::string("spool/") + job), start_stamp) << job;
  }
}

// ---- the scheduling process killed --------------------------------------

// SIGKILL leaves no chance to write the stamp: the job keeps its old date,
// so the next run runs it again rather than losing a run.
TEST_F(Faults, SchedulerKilledWhileAJobRunsLeavesTheJobDue) {
  write_table("1 0 a echo ran >> " + path("count") + "; " + wait_for_file(path("release")) + "\n");
  write_file("spool/a", old_stamp);
  pid_t invoker = spawn_scheduler({}, at());
  ASSERT_TRUE(wait_for_log("Job `a' started"));
  pid_t scheduler = 0;
  for (const oberlag_test::LogEntry& e : log())
    if (e.text == "Job `a' started") scheduler = e.pid;
  ASSERT_GT(scheduler, 0);
  ASSERT_EQ(kill(scheduler, SIGKILL), 0) << errno_text();
  write_file("release", "");
  EXPECT_EQ(finish(invoker).status, 0);
  EXPECT_FALSE(has_text(log_texts(), "Job `a' terminated"));
  EXPECT_EQ(read_file("spool/a"), old_stamp);
  EXPECT_EQ(read_file("count"), "ran\n");

  expect_due_again({"a"});
  EXPECT_EQ(read_file("count"), "ran\nran\n");
}

// ---- too few descriptors -------------------------------------------------

// With a hard limit of fewer descriptors than the due jobs would hold at
// once, the run holds what it can and starts each job once its share is
// free: every job runs, once, and is stamped; nothing is skipped.
TEST_F(Faults, TooFewDescriptorsHoldNoJobBack) {
  constexpr int jobs = 20;
  std::string t;
  std::vector<std::string> names;
  for (int i = 0; i < jobs; i++) {
    names.push_back("j" + std::to_string(i));
    t += "1 0 " + names.back() + " echo " + names.back() + " >> " + path("ran") + "\n";
    write_file("spool/" + names.back(), old_stamp);
  }
  write_table(t);
  // dash's ulimit sets the hard limit too: nothing to raise it to.  The
  // jobs' own shells need a few more than ten for their redirections.
  write_file(
      "limited",
      "#!/bin/sh\nulimit -n 16 || exit 99\nexec " + oberlag_test::oberlag_binary() + " \"$@\"\n",
      0755);
  RunOptions o = at();
  o.argv0 = path("limited");
#if defined(__SANITIZE_ADDRESS__)
  // A run may end with every descriptor taken, and the leak checker, which
  // runs at exit, needs some of its own; the other sanitizer checks stay.
  o.env.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
  RunResult r = run_scheduler({"-d"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> texts = log_texts();
  EXPECT_FALSE(has_text(texts, "Aborted"));
  for (const std::string& n : names) {
    EXPECT_TRUE(has_text(texts, "Job `" + n + "' started")) << n;
    EXPECT_FALSE(has_text(texts, "Job `" + n + "' skipped after an error")) << n;
    EXPECT_EQ(read_file("spool/" + n), start_stamp) << n;
  }
  std::vector<std::string> ran = lines_of(read_file("ran"));
  std::sort(ran.begin(), ran.end());
  std::vector<std::string> expected = names;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(ran, expected) << "each job once";
  EXPECT_EQ(r.err.find("Too many open files"), std::string::npos) << r.err;
}

// 600 jobs at once need some 1200 descriptors, more than the soft limit
// that systemd sets: the scheduling process raises its own limit to the
// hard one, while every job is given the limit the program found.
TEST_F(Faults, SixHundredJobsUnderTheUsualSoftLimit) {
  constexpr int jobs = 600;
  rlimit files{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < 2 * jobs + 100)
    GTEST_SKIP() << "the hard limit of open files is " << files.rlim_max;
  std::string t;
  for (int i = 0; i < jobs; i++)
    t += "1 0 j" + std::to_string(i) + " echo $(ulimit -n) >> " + path("limits") + "\n";
  write_table(t);
  write_file("limited",
             "#!/bin/sh\nulimit -S -n 1024 || exit 99\nexec " + oberlag_test::oberlag_binary() +
                 " \"$@\"\n",
             0755);
  RunOptions o = at(start_time, 120);
  o.argv0 = path("limited");
  RunResult r = run_scheduler({"-d", "-q"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::vector<std::string> limits = lines_of(read_file("limits"));
  EXPECT_EQ(limits.size(), static_cast<size_t>(jobs));
  EXPECT_EQ(std::count(limits.begin(), limits.end(), "1024"), jobs);
  for (int i = 0; i < jobs; i++) EXPECT_EQ(read_file("spool/j" + std::to_string(i)), start_stamp);
  EXPECT_EQ(log_texts().back(), "Normal exit (600 jobs run)");
}

// ---- standard error ------------------------------------------------------

// In the foreground, standard error a pipe whose reader went away (as in
// "oberlag -d | head"): every message fails to reach it, which ends
// nothing; the system log has the whole run, every job is stamped and
// mailed.
TEST_F(Faults, StandardErrorWithoutReaderEndsNothing) {
  write_table("1 0 a echo out-a\n1 0 b echo out-b\n1 0 c true\n");
  RunOptions o = at();
  o.stderr_broken = true;
  RunResult r = run_scheduler({"-d"}, o);
  EXPECT_EQ(r.status, 0);
  for (const char* job : {"a", "b", "c"})
    EXPECT_EQ(read_file(std::string("spool/") + job), start_stamp) << job;
  EXPECT_EQ(mails().size(), 2u);
  EXPECT_EQ(log_texts().back(), "Normal exit (3 jobs run)");
}

// ---- what a job inherits -------------------------------------------------

// While other jobs hold their output files and every due job's stamp is
// open and locked, a job still sees only 0, 1 and 2, and as 3 its own
// stamp, through which it holds its lock; its output file has no name
// and mode 0600.
TEST_F(Faults, JobSeesOnlyItsStandardDescriptors) {
  std::string release = path("release");
  write_table("1 0 holder " + wait_for_file(release) +
              "\n"
              "1 0 probe ls /proc/$$/fd; readlink /proc/$$/fd/1; stat -L -c '%a %h' "
              "/proc/$$/fd/1; readlink /proc/$$/fd/3; touch " +
              release + "\n1 0 last true\n");
  RunResult r = run_scheduler({"-d"}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<oberlag_test::MailCall> m = mails();
  ASSERT_EQ(m.size(), 1u);
  std::string body = m[0].input.substr(m[0].input.find("\n\n") + 2);
  std::string file = path("tmp") + "/(file[A-Za-z0-9]{6}|#[0-9]+) \\(deleted\\)";
  // Besides its output file, the job holds its own lock, and no other's.
  EXPECT_TRUE(std::regex_match(
      body, std::regex("0\n1\n2\n3\n" + file + "\n600 0\n" + spool() + "/probe\n")))
      << body;
}

// ---- dates far apart -----------------------------------------------------

struct DateCase {
  const char* label;
  const char* start;
  const char* stamp;
  std::string period;  // the table's first field
  int due;
};

void PrintTo(const DateCase& c, std::ostream* os) { *os << c.label; }

class FarDates : public Faults, public ::testing::WithParamInterface<DateCase> {};

// The day count between the last run and the start date, whatever its
// size or sign, decides as the due rule says; nothing overflows.
TEST_P(FarDates, DueRuleHolds) {
  const DateCase& c = GetParam();
  write_table(c.period + " 0 j echo ran\n");
  write_file("spool/j", c.stamp);
  RunResult r = run_scheduler({"-d"}, at(c.start));
  EXPECT_EQ(r.status, 0) << r.err;
  std::string start(c.start);
  std::string today = start.substr(0, 4) + start.substr(5, 2) + start.substr(8, 2) + "\n";
  EXPECT_EQ(read_file("spool/j"), c.due ? today : std::string(c.stamp));
  EXPECT_EQ(has_text(log_texts(), "Job `j' started"), c.due != 0);
}

// Days from 0001-01-01 to 9999-12-31, the widest gap a stamp can show.
const int widest = serial_day(9999, 12, 31) - serial_day(1, 1, 1);

INSTANTIATE_TEST_SUITE_P(
    Faults, FarDates,
    ::testing::Values(
        DateCase{"FutureStampNumeric", start_time, "99991231\n", "1", 1},
        DateCase{"FutureStampLongPeriod", start_time, "99991231\n", "2147483647", 1},
        DateCase{"FutureStampMonthly", start_time, "99991231\n", "@monthly", 0},
        DateCase{"FutureStampYearly", start_time, "99991231\n", "@yearly", 0},
        DateCase{"WidestGapReachesPeriod", "9999-12-31 10:00:00", "00010101\n",
                 std::to_string(widest), 1},
        DateCase{"WidestGapShortOfPeriod", "9999-12-31 10:00:00", "00010101\n",
                 std::to_string(widest + 1), 0},
        DateCase{"WidestGapLargestPeriod", "9999-12-31 10:00:00", "00010101\n", "2147483647", 0},
        DateCase{"WidestGapMonthly", "9999-12-31 10:00:00", "00010101\n", "@monthly", 1},
        DateCase{"StartInYearOne", "0001-01-02 10:00:00", "99991231\n", "@yearly", 0},
        DateCase{"StartInYearOneNumeric", "0001-01-02 10:00:00", "00010101\n", "2", 0}),
    [](const auto& tested) { return std::string(tested.param.label); });

}  // namespace
