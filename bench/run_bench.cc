// The run benchmark: oberlag running N jobs of "true", serialised (-n)
// and all at once (delay 0, no -s), against the least a scheduler must do
// the same way (run_baseline: a bare fork-and-exec loop and a bare
// posix_spawn loop of "/bin/sh -c true") and, serialised, against
// run-parts on a directory of N scripts; then the cost of -r, for jobs
// that print nothing and for jobs that print one line each, whose output
// -r keeps (MAILTO is empty there, so that no mail is sent).  The
// programs of one size run in turn, round after round, so that a change
// in the machine's load touches them alike; each figure is the best of
// the rounds.  Before every oberlag run each job's stamp is set back to a
// date long past, so every job is due; the jobs print nothing, so no
// mailer is started.
//
// Usage: run_bench [ROUNDS [N...]]   (default 9 rounds; 100 1000 8000)
// Everything it writes lies under TMPDIR, default /tmp.  With BENCH_LOGGER
// set (and as root), a system logger listens during the runs, as on a
// real machine (see system_log.h); by default none does.
// Exit status 1 when a target is missed, 2 when the set-up breaks.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_util.h"
#include "system_log.h"

namespace {

using bench::best_in_turn;
using bench::check;
using bench::die;
using bench::fresh_dir;
using bench::missed;
using bench::remove_tree;
using bench::write_file;

std::string scratch;

std::string table_path(int n) { return scratch + "/table-" + std::to_string(n); }
std::string parts_path(int n) { return scratch + "/parts-" + std::to_string(n); }
std::string printing_path(int n) { return scratch + "/printing-" + std::to_string(n); }

void prepare(int n) {
  std::string table;
  for (int i = 0; i < n; i++) table += "1 0 job" + std::to_string(i) + " true\n";
  write_file(table_path(n), table, 0644);
  // Jobs that print a line each, mailed to nobody: without -r the output
  // goes, with it it is kept.
  std::string printing = "MAILTO=\n";
  for (int i = 0; i < n; i++)
    printing += "1 0 job" + std::to_string(i) + " echo job " + std::to_string(i) + " done\n";
  write_file(printing_path(n), printing, 0644);
  fresh_dir(parts_path(n));
  for (int i = 0; i < n; i++) {
    char name[32];
    snprintf(name, sizeof name, "/s%06d", i);
    write_file(parts_path(n) + name, "#!/bin/sh\ntrue\n", 0755);
  }
}

// Every job's stamp is there from an earlier run and old enough that the
// job is due, as for a daily run on a machine that has run them before.
void prepare_spool(int n) {
  std::string spool = scratch + "/spool";
  fresh_dir(spool);
  for (int i = 0; i < n; i++) write_file(spool + "/job" + std::to_string(i), "20000101\n", 0600);
}

double time_oberlag(int n, int serial, int records, const std::string& table) {
  std::string spool = scratch + "/spool";
  prepare_spool(n);
  std::vector<std::string> args = {OBERLAG_BINARY, "-d", "-q"};
  if (serial) args.push_back("-n");
  // The records stay from run to run, as on a machine that ran the jobs
  // before; prepare_records makes them.
  if (records) args.insert(args.end(), {"-r", scratch + "/records"});
  args.insert(args.end(), {"-S", spool, "-t", table});
  return bench::timed_run(args).seconds;
}

double time_oberlag(int n, int serial, int records) {
  return time_oberlag(n, serial, records, table_path(n));
}

double time_baseline(const char* mode, const char* how, int n) {
  return bench::timed_run({RUN_BASELINE, mode, how, std::to_string(n)}).seconds;
}

struct Row {
  int n;
  double oberlag, fork, spawn, parts;  // parts < 0: not measured
};

void print_row(const char* mode, const Row& r) {
  printf("%-6d %-9s %9.3f %8.1f %9.3f %6.2f %9.3f %6.2f", r.n, mode, r.oberlag,
         1e6 * r.oberlag / r.n, r.fork, r.oberlag / r.fork, r.spawn, r.oberlag / r.spawn);
  if (r.parts >= 0)
    printf(" %9.3f %6.2f\n", r.parts, r.oberlag / r.parts);
  else
    printf(" %9s %6s\n", "-", "-");
  fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 9;
  std::vector<int> sizes = {100, 1000, 8000};
  if (argc > 2) {
    sizes.clear();
    for (int i = 2; i < argc; i++) sizes.push_back(atoi(argv[i]));
  }
  if (rounds < 1 || sizes.empty()) die("usage: run_bench [ROUNDS [N...]]");
  // oberlag raises its own soft limit of open files to the hard one; all
  // at once, every job holds its stamp and its output file.
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) die("getrlimit");
  // The spool, the records and the jobs' output files all lie in TMPDIR
  // (default /tmp), so that one variable chooses the file system measured.
  const char* tmpdir = getenv("TMPDIR");
  std::string tmpl =
      std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/oberlag-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp " + tmpl);
  scratch = tmpl;
  std::string no_logger = "BENCH_LOGGER is not set";
  if (getenv("BENCH_LOGGER") != nullptr) {
    fresh_dir(scratch + "/real-dev");
    no_logger = bench::start_system_log(scratch + "/real-dev");
  }

