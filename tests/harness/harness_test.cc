// The fixture itself, driven through /bin/sh (an argv0 that names an
// executable is what runs), so that the program's tests can trust what it
// reports: the mailer records, the system log, the environment, the wait
// for every descendant.
#include "harness.h"

#include <dirent.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <syslog.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

using oberlag_test::LogEntry;
using oberlag_test::MailCall;
using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;

namespace {

// Puts a shell in place of the program under test: an argv0 with a slash that names an existing
// executable is itself the file run, so the arguments "-c" and the script reach /bin/sh through
// the same run() and spawn() that the real tests use.
class Harness : public Sandbox {
 protected:
  // The options are a copy, so the caller's object stays as it was. Any argv0 set there is
  // overwritten; the other options pass through.
  RunResult sh(const std::string& script, RunOptions o = {}) {
    o.argv0 = "/bin/sh";
    return run({"-c", script}, o);
  }
  // Does not wait: hand the pid to finish() to collect the result.
  pid_t sh_spawn(const std::string& script) {
    RunOptions o;
    o.argv0 = "/bin/sh";
    return spawn({"-c", script}, o);
  }
};

TEST_F(Harness, PrivateDevHoldsOnlyTheListedEntries) {
  std::set<std::string> names;
  DIR* d = opendir("/dev");
  ASSERT_NE(d, nullptr);
  while (dirent* de = readdir(d))
    if (de->d_name[0] != '.') names.insert(de->d_name);
  closedir(d);
  // Whole sets are compared, so an extra entry fails just as a missing one does.
  EXPECT_EQ(names, (std::set<std::string>{"null", "zero", "full", "random", "urandom", "tty", "fd",
                                          "stdin", "stdout", "stderr", "log"}));
  struct stat st;
  ASSERT_EQ(stat("/dev/log", &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  ASSERT_EQ(stat("/dev/null", &st), 0);
  EXPECT_TRUE(S_ISCHR(st.st_mode));
  RunResult r = sh("echo gone >/dev/null && head -c 4 /dev/zero | od -An -tx1");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, " 00 00 00 00\n");
}

TEST_F(Harness, MailerRecordsEachCall) {
  // The working directory, umask and descriptor 5 are set in the shell and inherited by the
  // mailer. Descriptor 5 is closed before the second call, so the two records must differ in it.
  RunResult r =
      sh("mkdir -p work && cd work && umask 027 && exec 5</dev/null && "
         "printf 'Subject: one\\n\\nbody\\n' | /usr/sbin/sendmail -FCronDaemon -odi root && "
         "exec 5<&- && printf '' | /usr/sbin/sendmail second");
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<MailCall> calls = mails();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].argv,
            (std::vector<std::string>{"/usr/sbin/sendmail", "-FCronDaemon", "-odi", "root"}));
  EXPECT_EQ(calls[0].input, "Subject: one\n\nbody\n");
  EXPECT_EQ(calls[0].cwd, path("work"));
  EXPECT_EQ(calls[0].umask, 027u);
  EXPECT_EQ(calls[0].blocked, 0u);
  EXPECT_EQ(calls[0].fds, (std::vector<int>{0, 1, 2, 5}));
  EXPECT_EQ(calls[1].argv, (std::vector<std::string>{"/usr/sbin/sendmail", "second"}));
  EXPECT_EQ(calls[1].input, "");
  EXPECT_EQ(calls[1].fds, (std::vector<int>{0, 1, 2}));
}

TEST_F(Harness, MailerRecordsBlockedSignals) {
  // The mask survives exec; perl blocks SIGUSR1 (bit 9) and SIGCHLD (bit 16).
  RunResult r =
      sh("perl -MPOSIX -e 'sigprocmask(SIG_BLOCK, POSIX::SigSet->new(SIGUSR1, SIGCHLD)) or die;"
         " exec \"/usr/sbin/sendmail\", \"x\"' </dev/null");
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(mails().size(), 1u);
  // Signal n is bit n-1 of the mask: with SIGUSR1 = 10 and SIGCHLD = 17 this is 0x200 | 0x10000 =
  // 0x10200.
  EXPECT_EQ(mails()[0].blocked, (1ull << (SIGUSR1 - 1)) | (1ull << (SIGCHLD - 1)));
}

TEST_F(Harness, MailerOutcomeIsChosenByTheTest) {
  // The shell shows a death by signal as 128 plus its number: SIGTERM 15 gives 143, SIGKILL 9
  // gives 137.
  const struct {
    int status, delay_ms, sig;
    const char* shown;
  } cases[] = {{0, 0, 0, "0\n"},
               {3, 0, 0, "3\n"},
               {75, 50, 0, "75\n"},
               {0, 0, SIGTERM, "143\n"},
               {0, 20, SIGKILL, "137\n"}};
  for (const auto& c : cases) {
    set_mailer(c.status, c.delay_ms, c.sig);
    // The mailer reads its input to the end before it records anything; /dev/null ends it at once.
    RunResult r = sh("/usr/sbin/sendmail x </dev/null; echo $?");
    EXPECT_EQ(r.out, c.shown) << c.status << " " << c.sig;
  }
  // Calls that died of a signal count too, because the mailer completes its record before it acts
  // on the chosen outcome. Records also have to survive each set_mailer().
  EXPECT_EQ(mails().size(), std::size(cases));

  remove_mailer();
  RunResult gone = sh("test -e /usr/sbin/sendmail; echo $?");
  EXPECT_EQ(gone.out, "1\n");
  set_mailer(0);
  RunResult back = sh("test -x /usr/sbin/sendmail; echo $?");
  EXPECT_EQ(back.out, "0\n");
}

