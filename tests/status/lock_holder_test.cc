// The holder of a stamp's lock, named where no record explains the lock,
// and the record of a job skipped because another process held its lock,
// with the --check warning once that has gone on for longer than the
// job's period; through the real scheduler and reader.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "record_file.h"
#include "status_util.h"
#include "test_util.h"

namespace status_test {
namespace {

class LockHolderTest : public oberlag_test::RecordsSandbox {
 protected:
  oberlag_test::RecordFile record(const std::string& job) {
    return oberlag_test::newest_record_slot(read_file("records/" + job));
  }
  // A lock of an open file description, as the scheduler and its jobs
  // take one, held by the test process: F_GETLK names no pid for it.
  int hold_description_lock(const std::string& file) {
    int fd = open(file.c_str(), O_RDWR | O_CLOEXEC);
    EXPECT_NE(fd, -1) << file;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    EXPECT_EQ(fcntl(fd, F_OFD_SETLK, &lock), 0);
    return fd;
  }
  // The test process's command, as /proc shows it.
  std::string own_command() {
    std::ifstream in("/proc/self/comm");
    std::string comm;
    std::getline(in, comm);
    return comm;
  }
};

// A job that outlives its scheduler, killed outright, holds the lock:
// root's report names its process and command, in the text and the JSON;
// a reader who may read the stamp but not look at root's processes, and
// has no record to go by, says that the holder is not visible to it.
TEST_F(LockHolderTest, TheProcessThatHoldsTheLockIsNamed) {
  std::string pid_file = path("job-pid");
  write_table("1 0 j echo $$ > " + pid_file + "; exec sleep 30\n");
  pid_t scheduler = spawn_scheduler({"-d"});
  ASSERT_GT(scheduler, 0);
  bool started = false;
  for (int i = 0; i < 1500 && !started; i++) {
    started = record("j")["state"] == "started" && read_file("job-pid").size() > 1;
    if (!started) usleep(20000);
  }
  ASSERT_TRUE(started);
  ASSERT_EQ(kill(scheduler, SIGKILL), 0);
  int st;
  ASSERT_EQ(waitpid(scheduler, &st, 0), scheduler);
  std::string job_pid = read_file("job-pid");
  job_pid = job_pid.substr(0, job_pid.find('\n'));

  const std::vector<std::string> args = {"-r", records(), "j"};
  oberlag_test::RunResult r = status_now(args);
  EXPECT_EQ(text_row(r.out, "j")["STATE"], "locked by pid " + job_pid + " (sleep)") << r.out;
  Json row = status_now_json(args)["jobs"].items.at(0);
  EXPECT_EQ(row["state"].s, "locked");
  EXPECT_EQ(row["pid"].n, std::stod(job_pid));
  EXPECT_EQ(row["lock_holder"]["pid"].n, std::stod(job_pid));
  EXPECT_EQ(row["lock_holder"]["command"].s, "sleep");
  EXPECT_EQ(row["lock_holder"]["others"].n, 0);
  EXPECT_FALSE(row["lock_holders_hidden"].b);

  // Readable, as a stamp of a user's own scheduler is to that user.
  // Without the record, which would be taken at its word, nothing tells
  // who holds the lock.
  ASSERT_EQ(chmod(path("spool/j").c_str(), 0644), 0);
  r = status_now({"j"}, true);
  EXPECT_EQ(text_row(r.out, "j")["STATE"], "locked (holder not visible)") << r.out << r.err;
  row = status_now_json({"j"}, true)["jobs"].items.at(0);
  EXPECT_EQ(row["state"].s, "locked");
  EXPECT_EQ(row["lock_holder"].kind, Json::null);
  EXPECT_TRUE(row["lock_holders_hidden"].b);

  EXPECT_EQ(kill(std::stoi(job_pid), SIGKILL), 0);
  finish(scheduler);
}

// Each run that finds the lock held records the skip: the state, the
// first skip of the series and the last, and no run in the history.
// Once that has gone on for longer than the period, --check warns and
// names the holder; a skip of today alone is no problem yet.
TEST_F(LockHolderTest, ASkipForALockIsRecordedAndWarnedAboutOnceItLasts) {
  write_table("1 0 j true\n");
  write_file("spool/j", "", 0600);
  int fd = hold_description_lock(path("spool/j"));
  const std::vector<std::string> check = {"--check", "-r", records(), "j"};

  // Today, on the real clock: recorded, but not yet a problem.
  ASSERT_EQ(run_scheduler({"-d"}).status, 0);
  EXPECT_EQ(oberlag_test::count_of(log_texts(), "Job `j' locked by another oberlag - skipping"), 1);
  oberlag_test::RecordFile rec = record("j");
  EXPECT_EQ(rec["state"], "locked");
  EXPECT_EQ(rec["locked_since"], rec["locked_at"]);
  oberlag_test::RunResult k = status_now(check);
  EXPECT_EQ(k.status, 0) << k.out;
  EXPECT_EQ(k.out, "OBERLAG OK - 1 job" + check_perfdata(1, 0, 0, 0) + "\n");

  // Two days of skips, long ago.
  ASSERT_EQ(unlink(path("records/j").c_str()), 0);
  ASSERT_EQ(run_scheduler({"-d"}, oberlag_test::at("2024-01-22 10:00:00")).status, 0);
  ASSERT_EQ(run_scheduler({"-d"}, oberlag_test::at("2024-01-23 10:30:00")).status, 0);
  rec = record("j");
  EXPECT_EQ(rec["state"], "locked");
  long long since = std::stoll(rec["locked_since"]), at = std::stoll(rec["locked_at"]);
  // 2024-01-22 10:00 and 2024-01-23 10:30 UTC, as the faked clocks ran.
  EXPECT_LE(std::llabs(since - 1705917600), 5) << since;
  EXPECT_LE(std::llabs(at - 1706005800), 5) << at;
  EXPECT_EQ(rec["last_result"], "") << "a skip for a lock is no run";
  EXPECT_TRUE(rec.runs.empty());

  k = status_now(check);
  EXPECT_EQ(k.status, 1) << k.out;
  EXPECT_EQ(k.out,
            "OBERLAG WARNING - 1 of 1 job: j skipped for a lock since 2024-01-22, held by pid " +
                std::to_string(getpid()) + " (" + own_command() + ")" + check_perfdata(1, 0, 0, 0) +
                "\n");
  Json row = status_now_json({"-r", records(), "j"})["jobs"].items.at(0);
  EXPECT_EQ(row["locked_since"].n, static_cast<double>(since));
  EXPECT_EQ(row["locked_at"].n, static_cast<double>(at));

  // The lock gone, the next run runs the job, and the warning is over
  // (the job is overdue now, by the real clock).
  close(fd);
  ASSERT_EQ(run_scheduler({"-d"}, oberlag_test::at("2024-01-24 10:00:00")).status, 0);
  EXPECT_EQ(record("j")["state"], "ended");
  k = status_now(check);
  EXPECT_EQ(k.out.find("lock"), std::string::npos) << k.out;
}

}  // namespace
}  // namespace status_test