  printf("best of %d rounds; times in seconds, per job in microseconds; %s\n", rounds,
         no_logger.empty() ? "a system logger listens"
                           : ("no system logger (" + no_logger + ")").c_str());
  printf("%-6s %-9s %9s %8s %9s %6s %9s %6s %9s %6s\n", "jobs", "mode", "oberlag", "us/job", "fork",
         "ratio", "spawn", "ratio", "run-parts", "ratio");
  std::vector<Row> serial, parallel;
  for (int n : sizes) {
    prepare(n);
    std::vector<double> s = best_in_turn(rounds, 4, [&](int k) {
      switch (k) {
        case 0:
          return time_oberlag(n, 1, 0);
        case 1:
          return time_baseline("serial", "fork", n);
        case 2:
          return time_baseline("serial", "spawn", n);
        default:
          return bench::timed_run({"/usr/bin/run-parts", parts_path(n)}).seconds;
      }
    });
    serial.push_back({n, s[0], s[1], s[2], s[3]});
    print_row("serial -n", serial.back());

    if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < static_cast<rlim_t>(2 * n + 64)) {
      printf("%-6d %-9s skipped: needs about %d descriptors, the hard limit is %llu\n", n,
             "parallel", 2 * n + 64, static_cast<unsigned long long>(lim.rlim_max));
      continue;
    }
    std::vector<double> p = best_in_turn(rounds, 3, [&](int k) {
      switch (k) {
        case 0:
          return time_oberlag(n, 0, 0);
        case 1:
          return time_baseline("parallel", "fork", n);
        default:
          return time_baseline("parallel", "spawn", n);
      }
    });
    parallel.push_back({n, p[0], p[1], p[2], -1});
    print_row("parallel", parallel.back());
  }

  // What -r costs: the runs above with and without run records, each
  // finding every job's record of an earlier run.
  struct RecordCost {
    int n;
    int printing;                                   // the jobs print a line, which -r keeps
    double serial, serial_r, parallel, parallel_r;  // parallel < 0: not measured
  };
  std::vector<RecordCost> costs;
  for (int n : sizes) {
    if (n < 1000) continue;
    prepare(n);
    fresh_dir(scratch + "/records");
    time_oberlag(n, 1, 1);
    bool in_parallel =
        lim.rlim_max == RLIM_INFINITY || lim.rlim_max >= static_cast<rlim_t>(3 * n + 64);
    for (int printing = 0; printing < 2; printing++) {
      std::string table = printing ? printing_path(n) : table_path(n);
      std::vector<double> rec = best_in_turn(
          rounds, in_parallel ? 4 : 2, [&](int k) { return time_oberlag(n, k < 2, k % 2, table); });
      costs.push_back(
          {n, printing, rec[0], rec[1], in_parallel ? rec[2] : -1, in_parallel ? rec[3] : -1});
      printf("\n%s (-r), %d jobs: serial %+.1f us/job (%.3f s against %.3f s, %.2f)",
             printing ? "records keeping a line of output" : "records", n,
             1e6 * (rec[1] - rec[0]) / n, rec[1], rec[0], rec[1] / rec[0]);
      if (in_parallel)
        printf(", parallel %+.1f us/job (%.3f s against %.3f s, %.2f)\n",
               1e6 * (rec[3] - rec[2]) / n, rec[3], rec[2], rec[3] / rec[2]);
      else
        printf(", parallel skipped: needs about %d descriptors\n", 3 * n + 64);
    }
  }

  printf("\ntargets\n");
  for (const Row& r : serial) {
    if (r.n < 100 || r.n > 1000) continue;
    check("serial " + std::to_string(r.n) + " against the bare fork loop", r.oberlag / r.fork,
          1.15);
    check("serial " + std::to_string(r.n) + " against run-parts", r.oberlag / r.parts, 1.0);
  }
  for (const Row& r : parallel) {
    if (r.n < 100 || r.n > 1000) continue;
    check("parallel " + std::to_string(r.n) + " against the bare spawn loop", r.oberlag / r.spawn,
          1.15);
  }
  for (const RecordCost& c : costs) {
    std::string what = c.printing ? "records keeping output " : "records ";
    check(what + "serial " + std::to_string(c.n) + " against the run without",
          c.serial_r / c.serial, 1.10);
    if (c.parallel > 0)
      check(what + "parallel " + std::to_string(c.n) + " against the run without",
            c.parallel_r / c.parallel, 1.10);
  }
  // Flat per-job cost: the ratio at the largest size against the smallest.
  for (auto* rows : {&serial, &parallel}) {
    if (rows->size() < 2) continue;
    const Row& a = rows->front();
    const Row& b = rows->back();
    std::string what = std::string(rows == &serial ? "serial" : "parallel") + " growth " +
                       std::to_string(a.n) + " to " + std::to_string(b.n) + " (fork ratio)";
    check(what, (b.oberlag / b.fork) / (a.oberlag / a.fork), 1.2);
  }
  remove_tree(scratch);
  return missed;
}
