// Launching jobs through the real binary: the mail header byte for byte,
// the recipient, the environment that table assignments build up across
// launches, and what the job's shell is given (directory, standard
// input, umask, signal mask, descriptors).
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "harness.h"
#include "test_util.h"

using oberlag_test::MailCall;
using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;
using namespace oberlag_test;

namespace {

// The value of "name=" in the probe's report.
std::string probe_value(const std::string& report, const std::string& name) {
  size_t at = report.find("\n" + name + "=");
  if (at == std::string::npos) return "<missing>";
  at += name.size() + 2;
  return report.substr(at, report.find('\n', at) - at);
}

struct HeaderCase {
  const char* label;
  std::vector<std::string> env;  // of the invocation
  std::string table_head;        // lines above the job
  std::string to;                // the To: line's value and the mailer's last argument
  std::string charset;
};

void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.label; }

std::string user() { return effective_user(); }

std::vector<HeaderCase> header_cases() {
  return {
      {"NoMailto", {}, "", user(), "US-ASCII"},
      {"MailtoFromEnvironment", {"MAILTO=ops@example.org"}, "", "ops@example.org", "US-ASCII"},
      {"MailtoFromTableKeepsLeadingBlank", {}, "MAILTO = root\n", " root", "US-ASCII"},
      {"TableOverridesEnvironment",
       {"MAILTO=someone"},
       "MAILTO=other two\n",
       "other two",
       "US-ASCII"},
      {"Utf8Locale", {"LANG=C.UTF-8"}, "", user(), "UTF-8"},
      {"Utf8LocaleThroughLcAll", {"LC_ALL=C.UTF-8", "LANG=C"}, "", user(), "UTF-8"},
  };
}

class MailHeader : public Sandbox, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(MailHeader, BytesAndRecipient) {
  const HeaderCase& c = GetParam();
  // A host name of our own, in a UTS namespace of this test process only.
  ASSERT_EQ(unshare(CLONE_NEWUTS), 0) << strerror(errno);
  ASSERT_EQ(sethostname("alpha", 5), 0) << strerror(errno);

  write_table(c.table_head + "1 0 backup echo hello; echo world >&2\n");
  RunOptions o;
  o.env = c.env;
  o.fake_time = start_time;
  RunResult r = run_scheduler({}, o);
  EXPECT_EQ(r.status, 0);

  std::vector<MailCall> mails = this->mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].input, "From: Oberlag <" + user() + ">\n" + "To: " + c.to + "\n" +
                                "Subject: Oberlag job 'backup' on alpha\n" +
                                "Content-Type: text/plain; charset=" + c.charset + "\n" +
                                "\nhello\nworld\n");
  EXPECT_EQ(mails[0].argv,
            (std::vector<std::string>{"/usr/sbin/sendmail", "-FOberlag", "-odi", "-oi", c.to}));
  EXPECT_NE(position_of(log_texts(), "Job `backup' terminated (mailing output)"), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, MailHeader, ::testing::ValuesIn(header_cases()),
                         [](const auto& tested) { return std::string(tested.param.label); });

// No value reaches a header line with a control character in it: a line
// break in the host name or the recipient would start a header line of
// its own.  Such characters are written as "?"; a recipient that holds a
// line break is refused, with an error naming the job, and the mailer is
// not called.
struct HeaderValueCase {
  const char* label;
  std::string host, mailto, job;
  std::string to, subject;  // as the header shows them
  bool mailed;
};

void PrintTo(const HeaderValueCase& c, std::ostream* os) { *os << c.label; }

class HeaderValues : public Sandbox, public ::testing::WithParamInterface<HeaderValueCase> {};

