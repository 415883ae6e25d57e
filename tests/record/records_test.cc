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

class Records : public RecordsSandbox {
 protected:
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
  pid_t invoker = spawn_scheduler({"-d"}, at());
  ASSERT_TRUE(wait_for_log("Job `runs' started"));
  pid_t scheduler = scheduler_pid();
  ASSERT_GT(scheduler, 0);

  // Written before the run waits for the delay: just after the launch
  // pass that started runs.
  for (int i = 0; i < 500 && newest_record_slot(read_file("records/waits"))["state"] != "selected";
       i++)
    usleep(10000);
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

// A job that starts in the launch pass that selected it has its record
// written twice, when it has started and when it has ended; one that
// waits first (-s queues the jobs after the first) is written when the
// run begins to wait, too.  Each write is a slot of its own.
TEST_F(Records, WrittenTwiceForAJobThatStartsAtOnce) {
  write_table("1 0 a true\n1 0 b true\n1 0 c true\n");
  ASSERT_EQ(run_scheduler({"-d"}, at()).status, 0);
  for (const char* job : {"a", "b", "c"}) EXPECT_EQ(record(job).seq, 2u) << job;
  for (const char* job : {"a", "b", "c"}) write_file(std::string("spool/") + job, old_stamp);
  ASSERT_EQ(run_scheduler({"-d", "-s"}, at()).status, 0);
  EXPECT_EQ(record("a").seq, 4u) << "started at once";
  EXPECT_EQ(record("b").seq, 5u) << "selected, then started after a";
  EXPECT_EQ(record("c").seq, 5u);
  EXPECT_EQ(record("c")["state"], "ended");
  EXPECT_EQ(record("c").runs.size(), 2u);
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
  ASSERT_EQ(run_scheduler({"-d"}, at()).status, 0);
  long long first_success = number(record("j")["last_success"]);
  EXPECT_GE(first_success, start_epoch);

  write_table(std::string("1 0 j ") + c.command + "\n");
  RunOptions later = at();
  later.fake_time = "2024-01-23 10:00:00";
  RunResult r = run_scheduler({"-d"}, later);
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
  RunResult r = run_scheduler({"-d"}, at());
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
                      // Never through a link, and said so.
                      DirCase{"ALink", Spoil::link, "a symbolic link"},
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
  ASSERT_EQ(run_scheduler({"-d"}, at()).status, 0);
  EXPECT_EQ(read_file("precious"), "keep me\n");
  struct stat st;
  ASSERT_EQ(lstat(path("records/j").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(record("j")["last_result"], "ok");
  // Nothing is left behind but the records and the directory of the
  // kept output.
  std::vector<std::string> names;
  DIR* d = opendir(path("records").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* de = readdir(d))
    if (de->d_name[0] != '.' || (strcmp(de->d_name, ".") != 0 && strcmp(de->d_name, "..") != 0))
      names.push_back(de->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"j", "kept output"}));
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

namespace {

// ---- lines that share an identifier --------------------------------------

// Two lines of one identifier share its stamp: the run is one run of the
// identifier.  Stopped before its second line started, the first line's
// end does not stamp the file, so that both run the next time.
TEST_F(Records, ALineOfASharedIdentifierThatNeverStartedRunsNextTime) {
  std::string ran = path("ran");
  write_table("7 0 x sleep 1\n7 1 x touch " + ran + "\n");
  pid_t invoker = spawn_scheduler({"-d"}, at());
  ASSERT_TRUE(wait_for_log("Job `x' started"));
  ASSERT_EQ(kill(scheduler_pid(), SIGUSR1), 0);
  RunResult stopped = finish(invoker);
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  std::vector<std::string> texts = log_texts();
  EXPECT_EQ(texts.back(), "Exited");
  EXPECT_EQ(
      count_of(texts, "Job `x' keeps its old timestamp: a line of its identifier did not run"), 1)
      << stopped.err;
  EXPECT_EQ(read_file("spool/x"), "") << "made at the due test, never stamped";
  EXPECT_EQ(record("x")["last_result"], "ok") << "the line that ran ran well";

  RunResult next = run_scheduler({"-d", "-n"}, at());
  EXPECT_EQ(next.status, 0) << next.err;
  EXPECT_EQ(access(ran.c_str(), F_OK), 0) << "the second line runs the next time";
  EXPECT_EQ(count_of(log_texts(), "Normal exit (2 jobs run)"), 1);
  EXPECT_EQ(read_file("spool/x"), start_stamp);
}

// Any failure of a line is its identifier's failure, named by its line;
// the record holds one run, the identifier's, and the stamp is written
// once every line has ended.
TEST_F(Records, TheFailureOfOneLineIsTheIdentifiersFailure) {
  write_table("1 0 backup sleep 0.2; exit 23\n1 0 backup sleep 0.6\n");
  RunResult r = run_scheduler({"-d"}, at());
  EXPECT_EQ(r.status, 0) << "a job's own exit status is its result, not the run's";
  RecordFile rec = record("backup");
  EXPECT_EQ(rec["state"], "ended");
  EXPECT_EQ(rec["last_result"], "exit");
  EXPECT_EQ(rec["last_exit_status"], "23");
  EXPECT_EQ(rec["last_line"], "1");
  EXPECT_EQ(rec["last_success"], "");
  EXPECT_GE(number(rec["last_duration"]), 0);
  ASSERT_EQ(rec.runs.size(), 1u);
  EXPECT_EQ(read_file("spool/backup"), start_stamp);
}

// ---- instances that share the directory ------------------------------------

// Two schedulers, each in a PID namespace of its own (pid 1 in both), with
// their own tables of failing jobs, write into one records directory at
// once, round after round: every record is its own job's, whole.
TEST_F(Records, InstancesWithTheSamePidKeepTheirRecordsApart) {
  write_file("in-new-pid-namespace",
             "#!/bin/sh\nexec unshare --pid --fork " + oberlag_binary() + " \"$@\"\n", 0755);
  RunOptions o = at();
  o.argv0 = path("in-new-pid-namespace");
  std::string tables[2], spools[2];
  for (int t = 0; t < 2; t++) {
    std::string table_text;
    for (int i = 0; i < 40; i++)
      table_text += "1 0 t" + std::to_string(t) + "j" + std::to_string(i) + " exit " +
                    std::to_string(10 + t) + "\n";
    tables[t] = path("table" + std::to_string(t));
    spools[t] = path("spool" + std::to_string(t));
    write_file("table" + std::to_string(t), table_text);
    ASSERT_EQ(mkdir(spools[t].c_str(), 0755), 0);
  }
  for (int round = 0; round < 5; round++) {
    SCOPED_TRACE("round " + std::to_string(round));
    pid_t running[2];
    for (int t = 0; t < 2; t++) {
      ASSERT_EQ(system(("rm -f " + spools[t] + "/*").c_str()), 0);
      running[t] = spawn({"-d", "-S", spools[t], "-t", tables[t], "-r", path("records")}, o);
    }
    for (pid_t p : running) EXPECT_EQ(finish(p).status, 0);
    for (int t = 0; t < 2; t++)
      for (int i = 0; i < 40; i++) {
        std::string job = "t" + std::to_string(t) + "j" + std::to_string(i);
        RecordFile rec = record(job);
        ASSERT_EQ(rec["state"], "ended") << job;
        ASSERT_EQ(rec["last_exit_status"], std::to_string(10 + t)) << job;
        ASSERT_EQ(rec.runs.size(), static_cast<size_t>(round + 1)) << job;
      }
  }
  // Nothing but the records and the directory of the kept output is left
  // in the directory, and nothing but the lock in that.
  int entries = 0;
  DIR* d = opendir(path("records").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* de = readdir(d)) entries += de->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 81);
  std::vector<std::string> kept;
  d = opendir(path("records/kept output").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* de = readdir(d))
    if (de->d_name[0] != '.') kept.push_back(de->d_name);
  closedir(d);
  EXPECT_EQ(kept, std::vector<std::string>{"writers lock"});
}

// ---- records that somebody else planted ------------------------------------

// A directory that others may write to is refused, once, and no record is
// read or written there; in a directory of our own, a file owned by
// another user is replaced, and nothing it said is taken over.
TEST_F(Records, PlantedRecordsAreNeverTrusted) {
  const std::string planted =
      "version=1\nstate=ended\nlast_result=ok\nlast_exit_status=0\nlast_success=4102444800\n";
  std::string open_dir = path("open-records");
  ASSERT_EQ(mkdir(open_dir.c_str(), 0777), 0);
  ASSERT_EQ(chmod(open_dir.c_str(), 0777), 0);
  write_file("open-records/j", planted);
  ASSERT_EQ(chown(path("open-records/j").c_str(), 65534, 65534), 0);
  write_table("1 0 j exit 4\n");
  RunResult r = run({"-d", "-S", spool(), "-t", table(), "-r", open_dir}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(
      count_of(log_texts(), "Can't keep run records in " + open_dir + ": others may write to it"),
      1);
  EXPECT_EQ(read_file("open-records/j"), planted) << "neither read nor written";

  write_file("records/j", planted);
  ASSERT_EQ(chown(path("records/j").c_str(), 65534, 65534), 0);
  write_file("spool/j", old_stamp);
  r = run_scheduler({"-d"}, at());
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(path("records/j").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, geteuid()) << "the planted file was replaced";
  RecordFile rec = record("j");
  EXPECT_EQ(rec["last_result"], "exit");
  EXPECT_EQ(rec["last_success"], "") << "the planted success is not taken over";
  EXPECT_EQ(rec.runs.size(), 1u);
}

// A scheduler that is not root meets another user's file too, one that
// anyone may write: it is opened as it is to be found planted, and
// replaced.
TEST_F(Records, APlantedRecordIsReplacedByAnUnprivilegedSchedulerToo) {
  const uid_t nobody = 65534;
  for (const char* d : {"own-spool", "own-records"}) {
    ASSERT_EQ(mkdir(path(d).c_str(), 0755), 0);
    ASSERT_EQ(chown(path(d).c_str(), nobody, nobody), 0);
  }
  write_file("own-spool/j", old_stamp, 0600);
  ASSERT_EQ(chown(path("own-spool/j").c_str(), nobody, nobody), 0);
  write_file("own-records/j",
             "version=1\nstate=ended\nlast_result=ok\nlast_exit_status=0\n"
             "last_success=4102444800\n",
             0666);
  ASSERT_EQ(chmod(path("own-records/j").c_str(), 0666), 0);
  write_table("1 0 j exit 4\n");
  RunOptions o = at();
  o.argv0 = "/usr/bin/setpriv";
  RunResult r = run({"--reuid=65534", "--regid=65534", "--clear-groups", oberlag_binary(), "-d",
                     "-S", path("own-spool"), "-t", table(), "-r", path("own-records")},
                    o);
  EXPECT_EQ(r.status, 0) << r.err;
  struct stat st;
  ASSERT_EQ(stat(path("own-records/j").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, nobody) << "the planted file was replaced";
  RecordFile rec = whole_record(read_file("own-records/j"));
  EXPECT_EQ(rec["last_result"], "exit");
  EXPECT_EQ(rec["last_success"], "") << "the planted success is not taken over";
}

// ---- jobs given up before they could be selected ---------------------------

// A spool without a free inode cannot take a new job's stamp: that job is
// given up at its due test, and its record says so, and why, from the
// first run on.
TEST_F(Records, AJobWhoseStampCannotBeMadeIsRecordedSkipped) {
  write_file("spool/old", old_stamp);
  ASSERT_EQ(mount("tmpfs", spool().c_str(), "tmpfs", 0, "nr_inodes=2,mode=0755"), 0);
  write_file("spool/old", old_stamp);
  write_table("1 0 old true\n1 0 new true\n");
  RunResult r = run_scheduler({"-d"}, at());
  EXPECT_EQ(r.status, 1) << r.err;
  RecordFile rec = record("new");
  EXPECT_EQ(rec["state"], "ended");
  EXPECT_EQ(rec["last_result"], "skipped");
  EXPECT_EQ(rec["last_reason"], "Can't open timestamp file for job new: No space left on device");
  EXPECT_EQ(rec["last_line"], "2");
  EXPECT_EQ(number(rec["first_seen"]), start_epoch);
  EXPECT_EQ(rec["stamp"], "") << "what the stamp holds is not known";
  EXPECT_EQ(record("old")["last_result"], "ok");
  EXPECT_EQ(record("old")["stamp"], "2024-01-22");
  EXPECT_EQ(umount(spool().c_str()), 0);
}

// ---- orderly stops ---------------------------------------------------------------

// SIGUSR1 while jobs wait for their delays: the run exits 0, and every
// record says the job was stopped before its start, not interrupted.
TEST_F(Records, AStopBeforeTheStartsLeavesNoJobInterrupted) {
  std::string table_text;
  for (int i = 0; i < 5; i++) table_text += "1 1 w" + std::to_string(i) + " true\n";
  write_table(table_text);
  write_file("records/w0", std::string("version=1\nstate=ended\nlast_result=exit\n") +
                               "last_exit_status=3\nlast_success=1705000000\n");
  pid_t invoker = spawn_scheduler({"-d"}, at());
  ASSERT_TRUE(wait_for_log("Will run job `w4' in 1 min."));
  ASSERT_EQ(kill(scheduler_pid(), SIGUSR1), 0);
  RunResult r = finish(invoker);
  EXPECT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 5; i++) {
    RecordFile rec = record("w" + std::to_string(i));
    EXPECT_EQ(rec["state"], "stopped") << i;
    EXPECT_EQ(rec["pid"], "") << i;
  }
  // What the record said of the runs before is what it says still.
  RecordFile w0 = record("w0");
  EXPECT_EQ(w0["last_result"], "exit");
  EXPECT_EQ(w0["last_exit_status"], "3");
  EXPECT_EQ(w0["last_success"], "1705000000");
}

// SIGUSR1 at once after the start notice, while thousands of jobs are
// still being read and selected: the orderly stop, never the end of the
// scheduler by the signal.
TEST_F(Records, AStopDuringSelectionIsTheOrderlyStop) {
  std::string table_text;
  for (int i = 0; i < 3000; i++) table_text += "1 1 j" + std::to_string(i) + " true\n";
  write_table(table_text);
  pid_t invoker = spawn_scheduler({"-d"}, at());
  ASSERT_TRUE(wait_for_log("Oberlag 2.3 started on"));
  ASSERT_EQ(kill(scheduler_pid(), SIGUSR1), 0);
  RunResult r = finish(invoker, 120);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(log_texts().back(), "Exited");
  int stopped = 0;
  for (int i = 0; i < 3000; i++) {
    RecordFile rec = record("j" + std::to_string(i));
    ASSERT_NE(rec["state"], "selected") << i;
    ASSERT_NE(rec["state"], "started") << i;
    stopped += rec["state"] == "stopped";
  }
  EXPECT_EQ(stopped, 3000);
}

// ---- the run's exit status ---------------------------------------------------------

// 1 when the run gave a job up or could not stamp or mail one; a job's
// own exit status or signal is its result, and the run's status is 0.
struct StatusCase {
  const char* label;
  const char* table;
  int mailer_status;
  int status;
};

void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.label; }

class RunStatus : public Records, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(RunStatus, SaysWhetherTheRunFailedAJob) {
  const StatusCase& c = GetParam();
  set_mailer(c.mailer_status);
  write_table(c.table);
  RunResult r = run_scheduler({"-d"}, at());
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(log_texts().back().rfind("Normal exit (", 0), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunStatus,
    ::testing::Values(StatusCase{"Clean", "1 0 a true\n1 0 b echo out\n", 0, 0},
                      StatusCase{"JobFails", "1 0 a exit 23\n1 0 b kill -9 $$\n", 0, 0},
                      StatusCase{"GivenUp", "TMPDIR=/proc\n1 0 a true\n", 0, 1},
                      StatusCase{"NotMailed", "1 0 a echo out\n", 75, 1}),
    [](const auto& tested) { return std::string(tested.param.label); });

// ---- records of version 1 ----------------------------------------------------------

// A record that an earlier version wrote is taken over: its last run
// becomes the first of the history, its last success stays until a newer.
TEST_F(Records, AVersionOneRecordIsTakenOver) {
  write_file("records/j",
             "version=1\nstate=ended\nscheduler_pid=99\nlast_start=1705000000\n"
             "last_end=1705000030\nlast_result=exit\nlast_exit_status=4\n"
             "last_output_bytes=0\nlast_mail=none\nlast_success=1704000000\n");
  write_table("1 0 j exit 5\n");
  ASSERT_EQ(run_scheduler({"-d"}, at()).status, 0);
  RecordFile rec = record("j");
  EXPECT_EQ(rec["last_exit_status"], "5");
  EXPECT_EQ(rec["last_success"], "1704000000");
  ASSERT_EQ(rec.runs.size(), 2u);
  EXPECT_EQ(rec.runs[1], "1705000000 1705000030 exit 4 0 none -");
}

}  // namespace
