// Timestamp files and job locks as a user meets them: the real binary on
// a faked start date, with stamp files prepared in its spool directory,
// and locks held by another process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "test_util.h"

using oberlag_test::at;
using oberlag_test::LogEntry;
using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;

namespace {

const std::vector<std::string> run_args = {"-d", "-n", "-t", "oberlagtab", "-S", "spool"};
const std::vector<std::string> update_args = {"-d", "-u", "-t", "oberlagtab", "-S", "spool"};
const std::vector<std::string> test_args = {"-T", "-t", "oberlagtab", "-S", "spool"};

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

std::string started(const std::string& job) { return "Job `" + job + "' started\n"; }
std::string locked(const std::string& job) {
  return "Job `" + job + "' locked by another oberlag - skipping";
}

// A write lock on a whole stamp file, held by a child of the test (so by
// another process than the scheduler) until release().  The harness
// waits for every child of the test, so the lock must be released before
// a run is finished.
class ForeignLock {
 public:
  explicit ForeignLock(const std::string& file) {
    int up[2], down[2];
    if (pipe2(up, O_CLOEXEC) != 0 || pipe2(down, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe: " << strerror(errno);
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      close(up[0]);
      close(down[1]);
      int fd = open(file.c_str(), O_RDWR);
      struct flock lk {};
      lk.l_type = F_WRLCK;
      lk.l_whence = SEEK_SET;
      char c = 'L';
      if (fd < 0 || fcntl(fd, F_SETLK, &lk) != 0 || write(up[1], &c, 1) != 1) _exit(2);
      while (read(down[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(up[1]);
    close(down[0]);
    release_fd_ = down[1];
    char c;
    if (pid_ < 0 || read(up[0], &c, 1) != 1) ADD_FAILURE() << "no foreign lock on " << file;
    close(up[0]);
  }
  ~ForeignLock() { release(); }
  void release() {
    if (release_fd_ >= 0) close(release_fd_);
    release_fd_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
};

class Stamp : public Sandbox {
 protected:
  void put(const std::string& job, const std::string& content, mode_t mode = 0600) {
    write_file("spool/" + job, content, mode);
  }
  std::string stamp(const std::string& job) { return read_file("spool/" + job); }
  bool exists(const std::string& job) {
    struct stat st;
    return lstat(path("spool/" + job).c_str(), &st) == 0;
  }

  // Runs the binary while the given jobs' files are locked by another
  // process; the locks end once the program has exited.
  RunResult run_locked(const std::vector<std::string>& jobs, const std::vector<std::string>& args,
                       const RunOptions& o) {
    std::vector<std::unique_ptr<ForeignLock>> locks;
    for (const std::string& j : jobs)
      locks.push_back(std::make_unique<ForeignLock>(path("spool/" + j)));
    pid_t pid = spawn(args, o);
    // Wait for the exit without collecting it: the harness does that.
    for (int i = 0; i < 6000; i++) {
      siginfo_t si{};
      if (waitid(P_PID, pid, &si, WEXITED | WNOHANG | WNOWAIT) != 0 || si.si_pid == pid) break;
      usleep(10000);
    }
    locks.clear();
    return finish(pid);
  }

  std::vector<std::string> notices_containing(const std::string& part) {
    std::vector<std::string> found;
    for (const LogEntry& e : log())
      if (contains(e.text, part)) found.push_back(e.text);
    return found;
  }
  int errors_logged() {
    int n = 0;
    for (const LogEntry& e : log()) n += e.severity == LOG_ERR;
    return n;
  }
};

// One job, one prepared stamp, one start date: due or not.
struct DueCase {
  const char* label;
  std::string period;  // the table's first field
  std::string start;   // start date
  std::string stamp;   // content of the file before the run
  bool due;
};

void PrintTo(const DueCase& c, std::ostream* os) { *os << c.label; }

class Due : public Stamp, public ::testing::WithParamInterface<DueCase> {};

TEST_P(Due, RunsWhenThePeriodHasElapsed) {
  const DueCase& c = GetParam();
  write_table(c.period + " 0 job true\n");
  put("job", c.stamp);
  RunResult r = run(run_args, at(c.start));
  ASSERT_EQ(r.status, 0) << r.err;
  std::string today = c.start.substr(0, 4) + c.start.substr(5, 2) + c.start.substr(8, 2) + "\n";
  if (c.due) {
    EXPECT_TRUE(contains(r.err, started("job"))) << r.err;
    EXPECT_TRUE(contains(r.err, "Normal exit (1 job run)\n")) << r.err;
    // Written once the job has ended: the start date, cut to 9 bytes.
    EXPECT_EQ(stamp("job"), today);
  } else {
    EXPECT_FALSE(contains(r.err, "Job `job'")) << r.err;
    EXPECT_TRUE(contains(r.err, "Normal exit (0 jobs run)\n")) << r.err;
    EXPECT_EQ(stamp("job"), c.stamp) << "a job that is not due keeps its stamp";
  }
  EXPECT_EQ(errors_logged(), 0);
}

// 2024-01-22 is serial day 738907.
const DueCase due_cases[] = {
    // Named periods: start date, stamp, diff, prev, cur.
    {"Feb28_Jan31_Monthly", "@monthly", "2023-02-28", "20230131\n", true},      // 28 31 28
    {"Feb28_Jan30_Monthly", "@monthly", "2023-02-28", "20230130\n", false},     // 29 31 28
    {"Feb28_Jan29_Monthly", "@monthly", "2023-02-28", "20230129\n", false},     // 30 31 28
    {"Feb28_Jan28_Monthly", "@monthly", "2023-02-28", "20230128\n", true},      // 31 31 28
    {"Mar01_Jan30_Monthly", "@monthly", "2023-03-01", "20230130\n", true},      // 30 28 31
    {"Mar15_Feb16_Monthly", "@monthly", "2023-03-15", "20230216\n", false},     // 27 28 31
    {"LeapMar15_Feb15_Monthly", "@monthly", "2024-03-15", "20240215\n", true},  // 29 29 31
    {"Mar01_Mar01_Yearly", "@yearly", "2025-03-01", "20240301\n", true},        // 365 366 365
    {"Mar01_Mar02_Yearly", "@yearly", "2025-03-01", "20240302\n", false},       // 364 366 365
    {"Jun01_Jun02_Yearly", "@yearly", "2024-06-01", "20230602\n", true},        // 365 365 366
    // Numeric periods and odd stamps.
    {"SevenDaysOfSeven", "7", "2024-01-22", "20240115\n", true},
    {"SixDaysOfSeven", "7", "2024-01-21", "20240115\n", false},
    {"TodayPeriodOne", "1", "2024-01-22", "20240122\n", false},
    {"TodayMonthly", "@monthly", "2024-01-22", "20240122\n", false},
    {"TodayYearly", "@yearly", "2024-01-22", "20240122\n", false},
    {"PeriodZero", "0", "2024-01-22", "20240122\n", true},
    {"DayAheadNumeric", "7", "2024-01-22", "20240123\n", true},
    {"DayAheadMonthly", "@monthly", "2024-01-22", "20240123\n", false},
    {"DayAheadYearly", "@yearly", "2024-01-22", "20240123\n", false},
    {"FiveBytes", "1000000", "2024-01-22", "20240", true},
    {"FiveBytesYearly", "@yearly", "2024-01-22", "20240", true},
    {"EmptyFile", "@monthly", "2024-01-22", "", true},
    {"LettersUpToToday", "738907", "2024-01-22", "abcdefgh\n", true},
    {"LettersBeyondToday", "738908", "2024-01-22", "abcdefgh\n", false},
    {"ImpossibleDateDayAfterToday", "738908", "2024-01-22", "20230229\n", true},
    {"ImpossibleDateTwoDaysAfter", "738909", "2024-01-22", "20230229\n", false},
    {"BlanksBeforeNumbers", "7", "2024-01-11", "2024 1 5\n", false},
    // "2024 01 " leaves the day beyond the eighth byte: no date at all.
    {"DayBeyondEighthByte", "7", "2024-01-16", "2024 01 15\n", true},
    {"TwentyBytesDue", "7", "2024-01-22", "20240115\nxxxxxxxxxxx", true},
    {"TwentyBytesNotDue", "7", "2024-01-22", "20240121\nxxxxxxxxxxx", false},
};

INSTANTIATE_TEST_SUITE_P(Stamp, Due, ::testing::ValuesIn(due_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

TEST_F(Stamp, ForceRunsAJobStampedToday) {
  write_table("1 0 job true\n@yearly 0 other true\n");
  put("job", "20240122\n");
  put("other", "20240122\n");
  RunResult r = run({"-d", "-f", "-n", "-t", "oberlagtab", "-S", "spool", "job"}, at("2024-01-22"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, started("job"))) << r.err;
  EXPECT_TRUE(contains(r.err, "Normal exit (1 job run)\n")) << r.err;
  EXPECT_EQ(stamp("job"), "20240122\n");
}

// A missing file is created empty, 0600, owned by the real user and group;
// the job is due, and the file holds the start date once it has ended.
// An existing file gets owner and mode back even when its job is not due.
TEST_F(Stamp, CreatedAndReownedFiles) {
  const std::string d = dir();
  write_table("1 0 fresh stat -c '%a %u %g %s' " + d + "/spool/fresh > " + d +
              "/seen\n"
              "1 0 kept true\n");
  put("kept", "20240122\n", 0666);
  ASSERT_EQ(chown(path("spool/kept").c_str(), 1234, 5678), 0);
  RunResult r = run(run_args, at("2024-01-22"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("seen"), "600 0 0 0\n") << "the file while its job runs";
  EXPECT_EQ(stamp("fresh"), "20240122\n");
  struct stat st;
  ASSERT_EQ(stat(path("spool/fresh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_gid, getgid());
  EXPECT_EQ(st.st_size, 9);

  EXPECT_FALSE(contains(r.err, "Job `kept'")) << r.err;
  EXPECT_EQ(stamp("kept"), "20240122\n");
  ASSERT_EQ(stat(path("spool/kept").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
}

// A job whose process ends after midnight gets the start date, not the
// date on which it ended.
TEST_F(Stamp, StartDateWrittenAfterMidnight) {
  write_table("1 0 late sleep 2\n");
  RunOptions o;
  o.fake_time = "2024-03-31 23:59:59";
  RunResult r = run(run_args, o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stamp("late"), "20240331\n");
}

// Another process holds the lock: the notice, nothing run, nothing
// written, no complaint; the other jobs go on.
struct LockCase {
  const char* label;
  std::vector<std::string> args;
  std::string stamp;
};

void PrintTo(const LockCase& c, std::ostream* os) { *os << c.label; }

class Locked : public Stamp, public ::testing::WithParamInterface<LockCase> {};

TEST_P(Locked, SkippedWithANotice) {
  const LockCase& c = GetParam();
  write_table("1 0 held true\n1 0 free true\n");
  put("held", c.stamp);
  put("free", "20240101\n");
  RunResult r = run_locked({"held"}, c.args, at("2024-01-22"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(contains(r.err, locked("held") + "\n")) << r.err;
  EXPECT_FALSE(contains(r.err, started("held"))) << r.err;
  EXPECT_TRUE(contains(r.err, started("free"))) << r.err;
  EXPECT_TRUE(contains(r.err, "Normal exit (1 job run)\n")) << r.err;
  EXPECT_EQ(stamp("held"), c.stamp);
  EXPECT_EQ(stamp("free"), "20240122\n");
  // A notice, not a complaint.
  std::vector<LogEntry> held;
  for (const LogEntry& e : log())
    if (e.text == locked("held")) held.push_back(e);
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].severity, LOG_NOTICE);
  EXPECT_EQ(held[0].facility, LOG_CRON);
  EXPECT_EQ(errors_logged(), 0);
}

const LockCase lock_cases[] = {
    {"Due", run_args, "20240101\n"},
    {"ForcedStampedToday", {"-d", "-f", "-n", "-t", "oberlagtab", "-S", "spool"}, "20240122\n"},
    {"NoDateYet", run_args, ""},
};

INSTANTIATE_TEST_SUITE_P(Stamp, Locked, ::testing::ValuesIn(lock_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

TEST_F(Stamp, LockNoticesComeInTableOrder) {
  // Launch order would be b, c, a; the due tests go by the table.
  write_table("1 10 a true\n1 5 b true\n1 5 c true\n");
  for (const char* j : {"a", "b", "c"}) put(j, "20240101\n");
  RunResult r = run_locked({"a", "b", "c"}, run_args, at("2024-01-22"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(notices_containing("locked by another"),
            (std::vector<std::string>{locked("a"), locked("b"), locked("c")}));
  EXPECT_TRUE(contains(r.err, "Normal exit (0 jobs run)\n")) << r.err;
}

// -u writes every matching job's file, due or not, locked or not, and
// creates missing ones; it takes no lock and reads no date.
TEST_F(Stamp, UpdateStampsEveryMatchingJob) {
  write_table("1 0 held true\n1 0 recent true\n7 0 missing true\n1 0 other true\n");
  put("held", "20240101\n");
  put("recent", "20240123\nsome more bytes\n", 0644);
  put("other", "20240101\n");
  std::vector<std::string> args = update_args;
  args.insert(args.end(), {"held", "recent", "missing"});
  RunResult r = run_locked({"held"}, args, at("2024-01-22"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Updated timestamp for job `held' to 2024-01-22\n"
            "Updated timestamp for job `recent' to 2024-01-22\n"
            "Updated timestamp for job `missing' to 2024-01-22\n");
  for (const char* j : {"held", "recent", "missing"}) {
    EXPECT_EQ(stamp(j), "20240122\n") << j;
    struct stat st;
    ASSERT_EQ(stat(path(std::string("spool/") + j).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << j;
  }
  EXPECT_EQ(stamp("other"), "20240101\n") << "a job no pattern matches is left alone";
  EXPECT_EQ(errors_logged(), 0);
}

// -T opens, creates, locks and writes no timestamp file.
TEST_F(Stamp, TestModeTouchesNothing) {
  write_table("1 0 old true\n1 0 missing true\n1 0 held true\n");
  put("old", "20240101\n", 0644);
  ASSERT_EQ(chown(path("spool/old").c_str(), 1234, 5678), 0);
  put("held", "2024");
  struct stat before;
  ASSERT_EQ(stat(path("spool/old").c_str(), &before), 0);
  RunResult r = run_locked({"held"}, test_args, at("2024-01-22"));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(log().empty()) << log_texts().front();
  EXPECT_FALSE(exists("missing"));
  EXPECT_EQ(stamp("old"), "20240101\n");
  EXPECT_EQ(stamp("held"), "2024");
  struct stat after;
  ASSERT_EQ(stat(path("spool/old").c_str(), &after), 0);
  EXPECT_EQ(after.st_mode, before.st_mode);
  EXPECT_EQ(after.st_uid, 1234u);
  EXPECT_EQ(after.st_gid, 5678u);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec) << "no chown or chmod either";
}

// Anything but a regular file under a job's name costs that job its run
// (or its -u update) before the program follows, changes or waits on it;
// the job below it still runs, or is still stamped.
struct OddFileCase {
  const char* label;
  const char* kind;  // "link", "dangling" or "fifo"
  bool update;       // -u instead of a normal run
  std::string reason;
};

void PrintTo(const OddFileCase& c, std::ostream* os) { *os << c.label; }

class OddFile : public Stamp, public ::testing::WithParamInterface<OddFileCase> {};

TEST_P(OddFile, RefusedAndLeftAlone) {
  const OddFileCase& c = GetParam();
  write_table("1 0 odd true\n1 0 other true\n");
  put("other", "20240101\n");
  write_file("target", "precious\n", 0644);
  ASSERT_EQ(chown(path("target").c_str(), 1234, 5678), 0);
  std::string odd = path("spool/odd");
  if (std::string(c.kind) == "link") {
    ASSERT_EQ(symlink(path("target").c_str(), odd.c_str()), 0);
  } else if (std::string(c.kind) == "dangling") {
    ASSERT_EQ(symlink(path("planted").c_str(), odd.c_str()), 0);
  } else {
    ASSERT_EQ(mkfifo(odd.c_str(), 0644), 0);
    ASSERT_EQ(chown(odd.c_str(), 1234, 5678), 0);
  }
  struct stat odd_before, target_before;
  ASSERT_EQ(lstat(odd.c_str(), &odd_before), 0);
  ASSERT_EQ(stat(path("target").c_str(), &target_before), 0);

  RunResult r = run(c.update ? update_args : run_args, at("2024-01-22"));
  // Either tells by its status that a stamp was not written; a run goes
  // on with its other jobs.
  EXPECT_EQ(r.status, 1) << r.err;
  std::string refused = "oberlag: Can't open timestamp file for job odd: " + c.reason + "\n";
  if (!c.update) refused += "oberlag: Job `odd' skipped after an error\n";
  EXPECT_TRUE(contains(r.err, refused)) << r.err;
  EXPECT_FALSE(contains(r.err, "Job `odd' started\n")) << r.err;
  EXPECT_FALSE(contains(r.err, "Aborted")) << r.err;

  struct stat odd_after, target_after;
  ASSERT_EQ(lstat(odd.c_str(), &odd_after), 0);
  EXPECT_EQ(odd_after.st_mode, odd_before.st_mode);
  EXPECT_EQ(odd_after.st_uid, odd_before.st_uid);
  EXPECT_EQ(odd_after.st_ctim.tv_nsec, odd_before.st_ctim.tv_nsec);
  EXPECT_EQ(read_file("target"), "precious\n");
  ASSERT_EQ(stat(path("target").c_str(), &target_after), 0);
  EXPECT_EQ(target_after.st_mode, target_before.st_mode);
  EXPECT_EQ(target_after.st_uid, 1234u);
  EXPECT_EQ(target_after.st_gid, 5678u);
  struct stat st;
  EXPECT_NE(lstat(path("planted").c_str(), &st), 0) << "nothing is created through a link";
  EXPECT_EQ(stamp("other"), "20240122\n") << "the job below is still run or stamped";
}

const std::string eloop = strerror(ELOOP);
const OddFileCase odd_cases[] = {
    {"Symlink", "link", false, eloop},
    {"DanglingSymlink", "dangling", false, eloop},
    {"Fifo", "fifo", false, "not a regular file"},
    {"SymlinkUpdate", "link", true, eloop},
    {"DanglingSymlinkUpdate", "dangling", true, eloop},
    {"FifoUpdate", "fifo", true, "not a regular file"},
};

INSTANTIATE_TEST_SUITE_P(Stamp, OddFile, ::testing::ValuesIn(odd_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

// A stamp is on disk before its job counts as done: strace shows its
// write, its fdatasync (and the spool directory's fsync when the run
// made the file) before its lock is let go and before -u closes it.
struct SyncCase {
  const char* label;
  bool update;   // -u instead of a run
  bool existed;  // the stamp was there before
};

void PrintTo(const SyncCase& c, std::ostream* os) { *os << c.label; }

class StampSync : public Sandbox, public ::testing::WithParamInterface<SyncCase> {};

TEST_P(StampSync, WrittenThenSyncedThenLetGo) {
  const SyncCase& c = GetParam();
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  if (c.existed) write_file("spool/job", "20240115\n", 0600);
  write_file("oberlagtab", "1 0 job true\n");
  // LeakSanitizer cannot run under ptrace; in a build without it the
  // setting is read by nothing.
  write_file("traced",
             "#!/bin/sh\nexport ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
             "exec /usr/bin/strace -qq -o " +
                 path("trace") + " -e trace=openat,pwrite64,fdatasync,fsync,fcntl,close " +
                 oberlag_test::oberlag_binary() + " \"$@\"\n",
             0755);
  RunOptions o = at();
  o.argv0 = path("traced");
  RunResult r = run(c.update ? update_args : run_args, o);
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(read_file("spool/job"), oberlag_test::start_stamp);

  // The scheduler's descriptors of the stamp, and of the spool directory.
  std::vector<std::string> trace = oberlag_test::lines_of(read_file("trace"));
  std::vector<int> stamp_fds;
  int dir_fd = -1;
  auto result_of = [](const std::string& line) {
    return std::atoi(line.c_str() + line.rfind("= ") + 2);
  };
  int write = -1, sync = -1, dir_sync = -1, let_go = -1;
  for (int i = 0; i < static_cast<int>(trace.size()); i++) {
    const std::string& l = trace[i];
    if (l.rfind("openat(", 0) == 0 && contains(l, ", \"job\", ") && result_of(l) >= 0)
      stamp_fds.push_back(result_of(l));
    if (contains(l, "openat(AT_FDCWD, \".\"") && contains(l, "O_DIRECTORY")) dir_fd = result_of(l);
    auto on_stamp = [&](const char* call) {
      for (int fd : stamp_fds) {
        std::string head = std::string(call) + "(" + std::to_string(fd);
        if (l.rfind(head + ",", 0) == 0 || l.rfind(head + ")", 0) == 0) return true;
      }
      return false;
    };
    if (on_stamp("pwrite64") && contains(l, "\"20240122\\n\", 9")) write = i;
    if (on_stamp("fdatasync") && write != -1 && sync == -1) sync = i;
    if (dir_fd != -1 && l.rfind("fsync(" + std::to_string(dir_fd) + ")", 0) == 0) dir_sync = i;
    if (let_go == -1 && write != -1 &&
        ((on_stamp("fcntl") && contains(l, "F_UNLCK")) || on_stamp("close")))
      let_go = i;
  }
  ASSERT_NE(write, -1) << read_file("trace");
  ASSERT_NE(sync, -1) << read_file("trace");
  ASSERT_NE(let_go, -1) << read_file("trace");
  EXPECT_LT(write, sync);
  EXPECT_LT(sync, let_go);
  if (c.existed) {
    EXPECT_EQ(dir_sync, -1) << "a stamp that was there needs no sync of its directory";
  } else {
    ASSERT_NE(dir_sync, -1) << read_file("trace");
    EXPECT_LT(sync, dir_sync);
    EXPECT_LT(dir_sync, let_go);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, StampSync,
                         ::testing::Values(SyncCase{"RunOfAnExistingStamp", false, true},
                                           SyncCase{"RunOfANewStamp", false, false},
                                           SyncCase{"UpdateOfAnExistingStamp", true, true},
                                           SyncCase{"UpdateOfANewStamp", true, false}),
                         [](const auto& tested) { return std::string(tested.param.label); });

}  // namespace
