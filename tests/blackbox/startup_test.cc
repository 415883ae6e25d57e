// Start-up through the real binary: the spool directory, relative paths,
// the start notice, standard error against the system log, the identity
// taken from the invocation name, and detaching.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

using oberlag_test::LogEntry;
using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;

namespace {

constexpr const char* start_day = "2024-01-22 10:00:00";
constexpr const char* start_notice = "Oberlag 2.3 started on 2024-01-22";

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

// What a foreground process writes to standard error is exactly its
// system-log messages: notices as they are (none while quiet), errors
// after the program name.
std::string stderr_from_log(const std::vector<LogEntry>& entries, pid_t pid, int quiet,
                            const std::string& name = "oberlag") {
  std::string err;
  for (const LogEntry& e : entries) {
    if (e.pid != pid) continue;
    if (e.severity == LOG_NOTICE && !quiet) err += e.text + "\n";
    if (e.severity == LOG_ERR) err += name + ": " + e.text + "\n";
  }
  return err;
}

void expect_identity(const std::vector<LogEntry>& entries, const std::string& name) {
  for (const LogEntry& e : entries) {
    EXPECT_EQ(e.facility, LOG_CRON) << e.text;
    EXPECT_EQ(e.ident, name) << e.text;
    EXPECT_TRUE(e.severity == LOG_NOTICE || e.severity == LOG_ERR) << e.text;
  }
}

std::vector<std::string> spool_entries(const std::string& spool) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(spool))
    names.push_back(entry.path().filename());
  return names;
}

// "@spool", "@table" and "@missing" stand for paths of the sandbox.
struct StartCase {
  const char* label;
  std::vector<std::string> args;
  int quiet;
  int status;
  const char* first_log;  // text of the first message, "@missing" expanded
  int severity;
};

void PrintTo(const StartCase& c, std::ostream* os) { *os << c.label; }

class Foreground : public Sandbox, public ::testing::WithParamInterface<StartCase> {
 protected:
  std::string expand(const std::string& s) {
    std::string out = s;
    for (auto [key, value] : {std::pair<std::string, std::string>{"@spool", spool()},
                              {"@table", table()},
                              {"@missing", path("missing")}})
      for (size_t at; (at = out.find(key)) != std::string::npos;)
        out.replace(at, key.size(), value);
    return out;
  }
};

TEST_P(Foreground, StandardErrorMirrorsSystemLog) {
  const StartCase& c = GetParam();
  std::vector<std::string> args;
  for (const std::string& a : c.args) args.push_back(expand(a));
  RunOptions o;
  o.fake_time = start_day;
  pid_t pid = spawn(args, o);
  RunResult r = finish(pid);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, "");
  std::vector<LogEntry> entries = log();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(entries[0].text, expand(c.first_log));
  EXPECT_EQ(entries[0].severity, c.severity);
  for (const LogEntry& e : entries) {
    EXPECT_EQ(e.pid, pid) << "a foreground run logs from the invoking process: " << e.text;
    EXPECT_NE(e.text, "Aborted");
  }
  expect_identity(entries, "oberlag");
  EXPECT_EQ(r.err, stderr_from_log(entries, pid, c.quiet));
}

const StartCase start_cases[] = {
    {"Daemonless", {"-d", "-S", "@spool", "-t", "@table"}, 0, 0, start_notice, LOG_NOTICE},
    {"DaemonlessQuiet",
     {"-d", "-q", "-S", "@spool", "-t", "@table"},
     1,
     0,
     start_notice,
     LOG_NOTICE},
    {"QuietBeforeDaemonless",
     {"-q", "-t", "@table", "-S", "@spool", "-d"},
     1,
     0,
     start_notice,
     LOG_NOTICE},
    {"AllRunFlags",
     {"-s", "-f", "-n", "-d", "-S", "@spool", "-t", "@table"},
     0,
     0,
     start_notice,
     LOG_NOTICE},
    {"MissingSpool",
     {"-d", "-S", "@missing"},
     0,
     1,
     "Can't chdir to @missing: No such file or directory",
     LOG_ERR},
    {"MissingSpoolQuietStillShowsErrors",
     {"-d", "-q", "-S", "@missing"},
     1,
     1,
     "Can't chdir to @missing: No such file or directory",
     LOG_ERR},
    {"SpoolIsAFile",
     {"-d", "-S", "@table"},
     0,
     1,
     "Can't chdir to @table: Not a directory",
     LOG_ERR},
    {"LaterSpoolReplacesEarlier",
     {"-d", "-S", "@spool", "-S", "@missing"},
     0,
     1,
     "Can't chdir to @missing: No such file or directory",
     LOG_ERR},
    {"EarlierMissingSpoolReplaced",
     {"-d", "-S", "@missing", "-S", "@spool", "-t", "@table"},
     0,
     0,
     start_notice,
     LOG_NOTICE},
};

