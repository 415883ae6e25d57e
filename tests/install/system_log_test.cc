// A run's messages as a real system logger records them.  rsyslogd listens
// on the private /dev/log of the test's mount namespace, in place of the
// harness's recorder, and writes facility cron to one file and everything
// else to another, each line as facility|severity|identity|pid|text.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "harness.h"

using oberlag_test::oberlag_binary;
using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;

namespace {

std::string errno_text(const std::string& what) { return what + ": " + strerror(errno); }

struct Logged {
  std::string facility, severity, ident, pid, text;
};

bool operator==(const Logged& a, const Logged& b) {
  return a.facility == b.facility && a.severity == b.severity && a.ident == b.ident &&
         a.pid == b.pid && a.text == b.text;
}

std::ostream& operator<<(std::ostream& os, const Logged& l) {
  return os << l.facility << "." << l.severity << " " << l.ident << "[" << l.pid << "] " << l.text;
}

void sleep_ms(int ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, nullptr);
}

class RealSyslog : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (access("/usr/sbin/rsyslogd", X_OK) != 0)
      GTEST_SKIP() << "rsyslogd is not installed (Debian package rsyslog)";
    ASSERT_EQ(mkdir(path("rsyslog").c_str(), 0755), 0) << errno_text("mkdir rsyslog");
    ASSERT_EQ(mkdir(path("rsyslog/work").c_str(), 0755), 0) << errno_text("mkdir work");
    std::string conf =
        "global(workDirectory=\"" + path("rsyslog/work") +
        "\")\n"
        "module(load=\"imuxsock\" SysSock.Name=\"/dev/log\" SysSock.RateLimit.Interval=\"0\")\n"
        "template(name=\"fields\" type=\"string\" string=\"%syslogfacility-text%|"
        "%syslogseverity-text%|%programname%|%procid%|%msg%\\n\")\n"
        "cron.* action(type=\"omfile\" file=\"" +
        path("rsyslog/cron.log") +
        "\" template=\"fields\")\n"
        "*.*;cron.none action(type=\"omfile\" file=\"" +
        path("rsyslog/other.log") + "\" template=\"fields\")\n";
    write_file("rsyslog/rsyslog.conf", conf);

    // The logger takes over the socket path from the harness's recorder.
    ASSERT_EQ(unlink("/dev/log"), 0) << errno_text("unlink /dev/log");
    start_logger();
    if (HasFatalFailure()) return;

    // Ready once a probe of our own comes through.
    bool ready = false;
    for (int i = 0; i < 200 && !ready; i++) {
      openlog("oberlag-probe", LOG_PID, LOG_CRON);
      syslog(LOG_NOTICE, "probe");
      closelog();
      sleep_ms(100);
      for (const Logged& l : cron_log())
        if (l.ident == "oberlag-probe") ready = true;
    }
    ASSERT_TRUE(ready) << "rsyslogd did not log a probe; its stderr:\n"
                       << read_file("rsyslog/stderr");
  }

  void TearDown() override {
    if (logger_pid_ > 0) {
      kill(logger_pid_, SIGTERM);
      for (int i = 0; i < 100 && gone(logger_pid_) == 0; i++) sleep_ms(50);
      if (gone(logger_pid_) == 0) kill(logger_pid_, SIGKILL);
    }
    Sandbox::TearDown();
  }

  // rsyslogd must not be a descendant of the test: run() waits for every
  // descendant.  It is started from a grandchild while the test is not a
  // subreaper, so that it is handed to init; it keeps the test's mount
  // namespace all the same.
  void start_logger() {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0) << errno_text("pipe");
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 0), 0) << errno_text("prctl");
    pid_t child = fork();
    ASSERT_GE(child, 0) << errno_text("fork");
    if (child == 0) {
      close(fds[0]);
      pid_t logger = fork();
      if (logger == 0) {
        setsid();
        std::string err = path("rsyslog/stderr");
        if (!freopen("/dev/null", "r", stdin) || !freopen(err.c_str(), "w", stdout) ||
            !freopen(err.c_str(), "a", stderr))
          _exit(126);
        std::string conf = path("rsyslog/rsyslog.conf"), pid = path("rsyslog/pid");
        execl("/usr/sbin/rsyslogd", "rsyslogd", "-n", "-f", conf.c_str(), "-i", pid.c_str(),
              static_cast<char*>(nullptr));
        _exit(127);
      }
      ssize_t w = write(fds[1], &logger, sizeof logger);
      _exit(w == sizeof logger ? 0 : 1);
    }
    close(fds[1]);
    pid_t logger = -1;
    ssize_t n = read(fds[0], &logger, sizeof logger);
    close(fds[0]);
    int st;
    waitpid(child, &st, 0);
    ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << errno_text("prctl");
    ASSERT_EQ(n, static_cast<ssize_t>(sizeof logger));
    ASSERT_GT(logger, 0);
    logger_pid_ = logger;
  }

  // 1 when the process has ended (or is a zombie of init's), else 0.
  static int gone(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 1;
    size_t rp = line.rfind(')');
    return rp != std::string::npos && rp + 2 < line.size() && line[rp + 2] == 'Z';
  }

  std::vector<Logged> read_log(const std::string& rel) {
    std::vector<Logged> out;
    std::ifstream in(path(rel));
    for (std::string line; std::getline(in, line);) {
      Logged l;
      std::istringstream fields(line);
      std::getline(fields, l.facility, '|');
      std::getline(fields, l.severity, '|');
      std::getline(fields, l.ident, '|');
      std::getline(fields, l.pid, '|');
      std::getline(fields, l.text);
      // The text as sent follows "ident[pid]:" and one blank.
      if (!l.text.empty() && l.text[0] == ' ') l.text.erase(0, 1);
      out.push_back(l);
    }
    return out;
  }
  std::vector<Logged> cron_log() { return read_log("rsyslog/cron.log"); }

  // The program's lines under this identity, once the one that ends a run
  // has been written.
  std::vector<Logged> run_lines(const std::string& ident) {
    for (int i = 0; i < 200; i++) {
      std::vector<Logged> mine;
      for (const Logged& l : cron_log())
        if (l.ident == ident) mine.push_back(l);
      if (!mine.empty() && mine.back().text.rfind("Normal exit", 0) == 0) return mine;
      sleep_ms(50);
    }
    ADD_FAILURE() << "no \"Normal exit\" from " << ident << " in the log";
    std::vector<Logged> mine;
    for (const Logged& l : cron_log())
      if (l.ident == ident) mine.push_back(l);
    return mine;
  }

  pid_t logger_pid_ = -1;
};