TEST_F(Harness, RealSbinEntriesStayReachable) {
  DIR* d = opendir(path(".harness/realsbin").c_str());
  ASSERT_NE(d, nullptr);
  int checked = 0;
  while (dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == ".." || name == "sendmail") continue;
    struct stat st;
    // lstat looks at the entry itself, so a link whose target is absent still counts as present.
    EXPECT_EQ(lstat(("/usr/sbin/" + name).c_str(), &st), 0) << name;
    checked++;
  }
  closedir(d);
  // An empty directory would otherwise pass without one comparison.
  EXPECT_GT(checked, 0);
}

TEST_F(Harness, DefaultEnvironmentAndOverrides) {
  // The shell adds PWD and the like of its own; check what matters.
  RunResult r = sh("env");
  for (const char* absent : {"LANG=", "LC_ALL=", "MAILTO=", "LD_PRELOAD=", "FAKETIME="})
    EXPECT_EQ(r.out.find(absent), std::string::npos) << absent;
  for (const std::string& present :
       std::vector<std::string>{"HOME=" + dir() + "\n", "TZ=UTC\n", "TMPDIR=" + dir() + "/tmp\n",
                                std::string("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n")})
    EXPECT_NE(r.out.find(present), std::string::npos) << present;

  RunOptions o;
  o.env = {"MAILTO=ops", "TZ=Europe/Berlin"};
  o.unset = {"HOME"};
  // ${HOME-unset} gives the word only if HOME is not set at all; an empty HOME would print nothing
  // there.
  RunResult changed = sh("echo \"$MAILTO|$TZ|${HOME-unset}\"", o);
  EXPECT_EQ(changed.out, "ops|Europe/Berlin|unset\n");
}

TEST_F(Harness, FakeTimeStdinAndCwd) {
  RunOptions o;
  o.fake_time = "2024-01-22 10:00:00";
  o.stdin_text = "line one\nline two\n";
  ASSERT_EQ(mkdir(path("elsewhere").c_str(), 0755), 0);
  o.cwd = path("elsewhere");
  // Only the date is printed, so the ticking fake clock cannot change the result within a short
  // run.
  RunResult r = sh("date +%F; cat; pwd", o);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "2024-01-22\nline one\nline two\n" + path("elsewhere") + "\n");
  RunResult plain = sh("cat");
  EXPECT_EQ(plain.out, "") << "stdin is /dev/null by default";
}

TEST_F(Harness, RunWaitsForDetachedDescendants) {
  // The shell exits with 4 at once, while its background child writes 0.3 s later. Status 4
  // together with "tail" and the file shows that run() takes the status from the shell but waits
  // for the child.
  RunResult r = sh("(sleep 0.3; echo late >late; echo tail >&2) & echo early; exit 4");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "early\n");
  EXPECT_EQ(r.err, "tail\n") << "output of descendants is collected too";
  EXPECT_EQ(read_file("late"), "late\n");
  RunResult killed = sh("kill -TERM $$");
  EXPECT_EQ(killed.status, 128 + SIGTERM);
}

TEST_F(Harness, SystemLogMessagesAreParsed) {
  // Spawned rather than run, so that the log can be polled before finish(). The loggers run one
  // after the other, so once "second" is seen the first message has been sent as well.
  pid_t pid = sh_spawn(
      "logger -i -t nightly -p cron.err 'first: message'; "
      "logger -i -t nightly -p cron.notice second");
  EXPECT_TRUE(wait_for_log("second"));
  RunResult r = finish(pid);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<LogEntry> entries = log();
  ASSERT_EQ(entries.size(), 2u);
  // LOG_CRON is already shifted into place: cron.err is 72 + 3 = 75, which splits into facility 72
  // and severity 3.
  EXPECT_EQ(entries[0].facility, LOG_CRON);
  EXPECT_EQ(entries[0].severity, LOG_ERR);
  EXPECT_EQ(entries[0].ident, "nightly");
  EXPECT_GT(entries[0].pid, 0);
  // The colon inside the message must not be taken for the one that ends the ident.
  EXPECT_EQ(entries[0].text, "first: message");
  EXPECT_EQ(entries[1].severity, LOG_NOTICE);
  EXPECT_EQ(log_texts(), (std::vector<std::string>{"first: message", "second"}));
  EXPECT_FALSE(wait_for_log("never sent", 0));
}

TEST_F(Harness, TimeoutKillsTheLotAndFails) {
  // One sleep in the background and one in the foreground: both the shell and a descendant outlast
  // the limit.
  pid_t pid = sh_spawn("sleep 300 & sleep 300");
  RunResult r;
  // The timeout is meant to record a failure; the macro catches it and passes only if there is
  // exactly one, non-fatal, containing this text. The result is assigned inside so that the status
  // can be checked afterwards.
  EXPECT_NONFATAL_FAILURE(r = finish(pid, 1), "processes left after 1 s");
  EXPECT_EQ(r.status, 128 + SIGKILL);
}

}  // namespace
