// The run benchmark: oberlag running N jobs of "true", serialised (-n)
// and all at once (delay 0, no -s), against run_baseline doing the bare
// fork and exec of "/bin/sh -c true" the same way, and, serialised,
// against run-parts on a directory of N scripts.  Each figure is the best
// of a few runs; every oberlag run gets a fresh spool directory, so every
// job is due.  The jobs print nothing, so no mailer is ever started.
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

#include "bench_util.h"

namespace {

using bench::die;
using bench::write_file;

// Wall time of one run of argv, which must succeed; its output is dropped.
double time_run(const std::vector<std::string>& args) { return bench::timed_run(args).seconds; }

std::string scratch;

int remove_entry(const char* p, const struct stat*, int type, struct FTW*) {
  return type == FTW_DP ? rmdir(p) : unlink(p);
}

void remove_tree(const std::string& p) {
  if (access(p.c_str(), F_OK) == 0 && nftw(p.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS) != 0)
    die("remove " + p);
}

std::string table_path(int n) { return scratch + "/table-" + std::to_string(n); }
std::string parts_path(int n) { return scratch + "/parts-" + std::to_string(n); }

void prepare(int n) {
  std::string table;
  for (int i = 0; i < n; i++) table += "1 0 job" + std::to_string(i) + " true\n";
  write_file(table_path(n), table, 0644);
  if (mkdir(parts_path(n).c_str(), 0755) != 0) die("mkdir " + parts_path(n));
  for (int i = 0; i < n; i++) {
    char name[32];
    snprintf(name, sizeof name, "/s%06d", i);
    write_file(parts_path(n) + name, "#!/bin/sh\ntrue\n", 0755);
  }
}

double time_oberlag(int n, int serial) {
  std::string spool = scratch + "/spool";
  remove_tree(spool);
  if (mkdir(spool.c_str(), 0755) != 0) die("mkdir " + spool);
  std::vector<std::string> args = {OBERLAG_BINARY, "-d", "-q"};
  if (serial) args.push_back("-n");
  for (const std::string& a : {std::string("-S"), spool, std::string("-t"), table_path(n)})
    args.push_back(a);
  return time_run(args);
}

template <typename F>
double best_of(int runs, F f) {
  double best = 1e30;
  for (int i = 0; i < runs; i++) best = std::min(best, f());
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes = {100, 1000, 10000};
  if (argc > 1) {
    sizes.clear();
    for (int i = 1; i < argc; i++) sizes.push_back(atoi(argv[i]));
  }
  // Every due job holds its stamp file open from selection on, and a
  // running one its output file too: two descriptors a job at most.
  int most = *std::max_element(sizes.begin(), sizes.end());
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) die("getrlimit");
  rlim_t want = static_cast<rlim_t>(2 * most + 64);
  if (lim.rlim_cur < want) {
    rlimit more = {want, std::max(want, lim.rlim_max)};
    if (setrlimit(RLIMIT_NOFILE, &more) != 0) {
      more = {lim.rlim_max, lim.rlim_max};
      if (setrlimit(RLIMIT_NOFILE, &more) != 0) die("setrlimit");
    }
  }
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) die("getrlimit");
  char tmpl[] = "/tmp/oberlag-bench-XXXXXX";
  if (!mkdtemp(tmpl)) die("mkdtemp");
  scratch = tmpl;

  printf("%-6s %-9s %10s %8s %11s %7s %11s %7s\n", "jobs", "mode", "oberlag s", "ms/job",
         "baseline s", "ratio", "run-parts s", "ratio");
  fflush(stdout);
  for (int n : sizes) {
    prepare(n);
    int runs = n >= 10000 ? 1 : 5;
    std::string count = std::to_string(n);

    double ob_serial = best_of(runs, [&] { return time_oberlag(n, 1); });
    double base_serial = best_of(runs, [&] { return time_run({RUN_BASELINE, "serial", count}); });
    double parts = best_of(runs, [&] { return time_run({"/usr/bin/run-parts", parts_path(n)}); });
    printf("%-6d %-9s %10.3f %8.3f %11.3f %7.2f %11.3f %7.2f\n", n, "serial -n", ob_serial,
           1000 * ob_serial / n, base_serial, ob_serial / base_serial, parts, ob_serial / parts);

    // All at once, every job holds its stamp and its output file at the
    // same moment: beyond the descriptor limit the run would abort.
    if (static_cast<rlim_t>(2 * n + 16) > lim.rlim_cur) {
      printf("%-6d %-9s skipped: needs about %d descriptors, the limit is %llu\n", n, "parallel",
             2 * n + 16, static_cast<unsigned long long>(lim.rlim_cur));
      continue;
    }
    double ob_par = best_of(runs, [&] { return time_oberlag(n, 0); });
    double base_par = best_of(runs, [&] { return time_run({RUN_BASELINE, "parallel", count}); });
    printf("%-6d %-9s %10.3f %8.3f %11.3f %7.2f %11s %7s\n", n, "parallel", ob_par,
           1000 * ob_par / n, base_par, ob_par / base_par, "-", "-");
    fflush(stdout);
  }
  printf("targets: serial at most 1.25, parallel at most 1.5 times the baseline; "
         "linear growth keeps ms/job flat across sizes\n");
  remove_tree(scratch);
  return 0;
}
