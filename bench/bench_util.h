// What the benchmark drivers need: ending on a broken set-up, writing a
// file, removing and remaking a scratch tree, timing one run of a
// program, and telling a target met or missed.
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

// The best time of each contender over the rounds; contender k starts
// round r at position (k + r) mod count, so that none is always first.
template <typename F>
std::vector<double> best_in_turn(int rounds, int count, F run) {
  std::vector<double> best(static_cast<size_t>(count), 1e30);
  for (int r = 0; r < rounds; r++)
    for (int i = 0; i < count; i++) {
      int k = (i + r) % count;
      best[static_cast<size_t>(k)] = std::min(best[static_cast<size_t>(k)], run(k));
    }
  return best;
}

inline double now_seconds() {
  timespec ts;
  if (clock_gettime(CLOCK_MONOTONIC, &ts) == -1) die("clock_gettime");
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

struct Sample {
  double seconds;
  long maxrss_kib;
};

// Runs argv with standard input and output on /dev/null and standard
// error on err_path (left as it is when err_path is empty); returns its
// wall time and peak resident size.  A failing run ends the benchmark.
inline Sample timed_run(const std::vector<std::string>& argv, const std::string& err_path = "") {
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
  double elapsed = now_seconds() - start;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "%s: %s exited with status %d%s%s\n", program_invocation_short_name,
            argv[0].c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status),
            err_path.empty() ? "" : "; see ", err_path.c_str());
    exit(2);
  }
  return {elapsed, ru.ru_maxrss};
}

// 1 once a target is missed: the exit status of a benchmark.
inline int missed = 0;

// One line for a target: what was measured, its value, the limit, met or
// MISSED.
inline void check(const std::string& what, double value, double limit) {
  int ok = value <= limit;
  if (!ok) missed = 1;
  printf("  %-60s %6.2f  (at most %.2f) %s\n", what.c_str(), value, limit, ok ? "met" : "MISSED");
  fflush(stdout);
}

}  // namespace bench