TEST_P(HeaderValues, NeverBreakTheHeader) {
  const HeaderValueCase& c = GetParam();
  ASSERT_EQ(unshare(CLONE_NEWUTS), 0) << strerror(errno);
  ASSERT_EQ(sethostname(c.host.data(), c.host.size()), 0) << strerror(errno);
  write_table("MAILTO=" + c.mailto + "\n1 0 " + c.job + " echo hello\n");
  RunOptions o;
  o.fake_time = start_time;
  RunResult r = run_scheduler({"-d"}, o);
  // A recipient that cannot be mailed is a failure of the run.
  EXPECT_EQ(r.status, c.mailed ? 0 : 1) << r.err;
  std::vector<std::string> texts = log_texts();
  std::string refused =
      "Can't mail output of job `" + c.job + "': its recipient holds a line break";
  std::vector<MailCall> mails = this->mails();
  if (!c.mailed) {
    EXPECT_NE(position_of(texts, refused), -1) << r.err;
    EXPECT_TRUE(mails.empty());
    return;
  }
  EXPECT_EQ(position_of(texts, refused), -1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(mails[0].input, "From: Oberlag <" + user() + ">\nTo: " + c.to +
                                "\nSubject: " + c.subject +
                                "\nContent-Type: text/plain; charset=US-ASCII\n\nhello\n");
  EXPECT_EQ(mails[0].argv.back(), c.mailto) << "the recipient argument is passed unchanged";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeaderValues,
    ::testing::Values(HeaderValueCase{"HostWithLineBreak", "al\npha\nBcc: x@example.org", "ops",
                                      "j", "ops", "Oberlag job 'j' on al?pha?Bcc: x@example.org",
                                      true},
                      HeaderValueCase{"ControlCharactersInValues", "al\tpha", "ops\x01", "j\x1b[1m",
                                      "ops?", "Oberlag job 'j?[1m' on al?pha", true},
                      HeaderValueCase{"RecipientWithLineBreak", "alpha", "ops\rBcc: x@example.org",
                                      "j", "", "", false}),
    [](const auto& tested) { return std::string(tested.param.label); });

// Assignments are installed at each launch up to the job's own line and
// never undone; launches follow the delay order, not the table order.
class Launch : public Sandbox {};

TEST_F(Launch, EnvironmentBuildsUpAcrossLaunches) {
  const char* show = "echo \"A=${A-unset} B=${B-unset}\"";
  write_table(std::string("1 9 Z ") + show + "\n" +  // above every assignment
              "A=1\n" + "1 5 X " + show + "\n" + "A=2\n" + "B=3\n" + "1 0 Y " + show + "\n");
  RunOptions o;
  o.fake_time = start_time;
  RunResult r = run_scheduler({"-n"}, o);
  EXPECT_EQ(r.status, 0);

  std::vector<std::string> texts = log_texts();
  int y = position_of(texts, "Job `Y' started"), x = position_of(texts, "Job `X' started"),
      z = position_of(texts, "Job `Z' started");
  ASSERT_NE(y, -1);
  ASSERT_NE(x, -1);
  ASSERT_NE(z, -1);
  EXPECT_LT(y, x);
  EXPECT_LT(x, z);
  EXPECT_NE(position_of(texts, "Will run job `X'"), -1) << "-n announces no minutes";

  std::vector<MailCall> mails = this->mails();
  ASSERT_EQ(mails.size(), 3u);
  struct Seen {
    const char* job;
    const char* body;
  };
  for (const Seen& s : {Seen{"Y", "A=2 B=3\n"}, Seen{"X", "A=1 B=3\n"}, Seen{"Z", "A=1 B=3\n"}}) {
    const MailCall* m = mail_for(mails, s.job);
    ASSERT_NE(m, nullptr) << s.job;
    EXPECT_EQ(m->input, mail_header(s.job, user()) + s.body) << s.job;
  }
}

// The shell of a job gets "/" as its directory, /dev/null as input, the
// umask and signal mask the program was started with, and no descriptor
// but 0, 1 and 2, although another job's output file and lock are open in
// the scheduling process meanwhile.  The mailer gets the same umask and
// mask, the spool directory and the output file as its input.
TEST_F(Launch, JobAndMailerGetTheStartingUmaskMaskAndNoStrayDescriptors) {
  // SIGHUP (1) and SIGUSR2 (12) blocked, umask 027.
  const std::string start_mask = "0000000000000801";
  write_file("start",
             "#!/bin/sh\nexec " + std::string(START_WITH) + " 027 1 12 -- " +
                 oberlag_test::oberlag_binary() + " \"$@\"\n",
             0755);
  std::string go = path("go");
  write_table("1 0 holder " + wait_for_file(go) + "\n" + "1 0 probe echo one; echo two >&2; " +
              "exec " + JOB_PROBE + " " + go + "\n");
  RunOptions o;
  o.fake_time = start_time;
  o.argv0 = path("start");
  RunResult r = run_scheduler({}, o);
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<MailCall> mails = this->mails();
  ASSERT_EQ(mails.size(), 1u) << "the holder writes nothing, the probe does";
  EXPECT_EQ(mails[0].input, mail_header("probe", user()) + "one\ntwo\n" + "cwd=/\n" +
                                "stdin=/dev/null\n" + "stdin_bytes=0\n" + "umask=0027\n" +
                                "sigblk=" + start_mask + "\n" + "sigign=0000000000000000\n" +
                                "fds=0 1 2 3\n" + "nofile=" + std::to_string(soft_file_limit()) +
                                "\n");
  EXPECT_EQ(mails[0].cwd, spool());
  EXPECT_EQ(mails[0].umask, 027u);
  EXPECT_EQ(mails[0].blocked, 0x801ull);
  EXPECT_EQ(mails[0].fds, (std::vector<int>{0, 1, 2}));
  for (const char* job : {"holder", "probe"})
    EXPECT_EQ(read_file("spool/" + std::string(job)), start_stamp);
}

// What the program was started with reaches the job and the mailer
// unchanged, although the scheduling process changes it for itself: it
// ignores SIGPIPE, raises its soft limit of open files, and marks every
// descriptor it inherited close-on-exec, also where the kernel lacks
// close_range and a descriptor lies above the soft limit.
struct StartCase {
  const char* label;
  std::string prepare;  // shell lines of the starter, before it executes oberlag
  bool sigpipe_ignored;
  unsigned long long nofile;  // 0: the test's own soft limit
  std::string through = "";   // a program that the starter executes oberlag with
  bool without_proc = false;  // nothing mounted on /proc during the run
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

class StartState : public Sandbox, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartState, ReachesTheJobAndTheMailer) {
  const StartCase& c = GetParam();
  unsigned long long nofile = c.nofile != 0 ? c.nofile : soft_file_limit();
  write_file("start",
             "#!/bin/sh\n" + c.prepare + "\nexec " + c.through + oberlag_test::oberlag_binary() +
                 " \"$@\"\n",
             0755);
  write_table(std::string("1 0 probe exec ") + JOB_PROBE + "\n");
  RunOptions o;
  o.fake_time = start_time;
  o.argv0 = path("start");
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own runtime reads /proc; the normal build runs this.
  if (c.without_proc) GTEST_SKIP() << "AddressSanitizer needs /proc";
#endif
  // In this test's mount namespace only: /proc lists no descriptors.
  if (c.without_proc) {
    ASSERT_EQ(mount("tmpfs", "/proc", "tmpfs", 0, nullptr), 0) << strerror(errno);
  }
  RunResult r = run_scheduler({"-d"}, o);
  if (c.without_proc) {
    EXPECT_EQ(umount2("/proc", MNT_DETACH), 0) << strerror(errno);
  }
  EXPECT_EQ(r.status, 0) << r.err;

  std::vector<MailCall> mails = this->mails();
  ASSERT_EQ(mails.size(), 1u);
  const std::string& report = mails[0].input;
  unsigned long long sigpipe_bit = 1ull << (SIGPIPE - 1);
  unsigned long long job_ignored = strtoull(probe_value(report, "sigign").c_str(), nullptr, 16);
  EXPECT_EQ((job_ignored & sigpipe_bit) != 0, c.sigpipe_ignored) << report;
  EXPECT_EQ((mails[0].ignored & sigpipe_bit) != 0, c.sigpipe_ignored);
  EXPECT_EQ(probe_value(report, "nofile"), std::to_string(nofile)) << report;
  EXPECT_EQ(mails[0].nofile, nofile);
  // Descriptor 3 is the job's lock (its timestamp file); the mailer, who
  // comes after the job, has none.
  EXPECT_EQ(probe_value(report, "fds"), "0 1 2 3") << report;
  EXPECT_EQ(mails[0].fds, (std::vector<int>{0, 1, 2}));
}

INSTANTIATE_TEST_SUITE_P(
    Launch, StartState,
    ::testing::Values(StartCase{"AsUsual", "", false, 0},
                      StartCase{"SigpipeIgnored", "trap '' PIPE", true, 0},
                      StartCase{"LowSoftLimit", "ulimit -S -n 1024", false, 1024},
                      StartCase{"InheritedDescriptors", "exec 5</etc/passwd 9<>/dev/null", false,
                                0},
                      // As on a kernel before 5.11, with a descriptor
                      // above the soft limit of open files.
                      StartCase{"InheritedAboveTheSoftLimitWithoutCloseRange", "", false, 1024,
                                std::string(NO_CLOSE_RANGE) + " 5000 1024 -- "},
                      // And where /proc does not list the descriptors either.
                      StartCase{"WithoutCloseRangeOrProc", "", false, 1024,
                                std::string(NO_CLOSE_RANGE) + " 5000 1024 -- ", true}),
    [](const auto& tested) { return std::string(tested.param.label); });

// A job started while 2,000 other jobs hold their locked timestamp files
// (they wait for their delay) sees only its own three descriptors and its
// lock, and its mailer its three alone.
TEST_F(Launch, AmongTwoThousandLockedStampsOnlyItsOwnDescriptors) {
  std::string t = std::string("1 0 probe exec ") + JOB_PROBE + "\n";
  for (int i = 0; i < 2000; i++) t += "1 60 waiting" + std::to_string(i) + " true\n";
  write_table(t);
  RunOptions o;
  o.fake_time = start_time;
  pid_t invoker = spawn_scheduler({"-d", "-q"}, o);
  ASSERT_TRUE(wait_for_log("Job `probe' terminated"));
  pid_t scheduler = 0;
  for (const oberlag_test::LogEntry& e : log())
    if (e.text == "Job `probe' started") scheduler = e.pid;
  ASSERT_GT(scheduler, 0);
  // The mail is the last thing the probe's run does.
  for (int i = 0; i < 500 && mails().empty(); i++) usleep(10000);
  ASSERT_EQ(kill(scheduler, SIGUSR1), 0);
  EXPECT_EQ(finish(invoker).status, 0);
  EXPECT_EQ(log_texts().back(), "Exited");

  std::vector<MailCall> mails = this->mails();
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_EQ(probe_value(mails[0].input, "fds"), "0 1 2 3") << mails[0].input;
  EXPECT_EQ(mails[0].fds, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(read_file("spool/waiting1999"), "") << "a job never started keeps its stamp";
}

// A failure between the start of a job and the exec of its shell is the
// job's own: its message, written by the job's process, goes to the
// system log and into its output, which is mailed; the job ends with
// status 1, and nothing says "Aborted".
struct ExecFailureCase {
  const char* label;
  std::string command;
  bool no_shell;  // /bin/sh cannot be executed
  const char* reason;
};

void PrintTo(const ExecFailureCase& c, std::ostream* os) { *os << c.label; }

class ExecFailure : public Sandbox, public ::testing::WithParamInterface<ExecFailureCase> {};

TEST_P(ExecFailure, IsMailedAndLoggedByTheJob) {
  const ExecFailureCase& c = GetParam();
  if (c.no_shell) {
    // In this test's mount namespace only: a file that no one may execute.
    write_file("not-a-shell", "", 0644);
    ASSERT_EQ(mount(path("not-a-shell").c_str(), "/bin/sh", nullptr, MS_BIND, nullptr), 0)
        << strerror(errno);
  }
  write_table("1 0 doomed " + c.command + "\n1 0 fine true\n");
  RunOptions o;
  o.fake_time = start_time;
  RunResult r = run_scheduler({"-d"}, o);
  if (c.no_shell) {
    EXPECT_EQ(umount2("/bin/sh", MNT_DETACH), 0);
  }
  EXPECT_EQ(r.status, 0) << r.err;

  std::string error = std::string("execl() error: ") + c.reason;
  pid_t scheduler = 0, failed = 0;
  for (const oberlag_test::LogEntry& e : log()) {
    if (e.text == "Job `doomed' started") scheduler = e.pid;
    if (e.text == error) {
      failed = e.pid;
      EXPECT_EQ(e.severity, LOG_ERR);
    }
    EXPECT_NE(e.text, "Aborted");
  }
  ASSERT_GT(scheduler, 0);
  EXPECT_GT(failed, 0) << "no \"" << error << "\" in the system log";
  EXPECT_NE(failed, scheduler) << "logged by the job's own process";
  std::vector<std::string> texts = log_texts();
  EXPECT_NE(position_of(texts, "Job `doomed' terminated (exit status: 1) (mailing output)"), -1);
  EXPECT_EQ(read_file("spool/doomed"), start_stamp);
  std::vector<MailCall> mails = this->mails();
  const MailCall* m = mail_for(mails, "doomed");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->input, mail_header("doomed", user()) + "oberlag: " + error + "\n");
  if (!c.no_shell) {
    EXPECT_NE(position_of(texts, "Job `fine' terminated"), -1);
  }
}

INSTANTIATE_TEST_SUITE_P(Launch, ExecFailure,
                         ::testing::Values(ExecFailureCase{"NoShell", "true", true,
                                                           "Permission denied"}),
                         [](const auto& tested) { return std::string(tested.param.label); });

// A job that the kernel could never execute, for a command longer than
// one exec string may be or for an environment larger than exec takes
// (with an 8 MiB stack, 2 MiB: a quarter of it), is reported by -T with
// its line, and given up in a run instead of being started to fail: it
// keeps its old timestamp, installs none of its assignments, and the
// other jobs run and mail as usual.
struct UnrunnableCase {
  const char* label;
  std::string table;
  std::vector<std::string> complaints;                      // of -T, each the start of a line
  std::vector<std::string> given_up;                        // by the run
  std::vector<std::pair<std::string, std::string>> mailed;  // job and body
};

void PrintTo(const UnrunnableCase& c, std::ostream* os) { *os << c.label; }

std::string twenty_large_assignments() {
  std::string t;
  for (int i = 0; i < 20; i++) t += "V" + std::to_string(i) + "=" + std::string(120000, 'v') + "\n";
  return t;
}

std::vector<UnrunnableCase> unrunnable_cases() {
  return {
      {"CommandTooLong",
       "1 0 big true " + std::string(200000, 'x') + "\n1 0 fine echo fine\n",
       {"oberlag: oberlagtab: command on line 1 too long to execute (200005 bytes, at most "
        "131071)"},
       {"Command of job `big' too long to execute (200005 bytes, at most 131071)"},
       {{"fine", "fine\n"}}},
      // The job below the assignments comes first (delay 0); the one above
      // them, after it, finds none of them installed.
      {"EnvironmentTooLarge",
       "1 1 above echo above ${V0-unset}\n" + twenty_large_assignments() + "1 0 below echo below\n",
       {"oberlag: oberlagtab: environment of the job on line 22 too large to execute ("},
       {"Environment of job `below' too large to execute ("},
       {{"above", "above unset\n"}}},
  };
}

class StackLimited : public Sandbox {
 protected:
  // A starter with the stack limit that the sizes here assume.
  std::string with_8mib_stack(const std::string& before = "") {
    write_file(
        "start",
        "#!/bin/sh\nulimit -s 8192\nexec " + before + oberlag_test::oberlag_binary() + " \"$@\"\n",
        0755);
    return path("start");
  }
};

class Unrunnable : public StackLimited, public ::testing::WithParamInterface<UnrunnableCase> {};

TEST_P(Unrunnable, IsReportedByTestAndGivenUpInARun) {
  const UnrunnableCase& c = GetParam();
  write_table(c.table);
  RunOptions o = at();
  o.argv0 = with_8mib_stack();
  RunResult t = run({"-T", "-S", spool(), "-t", "oberlagtab"}, o);
  EXPECT_EQ(t.status, 1);
  std::vector<std::string> said = lines_of(t.err);
  ASSERT_EQ(said.size(), c.complaints.size()) << t.err;
  for (size_t i = 0; i < said.size(); i++)
    EXPECT_EQ(said[i].rfind(c.complaints[i], 0), 0u) << said[i];

  for (const auto& m : c.mailed) write_file("spool/" + m.first, old_stamp, 0600);
  for (const std::string& g : c.given_up) {
    std::string job = g.substr(g.find('`') + 1, g.find('\'') - g.find('`') - 1);
    write_file("spool/" + job, old_stamp, 0600);
  }
  RunResult r = run_scheduler({"-d", "-n"}, o);
  // A run that gave a job up failed.
  EXPECT_EQ(r.status, c.given_up.empty() ? 0 : 1) << r.err;
  std::vector<std::string> texts = log_texts();
  for (const std::string& g : c.given_up) {
    std::string job = g.substr(g.find('`') + 1, g.find('\'') - g.find('`') - 1);
    int reason = -1;
    for (size_t i = 0; i < texts.size(); i++)
      if (texts[i].rfind(g, 0) == 0) reason = static_cast<int>(i);
    ASSERT_NE(reason, -1) << g;
    EXPECT_EQ(position_of(texts, "Job `" + job + "' skipped after an error"), reason + 1);
    EXPECT_EQ(position_of(texts, "Job `" + job + "' started"), -1);
    EXPECT_EQ(read_file("spool/" + job), old_stamp) << job;
  }
  std::vector<MailCall> mails = this->mails();
  EXPECT_EQ(mails.size(), c.mailed.size());
  for (const auto& m : c.mailed) {
    const MailCall* mail = mail_for(mails, m.first);
    ASSERT_NE(mail, nullptr) << m.first;
    EXPECT_EQ(mail->input, mail_header(m.first, user()) + m.second);
    EXPECT_EQ(read_file("spool/" + m.first), start_stamp) << m.first;
  }
  EXPECT_EQ(texts.back(), "Normal exit (" + std::to_string(c.mailed.size()) + " job" +
                              (c.mailed.size() == 1 ? "" : "s") + " run)");
}

INSTANTIATE_TEST_SUITE_P(Launch, Unrunnable, ::testing::ValuesIn(unrunnable_cases()),
                         [](const auto& tested) { return std::string(tested.param.label); });

// The limit is the kernel's to the byte: with nothing else in the
// environment, assignments that fill what exec takes exactly let the job
// run, one byte more and -T complains and the run gives the job up; a
// direct exec of the same shell, command and environment agrees.
class ExecLimit : public StackLimited {};

// 18 assignments "Vnn=..." whose strings, with the job's (/bin/sh given
// twice, -c, true) and their pointers, take exactly `total` bytes.
std::vector<std::string> assignments_of_total(size_t total) {
  const size_t count = 18;
  size_t fixed = 8 + 8 + 3 + 5 + sizeof(char*) * (3 + count);
  size_t left = total - fixed - count;  // less the NULs
  std::vector<std::string> out;
  for (size_t i = 0; i < count; i++) {
    size_t len = i + 1 < count ? 120000 : left;
    left -= len;
    char name[8];
    snprintf(name, sizeof name, "V%02zu=", i);
    out.push_back(name + std::string(len - 4, 'v'));
  }
  return out;
}

// What a direct execve of "/bin/sh -c true" with that environment and an
// 8 MiB stack makes of it: the shell's exit status, or 99 for E2BIG.
int exec_directly(std::vector<std::string> env) {
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    rlimit stack{};
    if (getrlimit(RLIMIT_STACK, &stack) != 0) _exit(98);
    stack.rlim_cur = 8u << 20;
    if (setrlimit(RLIMIT_STACK, &stack) != 0) _exit(98);
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("true"), nullptr};
    execve(argv[0], argv, envp.data());
    _exit(errno == E2BIG ? 99 : 98);
  }
  int status = -1;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST_F(ExecLimit, IsTheKernelsToTheByte) {
  constexpr size_t space = 2 << 20;  // a quarter of the 8 MiB stack
  const struct {
    size_t total;
    int test_status, exec_status;
    const char* logged;
  } cases[] = {
      {space, 0, 0, "Job `j' terminated"},
      {space + 1, 1, 99, "Job `j' skipped after an error"},
  };
  RunOptions o;
  o.argv0 = with_8mib_stack("env -i ");
  for (const auto& c : cases) {
    std::vector<std::string> env = assignments_of_total(c.total);
    EXPECT_EQ(exec_directly(env), c.exec_status) << c.total;
    std::string t;
    for (const std::string& e : env) t += e + "\n";
    write_table(t + "1 0 j true\n");
    RunResult test = run_scheduler({"-T"}, o);
    EXPECT_EQ(test.status, c.test_status) << c.total << ": " << test.err;
    RunResult r = run_scheduler({"-d", "-f"}, o);
    EXPECT_EQ(r.status, c.test_status) << r.err << "a run that gave a job up failed";
    EXPECT_EQ(log_texts().back(),
              "Normal exit (" + std::string(c.test_status ? "0 jobs" : "1 job") + " run)");
    EXPECT_NE(position_of(log_texts(), c.logged), -1) << c.total;
  }
}

}  // namespace
