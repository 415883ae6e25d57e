// The run records that -r keeps, through the real binary: what each of
// the three moments of a run writes, how the last run ended and since
// when the job last succeeded, records that cannot be written (the run
// goes on as without them, with one error), and nothing written anywhere
// without -r.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "record_file.h"
#include "test_util.h"

using oberlag_test::LogEntry;
using oberlag_test::RunOptions;
using oberlag_test::RunResult;
using oberlag_test::Sandbox;
using namespace oberlag_test;

namespace {

// 2024-01-22 10:00:00 UTC, the faked start of every run here.
constexpr long long start_epoch = 1705917600;

class Records : public Sandbox {
 protected:
  void SetUp() override {
    Sandbox::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_EQ(mkdir(path("records").c_str(), 0755), 0);
  }

  std::vector<std::string> args(const std::vector<std::string>& more = {}) {
    std::vector<std::string> a = {"-d", "-S", spool(), "-t", table(), "-r", path("records")};
    a.insert(a.end(), more.begin(), more.end());
    return a;
  }

  // The record of a job as its keys and values.
  RecordFile record(const std::string& job) {
    std::string bytes = read_file("records/" + job);
    EXPECT_TRUE(bytes.size() == 2048u || bytes.size() == 4096u) << bytes.size();
    RecordFile r = newest_record_slot(bytes);
    EXPECT_TRUE(r.whole) << bytes;
    return r;
  }