TEST_F(RealSyslog, EveryMessageArrivesWithIdentityPidFacilityAndPriority) {
  write_table(
      "this is not a job\n"
      "1 0 good echo hi\n"
      "1 0 killed kill -9 $$\n");
  ASSERT_EQ(symlink(oberlag_binary().c_str(), path("nachtwache").c_str()), 0);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string argv0;  // "" for the binary's own path
    std::string ident;
    bool detached;
  };
  const std::vector<Case> cases = {
      {"foreground", {"-d", "-q", "-n"}, "", "oberlag", false},
      // -f: the jobs have run today already.
      {"detached, renamed", {"-f", "-n"}, path("nachtwache"), "nachtwache", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunOptions o;
    o.fake_time = "2024-01-22 10:00:00";
    o.argv0 = c.argv0;
    pid_t invoker = spawn_scheduler(c.args, o);
    ASSERT_GT(invoker, 0);
    RunResult r = finish(invoker);
    ASSERT_EQ(r.status, 0) << r.err;
    // -q keeps the notices off standard error, not the errors; a detached
    // run writes nothing there.
    EXPECT_EQ(r.err, c.detached ? ""
                                : "oberlag: Invalid syntax in " + table() +
                                      " on line 1 - skipping this line\n"
                                      "oberlag: Job `killed' terminated due to signal 9\n");

    std::vector<Logged> got = run_lines(c.ident);
    ASSERT_FALSE(got.empty());
    // One process logs the whole run: the invoker itself in the
    // foreground, its detached child otherwise.
    std::string pid = got.front().pid;
    if (c.detached)
      EXPECT_NE(pid, std::to_string(invoker));
    else
      EXPECT_EQ(pid, std::to_string(invoker));
    auto at = [&](const std::string& severity, const std::string& text) {
      return Logged{"cron", severity, c.ident, pid, text};
    };
    std::vector<Logged> want = {
        at("notice", "Oberlag 2.3 started on 2024-01-22"),
        at("err", "Invalid syntax in " + table() + " on line 1 - skipping this line"),
        at("notice", "Will run job `good'"),
        at("notice", "Will run job `killed'"),
        at("notice", "Jobs will be executed sequentially"),
        at("notice", "Job `good' started"),
        at("notice", "Job `good' terminated (mailing output)"),
        at("notice", "Job `killed' started"),
        at("err", "Job `killed' terminated due to signal 9"),
        at("notice", "Normal exit (2 jobs run)"),
    };
    EXPECT_EQ(got, want);
  }

  // Nothing of the program's went to another facility.
  for (const Logged& l : read_log("rsyslog/other.log")) {
    EXPECT_NE(l.ident, "oberlag") << l;
    EXPECT_NE(l.ident, "nachtwache") << l;
  }
}

}  // namespace
