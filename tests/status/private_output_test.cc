// What a job printed stays its scheduler's user's: the kept output lies
// in a directory of the records that only that user may enter, a copy
// replaces the last one whole (a kill in the middle leaves the last one,
// a shorter output nothing of a longer one), nobody else can hold up a
// writer by locking the world-readable records, and a record of the
// earlier layout, with the output after its slots, is moved over at its
// next write.
#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "record_file.h"
#include "status_util.h"
#include "test_util.h"

namespace status_test {
namespace {

constexpr const char* secret = "db password is hunter2\n";

class PrivateOutput : public oberlag_test::RecordsSandbox {
 protected:
  oberlag_test::RunResult output_of(const std::string& job, bool as_nobody = false) {
    return status_now({"-r", records(), "--output", job}, as_nobody);
  }
  std::string kept_path(const std::string& job) {
    return oberlag_test::kept_output_path(records(), job);
  }
  // The entries of a directory of the sandbox, "." and ".." left out.
  std::vector<std::string> entries(const std::string& rel) {
    std::vector<std::string> names;
    DIR* d = opendir(path(rel).c_str());
    if (d == nullptr) return names;
    while (dirent* e = readdir(d))
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
  }
  // Every file below the records directory that holds `text`.
  std::vector<std::string> files_holding(const std::string& text) {
    std::vector<std::string> found;
    for (const std::string& dir : {std::string("records"), std::string("records/kept output")})
      for (const std::string& name : entries(dir)) {
        std::string rel = dir + "/" + name;
        struct stat st;
        if (lstat(path(rel).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            read_file(rel).find(text) != std::string::npos)
          found.push_back(rel);
      }
    return found;
  }
  // A wrapper that runs the scheduler under strace, which kills it with
  // SIGKILL as it enters the system call `call`.
  std::string killed_at(const std::string& call) {
    write_file("killed-at-" + call,
               "#!/bin/sh\nexec /usr/bin/strace -qq -o /dev/null -e trace=" + call + " -e inject=" +
                   call + ":signal=SIGKILL " + oberlag_test::oberlag_binary() + " \"$@\"\n",
               0755);
    return path("killed-at-" + call);
  }
};

mode_t mode_of(const std::string& file) {
  struct stat st;
  EXPECT_EQ(lstat(file.c_str(), &st), 0) << file;
  return st.st_mode & 07777;
}

// The record stays 0644, for the monitoring agent, and says that and how
// much was kept; the output itself is 0600 in a directory of mode 0700,
// and is nowhere else.  Another user's --output is told who may read it,
// with status 1; the rest of that user's report is as it was.
TEST_F(PrivateOutput, KeptWhereOnlyTheSchedulersUserReadsIt) {
  remove_mailer();
  write_table("1 0 secretjob echo db password is hunter2\n1 0 quiet true\n");
  ASSERT_EQ(run_scheduler({"-d"}, oberlag_test::at()).status, 0);

  EXPECT_EQ(mode_of(path("records/secretjob")), 0644u);
  EXPECT_EQ(read_file("records/secretjob").size(), 4096u);
  EXPECT_EQ(mode_of(path("records/kept output")), 0700u);
  EXPECT_EQ(mode_of(kept_path("secretjob")), 0600u);
  EXPECT_EQ(mode_of(path("records/kept output/writers lock")), 0600u);
  EXPECT_EQ(files_holding("hunter2"), std::vector<std::string>{"records/kept output/secretjob"});
  EXPECT_EQ(entries("records/kept output"),
            (std::vector<std::string>{"secretjob", "writers lock"}));

  oberlag_test::RunResult theirs = output_of("secretjob", true);
  EXPECT_EQ(theirs.status, 1);
  EXPECT_EQ(theirs.out, "");
  EXPECT_EQ(theirs.err,
            "oberlag-status: kept output of job `secretjob' is readable by root only\n");
  Json doc = status_now_json({"-r", records()}, true);
  EXPECT_EQ(job_at_line(doc, 1)["output_kept"].n, static_cast<double>(strlen(secret)));
  EXPECT_TRUE(job_at_line(doc, 1)["history"].items[0]["kept"].b);
  EXPECT_TRUE(doc["warnings"].items.empty());
  oberlag_test::RunResult history = status_now({"-r", records(), "--history", "secretjob"}, true);
  EXPECT_EQ(history.status, 0) << history.err;
  // What no run kept is said as before, to anyone.
  EXPECT_EQ(output_of("quiet", true).err,
            "oberlag-status: no output of the last run of job `quiet' is kept\n");

  oberlag_test::RunResult ours = output_of("secretjob");
  EXPECT_EQ(ours.status, 0) << ours.err;
  EXPECT_EQ(ours.out, secret);
}

// A scheduler killed while it puts a copy in place (the copy made, its
// slot not yet written) leaves the last copy whole and shown; a shorter
// output the next time leaves nothing of either longer one behind.
class KilledWhilePlacing : public PrivateOutput,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledWhilePlacing, TheLastCopyStaysAndNothingOfItOutlivesTheNext) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  remove_mailer();
  write_table("1 0 j seq 1 30000 | sed s/^/first/\n");
  ASSERT_EQ(run_scheduler({"-d"}, oberlag_test::at("2024-01-20 10:00:00")).status, 0);
  std::string first = output_of("j").out;
  ASSERT_GT(first.size(), 65536u);

