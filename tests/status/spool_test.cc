// What oberlag-status does to the spool (nothing), the locks it reports,
// and its command line.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "status_util.h"

namespace status_test {
namespace {

class SpoolTest : public oberlag_test::Sandbox {};

// Everything about a spool that a reader could change.
struct Entry {
  std::string name, content;
  mode_t mode;
  off_t size;
  timespec atime, mtime, ctime;
  ino_t ino;
};

bool same_time(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

std::vector<Entry> snapshot(const std::string& dir) {
  std::vector<Entry> all;
  std::vector<std::string> names = {"."};
  DIR* d = opendir(dir.c_str());
  EXPECT_NE(d, nullptr);
  if (d == nullptr) return all;
  while (dirent* de = readdir(d))
    if (std::string(de->d_name) != "." && std::string(de->d_name) != "..")
      names.push_back(de->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) {
    std::string p = dir + "/" + n;
    struct stat st;
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    Entry e{n, "", st.st_mode, st.st_size, st.st_atim, st.st_mtim, st.st_ctim, st.st_ino};
    if (S_ISREG(st.st_mode)) {
      int fd = open(p.c_str(), O_RDONLY | O_NOATIME);
      char buf[4096];
      ssize_t k;
      while (fd >= 0 && (k = read(fd, buf, sizeof buf)) > 0) e.content.append(buf, k);
      if (fd >= 0) close(fd);
    } else if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      ssize_t k = readlink(p.c_str(), buf, sizeof buf);
      if (k > 0) e.content.assign(buf, k);
    }
    all.push_back(e);
  }
  return all;
}

void expect_unchanged(const std::vector<Entry>& before, const std::vector<Entry>& after) {
  ASSERT_EQ(before.size(), after.size());
  for (size_t i = 0; i < before.size(); i++) {
    const Entry& a = before[i];
    const Entry& b = after[i];
    SCOPED_TRACE(a.name);
    EXPECT_EQ(a.name, b.name);
    EXPECT_EQ(a.content, b.content);
    EXPECT_EQ(a.mode, b.mode);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.ino, b.ino);
    EXPECT_TRUE(same_time(a.mtime, b.mtime)) << "mtime";
    EXPECT_TRUE(same_time(a.ctime, b.ctime)) << "ctime";
    // Reading a link for the snapshot sets its access time itself.
    if (!S_ISLNK(a.mode)) {
      EXPECT_TRUE(same_time(a.atime, b.atime)) << "atime";
    }
  }
}

TEST_F(SpoolTest, NothingInTheSpoolChanges) {
  write_table(
      "1 0 dated cmd\n"
      "7 0 empty cmd\n"
      "@monthly 0 garbled cmd\n"
      "1 0 missing cmd\n"
      "@yearly 0 missing-too cmd\n"
      "1 0 locked cmd\n"
      "1 0 fifo cmd\n"
      "1 0 link cmd\n"
      "1 0 dir cmd\n"
      "1 0 odd-mode cmd\n"
      "1 0 . cmd\n"
      "bad line\n");
  write_file("spool/dated", "20240101\n", 0600);
  write_file("spool/empty", "", 0600);
  write_file("spool/garbled", "xyzxyzxyz and on", 0644);
  write_file("spool/locked", "20240120\n", 0600);
  write_file("spool/odd-mode", "20240120\n", 0000);
  write_file("spool/not-a-job", "20240120\n", 0600);
  ASSERT_EQ(mkfifo(path("spool/fifo").c_str(), 0600), 0);
  ASSERT_EQ(symlink("dated", path("spool/link").c_str()), 0);
  ASSERT_EQ(mkdir(path("spool/dir").c_str(), 0700), 0);
  ASSERT_EQ(chmod(path("spool/odd-mode").c_str(), 04000), 0);
  // Times in the past, so that any touch would show even at a coarse
  // clock.
  for (const char* f : {"dated", "empty", "garbled", "locked", "odd-mode", "not-a-job"}) {
    timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path(std::string("spool/") + f).c_str(), old, 0), 0);
  }
  int lock_fd = hold_lock(path("spool/locked"));
  auto before = snapshot(spool());

  const std::vector<std::vector<std::string>> runs = {
      {}, {"--json"}, {"--prometheus"}, {"--on", "2030-06-30"}, {"--json", "m*", "d*"}};
  for (const auto& args : runs) {
    oberlag_test::RunResult r = run_status(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  oberlag_test::RunOptions later;
  later.fake_time = "2024-02-01 08:00:00";
  EXPECT_EQ(run_status({}, later).status, 0);
  close(lock_fd);

  expect_unchanged(before, snapshot(spool()));
  // No stamp made for the jobs that have none.
  EXPECT_NE(access(path("spool/missing").c_str(), F_OK), 0);
  EXPECT_NE(access(path("spool/missing-too").c_str(), F_OK), 0);
  // And not a word to the system log.
  EXPECT_EQ(log().size(), 0u);

  // What it made of the odd files.
  Json doc = status_json({"--on", "2024-01-22"});
  EXPECT_EQ(job_at_line(doc, 2)["stamp"].s, "empty");
  EXPECT_EQ(job_at_line(doc, 3)["stamp"].s, "garbled");
  EXPECT_EQ(job_at_line(doc, 4)["stamp"].s, "absent");
  // The scheduler refuses what is no plain file: blocked, not unreadable.
  EXPECT_EQ(job_at_line(doc, 7)["stamp"].s, "blocked");
  EXPECT_EQ(job_at_line(doc, 8)["stamp"].s, "blocked");
  EXPECT_EQ(job_at_line(doc, 9)["stamp"].s, "blocked");
  EXPECT_EQ(job_at_line(doc, 10)["stamp"].s, "date");
  std::string warnings;
  for (const Json& w : doc["warnings"].items) warnings += w["text"].s + "\n";
  EXPECT_NE(warnings.find("`fifo': not a regular file"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("`link': not a regular file"), std::string::npos) << warnings;
}

TEST_F(SpoolTest, ALockShowsRunningWithItsHoldersPid) {
  write_table("1 0 held cmd\n1 0 free cmd\n@monthly 0 held2 cmd\n");
  write_file("spool/held", "20240120\n", 0600);
  write_file("spool/free", "20240120\n", 0600);
  write_file("spool/held2", "", 0600);
  int fd = hold_lock(path("spool/held"));
  int fd2 = hold_lock(path("spool/held2"));

  Json doc = status_json({"--on", "2024-01-22"});
  EXPECT_TRUE(job_at_line(doc, 1)["running"].b);
  EXPECT_EQ(job_at_line(doc, 1)["pid"].n, getpid());
  EXPECT_FALSE(job_at_line(doc, 2)["running"].b);
  EXPECT_EQ(job_at_line(doc, 2)["pid"].kind, Json::null);
  EXPECT_TRUE(job_at_line(doc, 3)["running"].b);

  oberlag_test::RunResult text = run_status({"--on", "2024-01-22"});
  // No record explains the lock: its holder is all there is to say.
  EXPECT_NE(text.out.find("  locked by pid " + std::to_string(getpid()) + "\n"), std::string::npos)
      << text.out;
  auto prom = run_status({"--prometheus"}).out;
  EXPECT_NE(prom.find("oberlag_job_running{oberlag_job=\"held\"} 1\n"), std::string::npos) << prom;
  EXPECT_NE(prom.find("oberlag_job_running{oberlag_job=\"free\"} 0\n"), std::string::npos) << prom;

  close(fd);
  close(fd2);
  EXPECT_FALSE(status_json({})["jobs"].items[0]["running"].b);
}

// Seen from another PID namespace (a container, say) the lock's holder
// has no pid there, F_GETLK gives 0; the lock is still held, and the
// report says so.  The same goes for a holder on another host of a
// network file system.
TEST_F(SpoolTest, ALockHeldFromOutsideThePidNamespaceStillShows) {
  write_table("1 0 held cmd\n1 0 free cmd\n");
  write_file("spool/held", "20240120\n", 0600);
  write_file("spool/free", "20240120\n", 0600);
  int fd = hold_lock(path("spool/held"));
  oberlag_test::RunOptions o;
  o.argv0 = in_new_pid_namespace();
  oberlag_test::RunResult r = run_status({"--json"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  Json doc;
  std::string error;
  ASSERT_TRUE(parse_json(r.out, &doc, &error)) << error << r.out;
  EXPECT_TRUE(job_at_line(doc, 1)["running"].b);
  EXPECT_EQ(job_at_line(doc, 1)["pid"].kind, Json::null);
  EXPECT_FALSE(job_at_line(doc, 2)["running"].b);
  r = run_status({"--prometheus"}, o);
  EXPECT_NE(r.out.find("oberlag_job_running{oberlag_job=\"held\"} 1\n"), std::string::npos)
      << r.out;
  close(fd);
}

// A table of 75,000 jobs is reported whole: the check for repeated
// identifiers and the one sample per identifier in the Prometheus output
// take one pass, not one per pair of jobs.
TEST_F(SpoolTest, SeventyFiveThousandJobs) {
  constexpr int jobs = 75000;
  std::string t;
  for (int i = 0; i < jobs; i++) t += "1 0 job" + std::to_string(i % (jobs - 2)) + " true\n";
  write_table(t);
  // One pass takes about a second; pairs of jobs took minutes.
  oberlag_test::RunOptions o;
  o.timeout_s = 30;
  oberlag_test::RunResult r = run_status({"--prometheus"}, o);
  ASSERT_EQ(r.status, 0) << r.err;
  size_t samples = 0;
  for (size_t at = 0; (at = r.out.find("\noberlag_job_due{", at)) != std::string::npos; at++)
    samples++;
  EXPECT_EQ(samples, static_cast<size_t>(jobs - 2));
  EXPECT_NE(r.out.find("\noberlag_table_warnings 2\n"), std::string::npos);
}

TEST_F(SpoolTest, TheSchedulersOwnLockWhileAJobRuns) {
  // The job waits until the test lets it end.
  write_table("1 0 slow while [ ! -e " + path("go") + " ]; do sleep 0.05; done\n");
  pid_t scheduler = spawn_scheduler({"-d"});
  ASSERT_GT(scheduler, 0);
  Json row;
  // Bounded by the job itself, which only ends once "go" exists.
  for (int i = 0; i < 400; i++) {
    // run() would wait for the scheduler that this test keeps running.
    Json doc = status_now_json({});
    if (doc["jobs"].items.size() == 1) row = doc["jobs"].items[0];
    // The run is recorded as started as soon as the job's process is
    // made; until its shell has been executed, /proc may not show what
    // that process holds.
    if (row["running"].b && row["lock_holder"]["others"].n >= 1) break;
    usleep(25000);
  }
  EXPECT_TRUE(row["running"].b);
  // The lock is that of open file descriptions, the scheduler's and the
  // job's, which name no process; their holders are found under /proc,
  // the scheduler first, and the job's shell among the others.
  EXPECT_EQ(row["pid"].n, scheduler);
  EXPECT_EQ(row["lock_holder"]["pid"].n, scheduler);
  EXPECT_EQ(row["lock_holder"]["command"].s, "oberlag");
  EXPECT_GE(row["lock_holder"]["others"].n, 1);
  EXPECT_FALSE(row["lock_holders_hidden"].b);
  write_file("go", "");
  EXPECT_EQ(finish(scheduler).status, 0);
  row = status_json({})["jobs"].items.at(0);
  EXPECT_FALSE(row["running"].b);
  EXPECT_FALSE(row["due"].b);
}

struct CliCase {
  std::vector<std::string> args;
  int status;
  const char* err;  // a part of standard error
};

TEST_F(SpoolTest, CommandLine) {
  write_table("1 0 j cmd\n");
  // Every error exits 2, apart from the 1 of a failing --check.
  const CliCase cases[] = {
      {{"--json", "--prometheus"}, 2, "--json and --prometheus exclude each other"},
      {{"--on", "2023-02-29"}, 2, "not a date of the form YYYY-MM-DD: 2023-02-29"},
      {{"--on", "2023-2-28"}, 2, "not a date of the form YYYY-MM-DD"},
      {{"--on", "2023-02-28x"}, 2, "not a date of the form YYYY-MM-DD"},
      {{"--on"}, 2, "option requires an argument: --on"},
      {{"-x"}, 2, "invalid option: -x"},
      {{"--colour"}, 2, "invalid option: --colour"},
  };
  for (const CliCase& c : cases) {
    oberlag_test::RunResult r = run_status(c.args);
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }

  oberlag_test::RunOptions at;
  at.argv0 = status_binary();
  oberlag_test::RunResult missing_table = run({"-t", path("none"), "-S", spool()}, at);
  EXPECT_EQ(missing_table.status, 2);
  EXPECT_EQ(missing_table.err,
            "oberlag-status: Error opening " + path("none") + ": No such file or directory\n");
  oberlag_test::RunResult missing_spool = run({"-t", table(), "-S", path("nospool")}, at);
  EXPECT_EQ(missing_spool.status, 2);
  EXPECT_EQ(missing_spool.err,
            "oberlag-status: Can't chdir to " + path("nospool") + ": No such file or directory\n");
  EXPECT_EQ(log().size(), 0u);

  // A relative table is found from where the program was started.
  at.cwd = dir();
  EXPECT_EQ(run({"-t", "oberlagtab", "-S", "spool", "--json"}, at).status, 0);

  oberlag_test::RunResult help = run({"-h"}, at);
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(
      help.out.rfind("Usage:  oberlag-status [-t oberlagtab] [-S spooldir] [-r recorddir]\n", 0),
      0u)
      << help.out;
  EXPECT_EQ(run({"-V"}, at).out, "oberlag-status (Oberlag 2.3)\n");
}

}  // namespace
}  // namespace status_test
