// The due test against another instance that works on the same file.
// The dangerous moment lies inside job_is_due, between its first read
// of the date and its lock request: another instance that runs the job,
// rewrites the file and releases its lock right then must not make us
// run the job a second time.  To hit that moment every time, this test
// binary provides its own fcntl: once armed, it lets the other instance
// (a child process holding the lock) act and finish before the request
// reaches the real fcntl.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "log/log.h"
#include "settings/settings.h"
#include "stamp/stamp.h"
#include "stamp/stamp_state.h"
#include "table/table.h"

namespace {

void (*before_lock_request)() = nullptr;

}  // namespace

extern "C" int fcntl(int fd, int cmd, ...) {
  va_list ap;
  va_start(ap, cmd);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  if ((cmd == F_SETLK || cmd == F_OFD_SETLK) && before_lock_request != nullptr) {
    void (*act)() = before_lock_request;
    before_lock_request = nullptr;
    act();
  }
  using fcntl_fn = int (*)(int, int, ...);
  static fcntl_fn real = reinterpret_cast<fcntl_fn>(dlsym(RTLD_NEXT, "fcntl"));
  return real(fd, cmd, arg);
}

namespace {

std::vector<std::string> messages;

void record_message(int level, const char* text, const char* reason) {
  std::string m = (level == LOG_NOTICE ? "notice: " : "error: ") + std::string(text);
  if (reason != nullptr) m += std::string(": ") + reason;
  messages.push_back(m);
}

std::string slurp(const char* name) {
  std::string s;
  int fd = open(name, O_RDONLY);
  if (fd < 0) return "<missing>";
  char buf[64];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  close(fd);
  return s;
}

int whole_file_lock(int fd) {
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  return fcntl(fd, F_SETLK, &lk);
}

// What the other instance does once our first read is done.
enum class Other { rewrite_and_release, release, keep_holding };

// The other instance: a child that holds the lock on "job" from before
// job_is_due starts, and on the word from the armed fcntl does what its
// role says.  Only async-signal-safe calls after the fork.
struct OtherInstance {
  pid_t pid = -1;
  int to_child = -1;
  int from_child = -1;

  void start(Other role) {
    int down[2], up[2];
    ASSERT_EQ(pipe2(down, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(up, O_CLOEXEC), 0);
    pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(down[1]);
      close(up[0]);
      int fd = open("job", O_RDWR);
      if (fd < 0 || whole_file_lock(fd) != 0) _exit(2);
      char c = 'L';
      if (write(up[1], &c, 1) != 1) _exit(3);
      if (read(down[0], &c, 1) != 1) _exit(4);
      if (role == Other::rewrite_and_release) {
        // As the reaper of a real instance does: write, cut, close.
        if (pwrite(fd, "20240122\n", 9, 0) != 9 || ftruncate(fd, 9) != 0) _exit(5);
      }
      if (role != Other::keep_holding && close(fd) != 0) _exit(6);
      if (write(up[1], &c, 1) != 1) _exit(7);
      while (read(down[0], &c, 1) > 0) {
      }
      _exit(0);
    }
    close(down[0]);
    close(up[1]);
    to_child = down[1];
    from_child = up[0];
    char c;
    ASSERT_EQ(read(from_child, &c, 1), 1) << "the other instance did not get its lock";
  }

  // Called from inside job_is_due, right before its lock request.
  void act() {
    char c = 'G';
    ASSERT_EQ(write(to_child, &c, 1), 1);
    ASSERT_EQ(read(from_child, &c, 1), 1) << "the other instance did not finish";
  }

  void stop() {
    if (pid <= 0) return;
    close(to_child);
    close(from_child);
    int st;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "other instance status " << st;
    pid = -1;
  }
};

OtherInstance* other = nullptr;
void let_other_act() { other->act(); }

// 1 when a fresh process can take the lock on "job" now.
int lock_is_free() {
  pid_t p = fork();
  if (p == 0) {
    int fd = open("job", O_RDWR);
    _exit(fd >= 0 && whole_file_lock(fd) == 0 ? 0 : 1);
  }
  int st;
  if (p < 0 || waitpid(p, &st, 0) != p) return -1;
  return WIFEXITED(st) && WEXITSTATUS(st) == 0;
}

struct RaceCase {
  const char* label;
  Other role;
  int forced;
  int due;                  // what job_is_due returns
  std::string stamp_after;  // the file when job_is_due has returned
  std::vector<std::string> messages;
};

void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.label; }