  write_table("1 0 j seq 1 30000 | sed s/^/second/\n");
  oberlag_test::RunOptions o = oberlag_test::at("2024-01-21 10:00:00");
  o.argv0 = killed_at(GetParam());
  oberlag_test::RunResult killed = run_scheduler({"-d"}, o);
  EXPECT_NE(killed.status, 0);
  oberlag_test::RunResult after = output_of("j");
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(after.out == first) << "the last copy is whole and shown";
  // Of the killed copy, at most a private leftover under its placing
  // name, which the next copy replaces.
  for (const std::string& f : files_holding("second1\n")) {
    EXPECT_EQ(f, "records/kept output/j new");
    EXPECT_EQ(mode_of(path(f)), 0600u);
  }

  write_table("1 0 j echo third\n");
  ASSERT_EQ(run_scheduler({"-d"}, oberlag_test::at()).status, 0);
  EXPECT_EQ(output_of("j").out, "third\n");
  EXPECT_EQ(read_file("records/kept output/j"), "third\n");
  EXPECT_TRUE(files_holding("first1\n").empty());
  EXPECT_TRUE(files_holding("second1\n").empty());
  EXPECT_EQ(entries("records/kept output"), (std::vector<std::string>{"j", "writers lock"}));
  EXPECT_EQ(read_file("records/j").size(), 4096u);
}

INSTANTIATE_TEST_SUITE_P(Calls, KilledWhilePlacing, ::testing::Values("linkat", "renameat"),
                         [](const auto& tested) { return std::string(tested.param); });

// Another user holds a read lock on every record, as anybody may on a
// file that they can read: the scheduler's writes are not held up by it
// (no wait at all), and that user cannot open the writers' lock.
TEST_F(PrivateOutput, ALockingReaderHoldsUpNoWriter) {
  if (access("/usr/bin/strace", X_OK) != 0) GTEST_SKIP() << "strace is not installed";
  remove_mailer();
  constexpr int jobs = 10;
  std::string t;
  for (int i = 0; i < jobs; i++)
    t += "1 0 j" + std::to_string(i) + " echo " + std::to_string(i) + "\n";
  write_table(t);
  ASSERT_EQ(run_scheduler({"-d"}, oberlag_test::at("2024-01-21 10:00:00")).status, 0);

  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  int ready[2], release[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(release), 0);
  pid_t holder = fork();
  if (holder == 0) {
    close(ready[0]);
    close(release[1]);
    if (setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(10);
    for (int i = 0; i < jobs; i++) {
      int fd = open(path("records/j" + std::to_string(i)).c_str(), O_RDONLY);
      struct flock l {};
      l.l_type = F_RDLCK;
      l.l_whence = SEEK_SET;
      if (fd == -1 || fcntl(fd, F_SETLK, &l) == -1) _exit(11);
    }
    int lock = open(path("records/kept output/writers lock").c_str(), O_RDONLY);
    char c = lock == -1 && errno == EACCES ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(12);
    if (read(release[0], &c, 1) < 0) _exit(13);
    _exit(0);
  }
  close(ready[1]);
  close(release[0]);
  char answer = 0;
  ASSERT_EQ(read(ready[0], &answer, 1), 1) << "the holder could not lock the records";
  EXPECT_EQ(answer, 'y') << "another user opened the writers' lock";

  // LeakSanitizer cannot run under ptrace; in a build without it the
  // setting is read by nothing.
  write_file("traced",
             "#!/bin/sh\nexport ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"\n"
             "exec /usr/bin/strace -qq -o " +
                 path("sleeps") + " -e signal=none -e trace=nanosleep,clock_nanosleep " +
                 oberlag_test::oberlag_binary() + " \"$@\"\n",
             0755);
  oberlag_test::RunOptions o = oberlag_test::at();
  o.argv0 = path("traced");
  // The harness waits for every process of the test, the holder too: it
  // lets go once the run has ended.
  pid_t scheduler = spawn_scheduler({"-d"}, o);
  EXPECT_TRUE(wait_for_log("Normal exit (10 jobs run)"));
  ASSERT_EQ(write(release[1], "x", 1), 1);
  oberlag_test::RunResult r = finish(scheduler);
  close(ready[0]);
  close(release[1]);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file("sleeps"), "") << "a write waited for a lock";
  for (int i = 0; i < jobs; i++) {
    std::string job = "j" + std::to_string(i);
    oberlag_test::RecordFile rec = oberlag_test::whole_record(read_file("records/" + job));
    EXPECT_EQ(rec.runs.size(), 2u) << job;
    EXPECT_EQ(output_of(job).out, std::to_string(i) + "\n");
  }
}

// A record of the earlier layout, its output after the slots (readable
// by all), is read as before, and its next write moves the output into
// the private directory and cuts the record to its slots.  A copy there
// that its slot does not name whole is dropped instead.
TEST_F(PrivateOutput, AnEarlierRecordsOutputMovesAtItsNextWrite) {
  remove_mailer();
  write_table("1 0 j echo db password is hunter2\n");
  ASSERT_EQ(run_scheduler({"-d"}, oberlag_test::at()).status, 0);
  std::string slots = read_file("records/j");
  std::string kept = read_file("records/kept output/j");
  ASSERT_EQ(kept, secret);

  struct Case {
    const char* label;
    std::string tail;  // after the slots
    bool whole;        // the slot names it
  } cases[] = {{"whole", kept, true}, {"cut short", kept.substr(0, 5), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_EQ(unlink(kept_path("j").c_str()), 0);
    write_file("records/j", slots + c.tail, 0644);
    oberlag_test::RunResult before = output_of("j");
    EXPECT_EQ(before.status, c.whole ? 0 : 1);
    if (c.whole) {
      EXPECT_EQ(before.out, secret);
    }

    ASSERT_EQ(run_scheduler({"-d", "-u"}, oberlag_test::at()).status, 0);
    EXPECT_EQ(read_file("records/j").size(), 4096u) << "cut to its slots";
    EXPECT_EQ(files_holding("hunter2"), c.whole ? std::vector<std::string>{"records/kept output/j"}
                                                : std::vector<std::string>{});
    oberlag_test::RunResult after = output_of("j");
    EXPECT_EQ(after.status, c.whole ? 0 : 1) << after.err;
    if (c.whole) {
      EXPECT_EQ(after.out, secret);
    }
    oberlag_test::RecordFile rec = oberlag_test::whole_record(read_file("records/j"));
    EXPECT_EQ(rec["output_kept"], c.whole ? std::to_string(strlen(secret)) : "");
    if (c.whole) {
      EXPECT_EQ(mode_of(kept_path("j")), 0600u);
    }
    // The next case starts from a record that names the whole copy.
    write_file("records/j", slots, 0644);
  }
}

}  // namespace
}  // namespace status_test
