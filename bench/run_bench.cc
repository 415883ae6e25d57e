// The run benchmark: oberlag running N jobs of "true", serialised (-n)
// and all at once (delay 0, no -s), against the required work, a run that
// does per job what oberlag's contract asks and no more (required_work.cc:
// stamp, lock, output file with its header, posix_spawn, wait, synced
// stamp, size, log lines); then the cost of -r at 1,000 jobs, for jobs
// that print nothing and for jobs that print one line each, whose output
// -r keeps (MAILTO is empty there, so that no mail is sent).  Shown
// beside them, without a target: the required work with stamps that are
// not synced, bare fork-and-exec and posix_spawn loops of "/bin/sh -c
// true" (run_baseline.cc) and, serialised, run-parts on a directory of N
// scripts.
//
// Every selected job holds its locked stamp open from the selection to
// its end, and the required work's posix_spawn copies the descriptor
// table into each child, closing it again at the exec: its time a job
// grows with the jobs of the run, which oberlag's launch (a child that
// shares our table until it takes the few descriptors it needs) does not.
//
// The commands of one comparison run in turn, once a round, so that a
// change in the machine's load touches them alike; each figure is the
// best of the rounds, with the median and the spread beside it, and a
// target compares the bests.  Before every run of oberlag or of the
// required work each job's stamp holds a date long past, written in place
// and synced, as on a machine that ran the jobs before: every job is due.
// A system logger listens (as root; see system_log.h).  Every command runs
// under a hard limit of 20,000 descriptors, a common one, with a soft
// limit of 1,024; each raises its own soft limit as far as it needs.
//
// Usage: run_bench [ROUNDS [N...]]   (default 7 rounds; 100 1000 8000)
// Everything it writes lies under TMPDIR, default /tmp.  Exit status 1
// when a target is missed, 2 when the set-up breaks.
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

using bench::check;
using bench::check_failed;
using bench::die;
using bench::fresh_dir;
using bench::in_turn;
using bench::remove_tree;
using bench::Rounds;
using bench::Sample;
using bench::write_file;

constexpr rlim_t hard_files = 20000;
constexpr rlim_t soft_files = 1024;
// The size at which -r is measured.
constexpr int records_size = 1000;

std::string scratch;
std::string spool;

std::string table_path(int n) { return scratch + "/table-" + std::to_string(n); }
std::string parts_path(int n) { return scratch + "/parts-" + std::to_string(n); }
std::string printing_path(int n) { return scratch + "/printing-" + std::to_string(n); }
std::string err_path(const char* who) { return scratch + "/stderr-" + who; }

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

Sample run_oberlag(int n, int serial, int records, const std::string& table) {
  bench::due_stamps(spool, n);
  std::vector<std::string> args = {OBERLAG_BINARY, "-d", "-q"};
  if (serial) args.push_back("-n");
  // The records stay from run to run, as on a machine that ran the jobs
  // before; the first run of the records comparison makes them.
  if (records) args.insert(args.end(), {"-r", scratch + "/records"});
  args.insert(args.end(), {"-S", spool, "-t", table});
  return bench::run_once(args, err_path("oberlag"));
}

Sample run_required(int n, const char* mode, int synced) {
  bench::due_stamps(spool, n);
  std::vector<std::string> args = {REQUIRED_WORK, mode, spool, table_path(n)};
  if (!synced) args.push_back("unsynced");
  return bench::run_once(args, err_path("required"));
}

Sample run_loop(const char* mode, const char* how, int n) {
  return bench::run_once({RUN_BASELINE, mode, how, std::to_string(n)}, err_path("loop"));
}

// The commands of one comparison: a label each, and the two whose bests
// make the ratio of its row, the first over the second (-1: none).
struct Command {
  const char* label;
  int over, under;
};

// ratio names the last column.
void print_comparison(const std::string& title, int n, int rounds, const char* ratio,
                      const std::vector<Command>& commands, const std::vector<Rounds>& r) {
  printf("\n%s, %d jobs, %d rounds\n", title.c_str(), n, rounds);
  printf("  %-40s %8s %8s %8s %7s %10s\n", "", "best s", "us/job", "median s", "spread", ratio);
  for (size_t k = 0; k < commands.size(); k++) {
    if (!r[k].ok()) {
      printf("  %-40s failed: %s\n", commands[k].label, r[k].failure.c_str());
      continue;
    }
    printf("  %-40s %8.3f %8.1f %8.3f %6.1f%%", commands[k].label, r[k].best(),
           1e6 * r[k].best() / n, r[k].median(), 100 * r[k].spread());
    const Rounds* over =
        commands[k].over >= 0 ? &r[static_cast<size_t>(commands[k].over)] : nullptr;
    const Rounds* under =
        commands[k].under >= 0 ? &r[static_cast<size_t>(commands[k].under)] : nullptr;
    if (over != nullptr && under != nullptr && over->ok() && under->ok())
      printf(" %10.2f\n", over->best() / under->best());
    else
      printf("\n");
  }
  fflush(stdout);
}

