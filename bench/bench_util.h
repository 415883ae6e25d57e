// What the benchmark drivers need: ending on a broken set-up, writing a
// file, removing and remaking a scratch tree, timing one run of a
// program, running the commands of a comparison in turn, round after
// round, and telling a target met or missed.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

// A set-up that breaks ends the benchmark with status 2: it would measure
// something else (status 1 is left for a missed target).
[[noreturn]] inline void die(const std::string& what) {
  fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, what.c_str(), strerror(errno));
  exit(2);
}

inline void write_file(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode);
  if (fd == -1) die("write " + path);
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n == -1) die("write " + path);
    done += static_cast<size_t>(n);
  }
  if (close(fd) == -1) die("write " + path);
}

inline int remove_entry(const char* p, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(p) : unlink(p);
}

inline void remove_tree(const std::string& p) {
  // FTW_MOUNT: never into another file system, whatever is mounted there.
  if (access(p.c_str(), F_OK) == 0 &&
      nftw(p.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT) != 0)
    die("remove " + p);
}

inline void fresh_dir(const std::string& p) {
  remove_tree(p);
  if (mkdir(p.c_str(), 0755) != 0) die("mkdir " + p);
}

// The stamps of the jobs job0 to jobN-1 in dir, made when missing, all
// hold a date long past, so that every job is due: as on a machine that
// ran them before, the date is written in place, not as a new file, and
// is on the disk before the run, so that a run's sync of a stamp costs
// what it costs there.
inline void due_stamps(const std::string& dir, int n) {
  if (mkdir(dir.c_str(), 0755) == -1 && errno != EEXIST) die("mkdir " + dir);
  for (int i = 0; i < n; i++) {
    std::string path = dir + "/job" + std::to_string(i);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, 0600);
    if (fd == -1 || pwrite(fd, "20000101\n", 9, 0) != 9 || close(fd) == -1) die("write " + path);
  }
  int dir_fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dir_fd == -1 || syncfs(dir_fd) == -1 || close(dir_fd) == -1) die("sync " + dir);
}

inline double now_seconds() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == -1) die("clock_gettime");
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Sample {
  double seconds;
  long maxrss_kib;
  // "" for a run that exited 0; else how it ended, with the first line
  // of its standard error when that went to a file.
  std::string failure;
};

// The first line of a file, or "" when there is none.
inline std::string first_line(const std::string& path) {
  char line[512] = "";
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return "";
  if (fgets(line, sizeof line, f) == nullptr) line[0] = '\0';
  if (fclose(f) != 0) die("read " + path);
  line[strcspn(line, "\n")] = '\0';
  return line;
}

// Runs argv with standard input and output on /dev/null and standard
// error on err_path (left as it is when err_path is empty); returns its
// wall time, its peak resident size and how it ended.  The peak counts
// the memory the child shares with us until its exec: a caller that
// measures it keeps its own small.
inline Sample run_once(const std::vector<std::string>& argv, const std::string& err_path = "") {
  std::vector<char*> cargv;
  for (const std::string& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  double start = now_seconds();
  pid_t pid = fork();
  if (pid == -1) die("fork");
  if (pid == 0) {
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd == -1 || dup2(null_fd, 0) == -1 || dup2(null_fd, 1) == -1) _exit(127);
    if (!err_path.empty()) {
      int err_fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err_fd == -1 || dup2(err_fd, 2) == -1) _exit(127);
    }
    execv(cargv[0], cargv.data());
    _exit(127);
  }
  int status;
  rusage ru;
  if (wait4(pid, &status, 0, &ru) == -1) die("wait4");
  Sample s = {now_seconds() - start, ru.ru_maxrss, ""};
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return s;
  s.failure = WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                : "signal " + std::to_string(WTERMSIG(status));
  std::string why = err_path.empty() ? "" : first_line(err_path);
  if (!why.empty()) s.failure += ": " + why;
  return s;
}

// run_once for a run that has to succeed: a failure ends the benchmark.
inline Sample timed_run(const std::vector<std::string>& argv, const std::string& err_path = "") {
  Sample s = run_once(argv, err_path);
  if (!s.failure.empty()) {
    fprintf(stderr, "%s: %s: %s\n", program_invocation_short_name, argv[0].c_str(),
            s.failure.c_str());
    exit(2);
  }
  return s;
}

// What one command of a comparison did, a sample a round.  A command
// that failed once runs no more rounds.
struct Rounds {
  std::vector<Sample> samples;
  std::string failure;

  std::vector<double> sorted_seconds() const {
    std::vector<double> t;
    for (const Sample& s : samples) t.push_back(s.seconds);
    std::sort(t.begin(), t.end());
    return t;
  }
  double best() const { return sorted_seconds().front(); }
  double worst() const { return sorted_seconds().back(); }
  double median() const {
    std::vector<double> t = sorted_seconds();
    size_t n = t.size();
    return n % 2 ? t[n / 2] : (t[n / 2 - 1] + t[n / 2]) / 2;
  }
  // How far the slowest round lies above the best, as a fraction of it.
  double spread() const { return worst() / best() - 1; }
  long least_rss_kib() const {
    long least = samples.front().maxrss_kib;
    for (const Sample& s : samples) least = std::min(least, s.maxrss_kib);
    return least;
  }
  int ok() const { return failure.empty() && !samples.empty(); }
};

// Runs each of count commands once a round, in turn, for the given
// rounds: command k runs at position (k + r) mod count of round r, so
// that none is always first, and a change of the machine's load touches
// all of them alike.  run(k) runs command k once, preparing it first as
// it needs.  On a terminal, standard error shows which round runs.
template <typename F>
std::vector<Rounds> in_turn(int rounds, int count, F run) {
  std::vector<Rounds> all(static_cast<size_t>(count));
  int on_terminal = isatty(2);
  for (int r = 0; r < rounds; r++) {
    if (on_terminal) fprintf(stderr, "\r  round %d of %d ", r + 1, rounds);
    for (int i = 0; i < count; i++) {
      Rounds& k = all[static_cast<size_t>((i + r) % count)];
      if (!k.failure.empty()) continue;
      Sample s = run((i + r) % count);
      if (s.failure.empty())
        k.samples.push_back(s);
      else
        k.failure = s.failure;
    }
  }
  if (on_terminal) fprintf(stderr, "\r\033[K");
  return all;
}

// 1 once a target is missed: the exit status of a benchmark.
inline int missed = 0;

// One line for a target: what was measured, its value, the limit, met or
// MISSED.
inline void check(const std::string& what, double value, double limit) {
  int ok = value <= limit;
  if (!ok) missed = 1;
  // Three decimals: a value just above its limit must not print as it.
  printf("  %-60s %7.3f  (at most %.2f) %s\n", what.c_str(), value, limit, ok ? "met" : "MISSED");
  fflush(stdout);
}

// The last line of a benchmark, and its exit status.
inline int verdict() {
  printf("%s: %s\n", program_invocation_short_name,
         missed ? "some targets missed" : "all targets met");
  return missed;
}

// A target that could not be measured is missed too, and says why.
inline void check_failed(const std::string& what, double limit, const std::string& why) {
  missed = 1;
  printf("  %-60s %7s  (at most %.2f) MISSED: %s\n", what.c_str(), "-", limit, why.c_str());
  fflush(stdout);
}

}  // namespace bench