INSTANTIATE_TEST_SUITE_P(StartUp, Foreground, ::testing::ValuesIn(start_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

// The spool directory is needed, and never created, in every mode; the
// failure comes before any process id is recorded, so no "Aborted".
struct ModeCase {
  const char* label;
  std::vector<std::string> args;
};

void PrintTo(const ModeCase& c, std::ostream* os) { *os << c.label; }

class MissingSpool : public Sandbox, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(MissingSpool, EndsWithoutAborted) {
  std::vector<std::string> args = GetParam().args;
  std::string missing = path("missing");
  args.insert(args.end(), {"-S", missing, "-t", table()});
  pid_t pid = spawn(args);
  RunResult r = finish(pid);
  std::string message = "Can't chdir to " + missing + ": No such file or directory";
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "oberlag: " + message + "\n");
  std::vector<LogEntry> entries = log();
  ASSERT_EQ(entries.size(), 1u) << "only the one error, no \"Aborted\"";
  EXPECT_EQ(entries[0].text, message);
  EXPECT_EQ(entries[0].severity, LOG_ERR);
  EXPECT_EQ(entries[0].pid, pid);
  expect_identity(entries, "oberlag");
  struct stat st;
  EXPECT_NE(stat(missing.c_str(), &st), 0) << "the spool directory must not be created";
}

const ModeCase mode_cases[] = {
    {"Detaching", {}},
    {"Daemonless", {"-d"}},
    {"DaemonlessQuiet", {"-d", "-q"}},
    {"TestTable", {"-T"}},
    {"UpdateOnly", {"-u"}},
    {"UpdateOnlyDaemonless", {"-u", "-d"}},
    {"TestAndUpdate", {"-T", "-u"}},
    {"ForcedNow", {"-f", "-n", "job*"}},
};

INSTANTIATE_TEST_SUITE_P(Modes, MissingSpool, ::testing::ValuesIn(mode_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

class StartUp : public Sandbox {};

TEST_F(StartUp, DefaultSpoolDirectory) {
  struct stat st;
  if (stat("/var/spool/oberlag", &st) == 0)
    GTEST_SKIP() << "/var/spool/oberlag exists on this machine";
  RunResult r = run({"-T", "-t", table()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "oberlag: Can't chdir to /var/spool/oberlag: No such file or directory\n");
}

// Relative -t and -S are taken from the directory of invocation, although
// the process works in the spool directory from start-up on; the table
// exists only beside the invocation directory, not in the spool.
TEST_F(StartUp, RelativePathsFromInvocationDirectory) {
  write_file("inv/tab", "");
  RunOptions o;
  o.cwd = path("inv");
  o.fake_time = start_day;

  RunResult tested = run({"-T", "-t", "tab", "-S", "../spool"}, o);
  EXPECT_EQ(tested.status, 0) << tested.err;
  EXPECT_EQ(tested.err, "");
  EXPECT_TRUE(log().empty()) << "-T with a clean table logs nothing";

  RunResult daemonless = run({"-d", "-q", "-t", "tab", "-S", "../spool"}, o);
  EXPECT_EQ(daemonless.status, 0) << daemonless.err;
  EXPECT_EQ(daemonless.err, "");
  std::vector<std::string> texts = log_texts();
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts[0], start_notice);
  EXPECT_TRUE(spool_entries(spool()).empty()) << "an empty table leaves the spool alone";

  // The same relative spool path from the sandbox itself names nothing.
  RunResult elsewhere = run({"-T", "-t", "inv/tab", "-S", "../spool"});
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(elsewhere.err, "oberlag: Can't chdir to ../spool: No such file or directory\n");
}

TEST_F(StartUp, TestModeLogsNoStartNoticeAndTouchesNoSpool) {
  for (const std::vector<std::string>& mode :
       {std::vector<std::string>{"-T"}, std::vector<std::string>{"-T", "-u"}}) {
    RunResult r = run_scheduler(mode);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(log().empty());
  EXPECT_TRUE(spool_entries(spool()).empty());
}

// The start date is the local date of the start, through libfaketime.
TEST_F(StartUp, StartNoticeCarriesTheStartDate) {
  const std::pair<const char*, const char*> dates[] = {
      {"2024-01-22 10:00:00", "2024-01-22"}, {"2000-02-29 12:00:00", "2000-02-29"},
      {"1999-12-31 11:00:00", "1999-12-31"}, {"2100-03-01 08:30:00", "2100-03-01"},
      {"2024-07-04 00:30:00", "2024-07-04"},
  };
  for (auto [fake, day] : dates) {
    RunOptions o;
    o.fake_time = fake;
    RunResult r = run_scheduler({"-d"}, o);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(first_line(r.err), std::string("Oberlag 2.3 started on ") + day) << fake;
  }
}

// The identity in the system log and the prefix of error lines is the
// invocation name after its last "/", whatever file was executed.
struct IdentityCase {
  const char* label;
  const char* argv0;  // "@link" is a link to the binary in the sandbox
  const char* name;
};

void PrintTo(const IdentityCase& c, std::ostream* os) { *os << c.label; }

class Identity : public Sandbox, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(Identity, FromInvocationName) {
  const IdentityCase& c = GetParam();
  ASSERT_EQ(mkdir(path("bin").c_str(), 0755), 0);
  ASSERT_EQ(symlink(oberlag_test::oberlag_binary().c_str(), path("bin/nightly").c_str()), 0);
  RunOptions o;
  o.argv0 = c.argv0 == std::string("@link") ? path("bin/nightly") : c.argv0;
  o.fake_time = start_day;
  const std::string name = c.name;

  RunResult bad = run({"-x"}, o);
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, name + ": invalid option: x\ntype: `" + name + " -h' for more information\n");

  pid_t failing = spawn({"-d", "-S", path("missing")}, o);
  RunResult fatal = finish(failing);
  EXPECT_EQ(fatal.status, 1);
  EXPECT_EQ(fatal.err,
            name + ": Can't chdir to " + path("missing") + ": No such file or directory\n");

  pid_t started = spawn_scheduler({"-d"}, o);
  RunResult good = finish(started);
  EXPECT_EQ(good.status, 0);
  EXPECT_EQ(first_line(good.err), start_notice);

  std::vector<LogEntry> entries = log();
  ASSERT_GE(entries.size(), 2u);
  expect_identity(entries, name);
  EXPECT_EQ(entries[0].pid, failing);
  EXPECT_EQ(entries[1].pid, started);
  EXPECT_EQ(entries[1].text, start_notice);
}

const IdentityCase identity_cases[] = {
    {"ThroughLink", "@link", "nightly"},
    {"RelativeLink", "bin/nightly", "nightly"},
    {"BareName", "weekly", "weekly"},
    {"NameOfAnotherDirectory", "/opt/cron.daily/runner", "runner"},
};

INSTANTIATE_TEST_SUITE_P(Names, Identity, ::testing::ValuesIn(identity_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

// Without -d (and without -T) the invoking process exits 0 and the work
// goes on in a detached process whose messages reach the system log only.
struct DetachCase {
  const char* label;
  std::vector<std::string> args;
  int start_notice_logged;
};

void PrintTo(const DetachCase& c, std::ostream* os) { *os << c.label; }

class Detached : public Sandbox, public ::testing::WithParamInterface<DetachCase> {};

TEST_P(Detached, LeavesNothingOnStandardError) {
  const DetachCase& c = GetParam();
  RunOptions o;
  o.fake_time = start_day;
  pid_t pid = spawn_scheduler(c.args, o);
  RunResult r = finish(pid);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "") << "the detached process must not write to the invoker's stderr";
  std::vector<LogEntry> entries = log();
  for (const LogEntry& e : entries)
    EXPECT_NE(e.pid, pid) << "the invoking process itself logs nothing: " << e.text;
  expect_identity(entries, "oberlag");
  int notices = 0;
  for (const LogEntry& e : entries)
    if (e.text == start_notice) {
      notices++;
      EXPECT_EQ(e.severity, LOG_NOTICE);
    }
  EXPECT_EQ(notices, c.start_notice_logged);
}

const DetachCase detach_cases[] = {
    {"NormalRun", {}, 1},
    {"QuietChangesNothing", {"-q"}, 1},
    {"SerialForcedNow", {"-s", "-f", "-n", "job"}, 1},
    {"UpdateOnlyStillDetaches", {"-u"}, 0},
};

INSTANTIATE_TEST_SUITE_P(Background, Detached, ::testing::ValuesIn(detach_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

// Under systemd a service's standard error is the journal, which
// JOURNAL_STREAM names by device and inode, and /dev/log leads to the
// journal as well: there each message would be in the journal twice, so
// standard error gets none.  Wherever either is not so, standard error
// mirrors the system log as ever.  The journal's socket is the harness's
// /dev/log, by a link at its place in a private /run.
struct JournalCase {
  const char* label;
  const char* stream;  // JOURNAL_STREAM: "@stderr" for standard error's, "" unset
  bool journal_socket;
  bool stderr_kept;
};

void PrintTo(const JournalCase& c, std::ostream* os) { *os << c.label; }

class JournalStream : public Sandbox, public ::testing::WithParamInterface<JournalCase> {};

TEST_P(JournalStream, StandardErrorOnlyWhereItIsNotTheJournalToo) {
  const JournalCase& c = GetParam();
  if (c.journal_socket) {
    // The harness made this process's mount namespace its own.
    ASSERT_EQ(mount("tmpfs", "/run", "tmpfs", MS_NOSUID, "mode=0755"), 0) << strerror(errno);
    ASSERT_EQ(mkdir("/run/systemd", 0755), 0);
    ASSERT_EQ(mkdir("/run/systemd/journal", 0755), 0);
    ASSERT_EQ(symlink("/dev/log", "/run/systemd/journal/dev-log"), 0);
  }
  std::string stream = c.stream;
  if (stream == "@stderr") stream = "$(stat -L -c %d:%i /proc/self/fd/2)";
  std::string set = stream.empty() ? "unset JOURNAL_STREAM\n"
                                   : "JOURNAL_STREAM=" + stream + "\nexport JOURNAL_STREAM\n";
  write_file("start", "#!/bin/sh\n" + set + "exec " + oberlag_test::oberlag_binary() + " \"$@\"\n",
             0755);
  // A notice and an error.
  write_table("1 0 killed kill -KILL $$\n");
  RunOptions o;
  o.fake_time = start_day;
  o.argv0 = path("start");
  pid_t pid = spawn_scheduler({"-d"}, o);
  RunResult r = finish(pid);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<LogEntry> entries = log();
  expect_identity(entries, "oberlag");
  ASSERT_NE(oberlag_test::position_of(log_texts(), "Job `killed' terminated due to signal 9"), -1);
  EXPECT_EQ(r.err, c.stderr_kept ? stderr_from_log(entries, pid, 0) : "");
}

const JournalCase journal_cases[] = {
    {"StandardErrorIsTheJournalAndSoIsTheLog", "@stderr", true, false},
    {"NoJournalStream", "", true, true},
    {"JournalStreamOfAnotherFile", "1:2", true, true},
    {"JournalStreamGarbled", "x", true, true},
    {"TheLogIsNoJournal", "@stderr", false, true},
};

INSTANTIATE_TEST_SUITE_P(Journal, JournalStream, ::testing::ValuesIn(journal_cases),
                         [](const auto& tested) { return std::string(tested.param.label); });

}  // namespace