// One launch comparison: oberlag's best against the required work's.
struct Launch {
  int n;
  int serial;
  Rounds oberlag, required;
  std::string skipped;  // why the comparison did not run, or ""
};

constexpr const char* mode_name(int serial) { return serial ? "serial (-n)" : "parallel"; }

Launch compare_launch(int n, int serial, int rounds, rlim_t hard) {
  const char* mode = serial ? "serial" : "parallel";
  Launch l = {n, serial, {}, {}, ""};
  // All at once, every job holds its stamp and its output file.
  rlim_t needed = 2 * static_cast<rlim_t>(n) + 64;
  if (!serial && hard != RLIM_INFINITY && hard < needed) {
    l.skipped = "needs about " + std::to_string(needed) + " descriptors, the hard limit is " +
                std::to_string(hard);
    printf("\n%s, %d jobs: skipped: %s\n", mode_name(serial), n, l.skipped.c_str());
    return l;
  }
  std::vector<Command> commands = {
      {serial ? "oberlag -n" : "oberlag", -1, -1},
      {"required work", 0, 1},
      {"required work, stamps not synced (info)", 0, 2},
      {"bare fork loop (info)", 0, 3},
      {"bare spawn loop (info)", 0, 4},
  };
  if (serial) commands.push_back({"run-parts (info)", 0, 5});
  std::vector<Rounds> r = in_turn(rounds, static_cast<int>(commands.size()), [&](int k) {
    switch (k) {
      case 0:
        return run_oberlag(n, serial, 0, table_path(n));
      case 1:
        return run_required(n, mode, 1);
      case 2:
        return run_required(n, mode, 0);
      case 3:
        return run_loop(mode, "fork", n);
      case 4:
        return run_loop(mode, "spawn", n);
      default:
        return bench::run_once({"/usr/bin/run-parts", parts_path(n)}, err_path("run-parts"));
    }
  });
  print_comparison(mode_name(serial), n, rounds, "oberlag/it", commands, r);
  l.oberlag = r[0];
  l.required = r[1];
  return l;
}

// What -r costs: oberlag with and without run records, each finding every
// job's record of an earlier run.
struct RecordCost {
  int printing;    // the jobs print a line, which -r keeps
  Rounds runs[4];  // -n, -n -r, parallel, parallel -r
};

RecordCost compare_records(int printing, int rounds) {
  int n = records_size;
  std::string table = printing ? printing_path(n) : table_path(n);
  const std::vector<Command> commands = {
      {"oberlag -n", -1, -1}, {"oberlag -n -r", 1, 0}, {"oberlag", -1, -1}, {"oberlag -r", 3, 2}};
  std::vector<Rounds> r =
      in_turn(rounds, 4, [&](int k) { return run_oberlag(n, k < 2, k % 2, table); });
  print_comparison(printing ? "records (-r), jobs that print a line" : "records (-r)", n, rounds,
                   "-r/without", commands, r);
  RecordCost c = {printing, {r[0], r[1], r[2], r[3]}};
  return c;
}

void check_ratio(const std::string& what, const Rounds& a, const Rounds& b, double limit) {
  if (!a.ok() || !b.ok())
    check_failed(what, limit, !a.ok() ? a.failure : b.failure);
  else
    check(what, a.best() / b.best(), limit);
}