  pid_t scheduler_pid() {
    for (const LogEntry& e : log())
      if (e.text.rfind("Oberlag 2.3 started on ", 0) == 0) return e.pid;
    return 0;
  }
};

long long number(const std::string& text) { return text.empty() ? -1 : std::stoll(text); }

// While one job waits for its delay and another runs: "selected" with the
// scheduler and the planned start, "started" with the job's process.
// Stopped with SIGUSR1, the waiting job never starts and its record says
// "stopped", with what it said before the run; the running one ends and
// says so.
TEST_F(Records, TheMomentsOfARun) {
  std::string release = path("release");
  write_table("1 1 waits true\n1 0 runs " + wait_for_file(release) + "\n");
  pid_t invoker = spawn(args(), at());
  ASSERT_TRUE(wait_for_log("Job `runs' started"));
  pid_t scheduler = scheduler_pid();
  ASSERT_GT(scheduler, 0);

  auto waits = record("waits");
  EXPECT_EQ(waits["state"], "selected");
  EXPECT_EQ(number(waits["scheduler_pid"]), scheduler);
  long long planned = number(waits["planned_start"]);
  EXPECT_GE(planned, start_epoch + 60) << "start of the run plus the delay";
  EXPECT_LE(planned, start_epoch + 61);
  EXPECT_EQ(waits["pid"], "");
  EXPECT_EQ(waits["last_result"], "") << "no run has ended";

  auto runs = record("runs");
  EXPECT_EQ(runs["state"], "started");
  EXPECT_EQ(number(runs["scheduler_pid"]), scheduler);
  pid_t job = static_cast<pid_t>(number(runs["pid"]));
  ASSERT_GT(job, 0);
  EXPECT_EQ(kill(job, 0), 0) << "the job's own process";
  EXPECT_GE(number(runs["start"]), start_epoch);
  EXPECT_LE(number(runs["start"]), start_epoch + 30);

  ASSERT_EQ(kill(scheduler, SIGUSR1), 0);
  ASSERT_TRUE(wait_for_log("Received SIGUSR1"));
  write_file("release", "");
  EXPECT_EQ(finish(invoker).status, 0);
  EXPECT_EQ(log_texts().back(), "Exited");
  waits = record("waits");
  EXPECT_EQ(waits["state"], "stopped");
  EXPECT_EQ(waits["last_result"], "") << "no run has ended";
  EXPECT_EQ(waits["pid"], "");
  runs = record("runs");
  EXPECT_EQ(runs["state"], "ended");
  EXPECT_EQ(runs["last_result"], "ok");
  EXPECT_EQ(number(runs["last_start"]), number(runs["start"]));

  struct stat st;
  ASSERT_EQ(stat(path("records/runs").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u) << "readable by a monitoring agent";
  EXPECT_EQ(st.st_uid, getuid());
}

struct EndCase {
  const char* label;
  const char* command;
  int mailer_status;
  int run_status;  // 1 when the output could not be mailed
  const char* result;
  const char* exit_status;
  const char* signal;
  const char* output_bytes;
  const char* mail;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.label; }

class RecordedEnd : public Records, public ::testing::WithParamInterface<EndCase> {};

// How the run ended, what it wrote and what became of its mail; the last
// success is the end of this run only when it exited 0, else the one the
// record had before.
TEST_P(RecordedEnd, SaysHowTheLastRunEnded) {
  const EndCase& c = GetParam();
  set_mailer(c.mailer_status);
  write_table("1 0 j true\n");
  ASSERT_EQ(run(args(), at()).status, 0);
  long long first_success = number(record("j")["last_success"]);
  EXPECT_GE(first_success, start_epoch);

  write_table(std::string("1 0 j ") + c.command + "\n");
  RunOptions later = at();
  later.fake_time = "2024-01-23 10:00:00";
  RunResult r = run(args(), later);
  EXPECT_EQ(r.status, c.run_status) << r.err;
  auto rec = record("j");
  EXPECT_EQ(rec["state"], "ended");
  EXPECT_EQ(rec["last_result"], c.result);
  EXPECT_EQ(rec["last_exit_status"], c.exit_status);
  EXPECT_EQ(rec["last_signal"], c.signal);
  EXPECT_EQ(rec["last_output_bytes"], c.output_bytes);
  EXPECT_EQ(rec["last_mail"], c.mail);
  long long start = number(rec["last_start"]), end = number(rec["last_end"]);
  EXPECT_GE(start, start_epoch + 86400);
  EXPECT_GE(end, start);
  EXPECT_EQ(number(rec["last_duration"]), end - start);
  if (std::string(c.result) == "ok")
    EXPECT_EQ(number(rec["last_success"]), end);
  else
    EXPECT_EQ(number(rec["last_success"]), first_success);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordedEnd,
    ::testing::Values(EndCase{"Ok", "true", 0, 0, "ok", "0", "", "0", "none"},
                      EndCase{"Exit23WithOutput", "echo out; exit 23", 0, 0, "exit", "23", "", "4",
                              "sent"},
                      EndCase{"Killed", "kill -9 $$", 0, 0, "signal", "", "9", "0", "none"},
                      EndCase{"MailerFails", "echo out", 75, 1, "ok", "0", "", "4", "failed"}),
    [](const auto& tested) { return std::string(tested.param.label); });

// A job given up before it could start says so, and why; the run, which
// failed that job, exits 1.
TEST_F(Records, AJobGivenUpIsRecordedSkipped) {
  std::string ro = path("read-only-tmp");
  ASSERT_EQ(mkdir(ro.c_str(), 0777), 0);
  ASSERT_EQ(mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr), 0);
  ASSERT_EQ(mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  write_table("TMPDIR=" + ro + "\n1 0 j true\n");
  RunResult r = run(args(), at());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Job `j' skipped after an error"), std::string::npos) << r.err;
  auto rec = record("j");
  EXPECT_EQ(rec["state"], "ended");
  EXPECT_EQ(rec["last_result"], "skipped");
  EXPECT_EQ(rec["last_start"], "");
  EXPECT_EQ(rec["last_reason"], "Can't open temporary file: Read-only file system");
  EXPECT_EQ(rec["last_line"], "2");
  EXPECT_GE(number(rec["last_end"]), start_epoch);
}

// A records directory that cannot be used is said once, whatever the
// number of jobs, and changes nothing else of the run.
enum class Spoil { missing, link, file, read_only, full };

struct DirCase {
  const char* label;
  Spoil spoil;
  const char* reason;
};

void PrintTo(const DirCase& c, std::ostream* os) { *os << c.label; }

class UnusableRecords : public Records, public ::testing::WithParamInterface<DirCase> {
 protected:
  void spoil(Spoil how, const std::string& dir) {
    switch (how) {
      case Spoil::missing:
        break;
      case Spoil::link:
        ASSERT_EQ(symlink(path("records").c_str(), dir.c_str()), 0);
        break;
      case Spoil::file:
        write_file("bad-records", "x");
        break;
      case Spoil::read_only:
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr), 0);
        ASSERT_EQ(mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr),
                  0);
        break;
      case Spoil::full:
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // As the scheduler would refuse a directory that others may write.
        ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", 0, "nr_inodes=1,mode=0755"), 0);
        break;
    }
  }
};

TEST_P(UnusableRecords, LeaveTheRunUnchanged) {
  const DirCase& c = GetParam();
  write_table("1 0 a echo out-a\n1 0 b true\n1 0 c exit 3\n");
  RunResult plain = run({"-d", "-S", spool(), "-t", table()}, at());
  ASSERT_EQ(plain.status, 0);
  std::vector<std::string> without = log_texts();

  std::string dir = path("bad-records");
  spoil(c.spoil, dir);
  if (HasFatalFailure()) return;
  for (const char* job : {"a", "b", "c"}) write_file(std::string("spool/") + job, old_stamp);
  RunResult r = run({"-d", "-S", spool(), "-t", table(), "-r", dir}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> all = log_texts();
  std::vector<std::string> with(all.begin() + static_cast<long>(without.size()), all.end());
  std::string error = "Can't keep run records in " + dir + ": " + c.reason;
  ASSERT_EQ(count_of(with, error), 1) << r.err;
  with.erase(std::find(with.begin(), with.end(), error));
  // Jobs that run at once may end in either order.
  std::sort(with.begin(), with.end());
  std::sort(without.begin(), without.end());
  EXPECT_EQ(with, without);
  for (const char* job : {"a", "b", "c"})
    EXPECT_EQ(read_file(std::string("spool/") + job), start_stamp) << job;
  EXPECT_EQ(mails().size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableRecords,
    ::testing::Values(DirCase{"Missing", Spoil::missing, "No such file or directory"},
                      // O_NOFOLLOW with O_DIRECTORY: a link is no directory.
                      DirCase{"ALink", Spoil::link, "Not a directory"},
                      DirCase{"NotADirectory", Spoil::file, "Not a directory"},
                      DirCase{"ReadOnly", Spoil::read_only, "Read-only file system"},
                      DirCase{"Full", Spoil::full, "No space left on device"}),
    [](const auto& tested) { return std::string(tested.param.label); });

// Whatever lies under a job's name in the records directory is replaced,
// never written through: a link planted there leaves its target alone.
TEST_F(Records, APlantedLinkIsReplacedNotFollowed) {
  write_file("precious", "keep me\n");
  ASSERT_EQ(symlink(path("precious").c_str(), path("records/j").c_str()), 0);
  write_table("1 0 j true\n");
  ASSERT_EQ(run(args(), at()).status, 0);
  EXPECT_EQ(read_file("precious"), "keep me\n");
  struct stat st;
  ASSERT_EQ(lstat(path("records/j").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(record("j")["last_result"], "ok");
  // Nothing is left behind but the records.
  std::vector<std::string> names;
  DIR* d = opendir(path("records").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* de = readdir(d))
    if (de->d_name[0] != '.' || (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0))
      names.push_back(de->d_name);
  closedir(d);
  EXPECT_EQ(names, std::vector<std::string>{"j"});
}

// Every file under a directory, with its size, skipping one subtree.
void list_tree(const std::string& dir, const std::string& rel, const std::string& skip,
               std::vector<std::string>* out) {
  DIR* d = opendir((dir + "/" + rel).c_str());
  if (d == nullptr) return;
  while (dirent* de = readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    std::string r = rel.empty() ? name : rel + "/" + name;
    if (r == skip) continue;
    struct stat st;
    if (lstat((dir + "/" + r).c_str(), &st) != 0) continue;
    out->push_back(r + " " + std::to_string(st.st_size));
    if (S_ISDIR(st.st_mode)) list_tree(dir, r, skip, out);
  }
  closedir(d);
  std::sort(out->begin(), out->end());
}

// Without -r nothing is written outside the spool directory (and the
// unnamed output files): the records directory stays empty, and so does
// every other place of the scratch tree.
TEST_F(Records, NothingWithoutTheOption) {
  write_table("1 0 a echo out\n1 0 b true\n");
  std::vector<std::string> before;
  list_tree(dir(), "", ".harness", &before);
  RunResult r = run({"-d", "-S", spool(), "-t", table()}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> after;
  list_tree(dir(), "", ".harness", &after);
  std::vector<std::string> added;
  for (const std::string& f : after)
    if (std::find(before.begin(), before.end(), f) == before.end()) added.push_back(f);
  EXPECT_EQ(added, (std::vector<std::string>{"spool/a 9", "spool/b 9"}));
}

}  // namespace