class SecondRead : public ::testing::TestWithParam<RaceCase> {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/stamp_lock_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    spool_fd_ = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(spool_fd_, 0);
    stamps_in_spool(spool_fd_);
    int fd = open("job", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "20240115\n", 9), 9);  // a week old: due
    ASSERT_EQ(close(fd), 0);
    year = 2024;
    month = 1;
    day_of_month = 22;
    day_now = serial_day(2024, 1, 22);
    settings.force = 0;
    messages.clear();
    message_hook = record_message;
  }
  void TearDown() override {
    message_hook = nullptr;
    before_lock_request = nullptr;
    unlink((dir_ + "/job").c_str());
    EXPECT_EQ(chdir("/"), 0);
    close(spool_fd_);
    rmdir(dir_.c_str());
  }
  std::string dir_;
  int spool_fd_ = -1;
};

TEST_P(SecondRead, UnderTheLock) {
  const RaceCase& c = GetParam();
  char name[] = "job";
  job_record job{};
  job.name = name;
  job.period_days = 7;
  job.period_kind = period_numeric;
  // As selection leaves a line whose identifier no other line shares.
  job.stamp_owner = &job;
  stamp_line_to_test(&job);
  settings.force = c.forced;

  OtherInstance o;
  o.start(c.role);
  if (HasFatalFailure()) return;
  other = &o;
  before_lock_request = let_other_act;
  int due = job_is_due(&job);
  EXPECT_EQ(before_lock_request, nullptr) << "job_is_due never requested the lock";

  EXPECT_EQ(due, c.due);
  EXPECT_EQ(messages, c.messages);
  // Our own lock ends with any close of the file by this process, so
  // the lock is probed before the content is read.
  if (due) {
    ASSERT_GE(stamp_of(&job)->stamp_fd, 0);
    int flags = fcntl(stamp_of(&job)->stamp_fd, F_GETFD);
    EXPECT_TRUE(flags != -1 && (flags & FD_CLOEXEC)) << "stamp_fd must be close-on-exec";
    if (c.role != Other::keep_holding) {
      EXPECT_EQ(lock_is_free(), 0) << "a due job's lock must be held";
    }
    release_lock(&job);
  } else {
    EXPECT_EQ(stamp_of(&job)->stamp_fd, -1) << "a job that is not selected keeps no descriptor";
    // A closed file may not still hold our lock.
    if (c.role != Other::keep_holding) {
      EXPECT_EQ(lock_is_free(), 1);
    }
  }
  EXPECT_EQ(slurp("job"), c.stamp_after);
  o.stop();
  settings.force = 0;
}

const RaceCase race_cases[] = {
    // Another instance ran the job meanwhile: skipped without a word.
    {"RewrittenMeanwhile", Other::rewrite_and_release, 0, 0, "20240122\n", {}},
    // Released without a new date: still due, and now locked by us.
    {"ReleasedUnchanged", Other::release, 0, 1, "20240115\n", {}},
    // With -f the date does not count, either time.
    {"RewrittenMeanwhileForced", Other::rewrite_and_release, 1, 1, "20240122\n", {}},
    {"StillHeld",
     Other::keep_holding,
     0,
     0,
     "20240115\n",
     {"notice: Job `job' locked by another oberlag - skipping"}},
    {"StillHeldForced",
     Other::keep_holding,
     1,
     0,
     "20240115\n",
     {"notice: Job `job' locked by another oberlag - skipping"}},
};

INSTANTIATE_TEST_SUITE_P(Stamp, SecondRead, ::testing::ValuesIn(race_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

}  // namespace