// A run's cost a job must stay flat: oberlag's best time a job at the
// largest size against that at the smallest, the required work's growth
// shown beside it.
void check_growth(const std::vector<Launch>& launches, int serial) {
  const Launch* first = nullptr;
  const Launch* last = nullptr;
  for (const Launch& l : launches) {
    if (l.serial != serial) continue;
    if (first == nullptr) first = &l;
    last = &l;
  }
  if (first == nullptr || first == last) return;
  std::string what = std::string(serial ? "serial" : "parallel") + ": oberlag's time a job, " +
                     std::to_string(last->n) + " against " + std::to_string(first->n) + " jobs";
  if (!first->skipped.empty() || !last->skipped.empty()) {
    check_failed(what, 1.2,
                 "skipped: " + (first->skipped.empty() ? last->skipped : first->skipped));
    return;
  }
  if (!first->oberlag.ok() || !last->oberlag.ok()) {
    check_failed(what, 1.2, first->oberlag.ok() ? last->oberlag.failure : first->oberlag.failure);
    return;
  }
  double a = first->oberlag.best() / first->n, b = last->oberlag.best() / last->n;
  check(what, b / a, 1.2);
  if (first->required.ok() && last->required.ok())
    printf("  %-60s %7.3f  (information)\n", "  the required work's, the same way",
           (last->required.best() / last->n) / (first->required.best() / first->n));
}

void print_targets(const std::vector<Launch>& launches, const std::vector<RecordCost>& costs) {
  printf("\ntargets (ratios of bests)\n");
  for (int serial = 1; serial >= 0; serial--)
    for (const Launch& l : launches) {
      if (l.serial != serial) continue;
      std::string what = std::string(mode_name(serial)) + " " + std::to_string(l.n) +
                         ": oberlag against the required work";
      if (!l.skipped.empty())
        check_failed(what, 1.0, "skipped: " + l.skipped);
      else
        check_ratio(what, l.oberlag, l.required, 1.0);
    }
  check_growth(launches, 1);
  check_growth(launches, 0);
  for (const RecordCost& c : costs) {
    std::string what = std::string(c.printing ? "records keeping output, " : "records, ");
    check_ratio(what + "serial " + std::to_string(records_size) + ": -r against without", c.runs[1],
                c.runs[0], 1.05);
    check_ratio(what + "parallel " + std::to_string(records_size) + ": -r against without",
                c.runs[3], c.runs[2], 1.05);
  }
}

// The hard limit of descriptors every command runs under: 20,000, or
// what this process may have when it may not raise its own to that.
rlim_t limit_descriptors() {
  rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) die("getrlimit");
  rlimit wanted = {std::min(soft_files, hard_files), hard_files};
  if (setrlimit(RLIMIT_NOFILE, &wanted) == 0) return hard_files;
  wanted = {std::min(soft_files, lim.rlim_max), lim.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &wanted) != 0) die("setrlimit");
  return lim.rlim_max;
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? atoi(argv[1]) : 7;
  std::vector<int> sizes = {100, 1000, 8000};
  if (argc > 2) {
    sizes.clear();
    for (int i = 2; i < argc; i++) sizes.push_back(atoi(argv[i]));
  }
  if (rounds < 1 || sizes.empty()) die("usage: run_bench [ROUNDS [N...]]");
  rlim_t hard = limit_descriptors();
  // The spool, the records and the jobs' output files all lie in TMPDIR
  // (default /tmp), so that one variable chooses the file system measured.
  const char* tmpdir = getenv("TMPDIR");
  std::string tmpl =
      std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/oberlag-bench-XXXXXX";
  if (!mkdtemp(tmpl.data())) die("mkdtemp " + tmpl);
  scratch = tmpl;
  spool = scratch + "/spool";
  fresh_dir(scratch + "/real-dev");
  std::string no_logger = bench::start_system_log(scratch + "/real-dev");

  printf(
      "the run benchmark: times in seconds, a job's in microseconds; %s; every command under a "
      "hard limit of %llu descriptors\n",
      no_logger.empty() ? "a system logger listens"
                        : ("no system logger (" + no_logger + ")").c_str(),
      static_cast<unsigned long long>(hard));
  std::vector<Launch> launches;
  for (int n : sizes) {
    prepare(n);
    launches.push_back(compare_launch(n, 1, rounds, hard));
    launches.push_back(compare_launch(n, 0, rounds, hard));
  }
  std::vector<RecordCost> costs;
  if (std::find(sizes.begin(), sizes.end(), records_size) != sizes.end()) {
    prepare(records_size);
    fresh_dir(scratch + "/records");
    bench::due_stamps(spool, records_size);
    bench::timed_run({OBERLAG_BINARY, "-d", "-q", "-n", "-r", scratch + "/records", "-S", spool,
                      "-t", table_path(records_size)},
                     err_path("oberlag"));
    for (int printing = 0; printing < 2; printing++)
      costs.push_back(compare_records(printing, rounds));
  }
  print_targets(launches, costs);
  remove_tree(scratch);
  return bench::verdict();
}
