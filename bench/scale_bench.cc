// Costs that must grow with the table, not with its square, measured as
// ratios of runs in the same round, so that the machine's speed cancels:
//   - launching: oberlag -n of N jobs of "true" with an assignment before
//     every job (each job's own MAILTO), against the same table without
//     the assignments, at 1,000 and 8,000 jobs: at most 1.3 times.  Each
//     job's environment is as large in both, so what the ratio shows is
//     the scheduler's work of installing the assignments above each job.
//     The same with a variable of its own before every job is shown too,
//     at 1,000 jobs and without a target: there the jobs' environments,
//     and so what the kernel and the shell do with them, grow with the
//     table.
//   - oberlag-status's warnings: a table of 80,000 pairs of jobs that share
//     an identifier (a warning each) against one of 20,000 pairs: at most 5
//     times as long, where linear work gives about 4.
// The commands of one comparison run in turn, once a round; each figure is
// the best of the rounds, with the median and the spread beside it, and a
// target compares the bests.  Everything it writes lies under TMPDIR,
// default /tmp.
//
// Usage: scale_bench [ROUNDS]   (default 7)
// Exit status 1 when a target is missed, 2 when the set-up breaks.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using bench::check;
using bench::die;
using bench::fresh_dir;
using bench::in_turn;
using bench::remove_tree;
using bench::Rounds;
using bench::Sample;
using bench::write_file;

std::string scratch;

// What stands before each job line of a launch table.
constexpr int no_assignment = 0;
constexpr int own_mailto = 1;    // MAILTO=adminI@example.org: one variable
constexpr int own_variable = 2;  // VI=I: a variable more for every job
constexpr const char* launch_kinds[] = {"without assignments", "each job's own MAILTO",
                                        "each job's own variable"};

std::string launch_table(int n, int kind) {
  std::string path = scratch + "/launch-" + std::to_string(kind) + "-" + std::to_string(n);
  std::string t;
  for (int i = 0; i < n; i++) {
    std::string id = std::to_string(i);
    if (kind == own_mailto) t += "MAILTO=admin" + id + "@example.org\n";
    if (kind == own_variable) t += "V" + id + "=" + id + "\n";
    t += "1 0 job" + id + " true\n";
  }
  write_file(path, t);
  return path;
}

// Every job is due: each stamp from an earlier run, long past.
Sample time_launch(const std::string& table, int n) {
  std::string spool = scratch + "/launch-spool";
  bench::due_stamps(spool, n);
  return bench::timed_run({OBERLAG_BINARY, "-d", "-q", "-n", "-S", spool, "-t", table});
}

// A row of figures: the label, best, median, spread and the ratio of
// the best to that of the first row.
void print_figures(const std::string& label, const Rounds& r, const Rounds& first) {
  printf("  %-32s %9.3f %9.3f %6.1f%% %7.2f\n", label.c_str(), r.best(), r.median(),
         100 * r.spread(), r.best() / first.best());
}

void print_heading(const char* what) {
  printf("  %-32s %9s %9s %7s %7s\n", what, "best s", "median s", "spread", "ratio");
}

void launch_ratios(int rounds) {
  printf("launching, oberlag -n, %d rounds\n", rounds);
  for (int n : {1000, 8000}) {
    // Each job's own variable makes 8,000 jobs take minutes.
    int kinds = n <= 1000 ? 3 : 2;
    std::vector<std::string> tables;
    for (int kind = 0; kind < kinds; kind++) tables.push_back(launch_table(n, kind));
    std::vector<Rounds> t = in_turn(
        rounds, kinds, [&](int k) { return time_launch(tables[static_cast<size_t>(k)], n); });
    print_heading((std::to_string(n) + " jobs").c_str());
    for (int kind = 0; kind < kinds; kind++)
      print_figures(launch_kinds[kind], t[static_cast<size_t>(kind)], t[0]);
    check("launch " + std::to_string(n) + ": an assignment before every job, against none",
          t[own_mailto].best() / t[no_assignment].best(), 1.3);
  }
}

std::string pairs_table(int pairs) {
  std::string path = scratch + "/pairs-" + std::to_string(pairs);
  std::string t;
  for (int i = 0; i < pairs; i++) {
    std::string line = "1 0 twice" + std::to_string(i) + " true\n";
    t += line + line;
  }
  write_file(path, t);
  return path;
}

Sample time_status(const std::string& table) {
  std::string spool = scratch + "/spool";
  fresh_dir(spool);
  return bench::timed_run({OBERLAG_STATUS_BINARY, "-S", spool, "-t", table},
                          scratch + "/status-stderr");
}

void warning_ratio(int rounds) {
  printf("\noberlag-status warnings, %d rounds\n", rounds);
  const int sizes[] = {20000, 80000};
  std::string tables[] = {pairs_table(sizes[0]), pairs_table(sizes[1])};
  std::vector<Rounds> t = in_turn(rounds, 2, [&](int k) { return time_status(tables[k]); });
  print_heading("warnings");
  for (int k = 0; k < 2; k++)
    print_figures(std::to_string(sizes[k]), t[static_cast<size_t>(k)], t[0]);
  check("warnings: 80,000 against 20,000", t[1].best() / t[0].best(), 5.0);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 7;
  if (rounds < 1) die("usage: scale_bench [ROUNDS]");
  const char* tmpdir = getenv("TMPDIR");
  std::string tmpl =
      std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/oberlag-scale-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp " + tmpl);
  scratch = tmpl;

  launch_ratios(rounds);
  warning_ratio(rounds);
  remove_tree(scratch);
  return bench::verdict();
}
