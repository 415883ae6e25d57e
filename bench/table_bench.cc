// How "oberlag -T" scales with the size of the table, against a baseline
// that only reads the lines and tries the four patterns (baseline.cc).
// For tables of 1,000, 10,000 and 100,000 lines it runs both in turn,
// once a round, and prints the best, median and spread of the wall times
// and the peak resident size of each.  A target compares the bests; exit
// status 1 when one is missed, 2 when the set-up breaks:
//   - oberlag at most 1.3 times the baseline at every size;
//   - ten times the lines at most eleven times the time;
//   - oberlag's peak resident size at most the baseline's, which is that
//     of a C program that reads the same file, plus three times the
//     table's size.
// Everything it writes lies under TMPDIR, default /tmp.
//
// Usage: table_bench [-r ROUNDS]   (default 21)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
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
using bench::write_file;

// A table of the given number of lines, as an administrator writes one:
// comments and blank lines, assignments, numeric and named jobs.
std::string make_table(int lines) {
  std::string t;
  for (int i = 0; i < lines; i++) {
    char line[256];
    switch (i % 10) {
      case 0:
        snprintf(line, sizeof line, "# section %d: jobs of the nightly maintenance\n", i);
        break;
      case 1:
        snprintf(line, sizeof line, "\n");
        break;
      case 2:
        snprintf(line, sizeof line, "PATH = /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin\n");
        break;
      case 3:
        snprintf(line, sizeof line, "MAILTO=admin%d@example.org\n", i);
        break;
      case 4:
      case 5:
      case 6:
        snprintf(line, sizeof line,
                 "%d\t%d\tjob.daily-%d\t/usr/local/bin/rotate --keep %d /var/log/app%d\n",
                 1 + i % 7, i % 60, i, i % 9, i);
        break;
      case 7:
        snprintf(line, sizeof line, "  # the reports below need the rotation above\n");
        break;
      case 8:
        snprintf(line, sizeof line,
                 "@monthly\t%d\treport.monthly-%d\trun-parts --report /etc/oberlag.monthly\n",
                 i % 45, i);
        break;
      default:
        snprintf(line, sizeof line,
                 "@yearly 10 archive.yearly-%d tar -czf /srv/archive/%d.tgz /srv/data\n", i, i);
        break;
    }
    t += line;
  }
  return t;
}

// One size: both programs in turn, once a round, and the rows of their
// figures; the table file is removed again.
struct Size {
  int lines;
  size_t bytes;
  Rounds ours, theirs;
};

Size measure(const std::string& dir, int lines, int rounds) {
  std::string path = dir + "/table-" + std::to_string(lines);
  std::string table = make_table(lines);
  size_t bytes = table.size();
  write_file(path, table);
  // A child's peak resident size counts what it shares with us until its
  // exec: the table goes before the runs.
  std::string().swap(table);
  std::string spool = dir + "/spool";
  std::string err_path = dir + "/stderr";
  std::vector<Rounds> r = in_turn(rounds, 2, [&](int k) {
    if (k == 0) return bench::timed_run({OBERLAG_BINARY, "-T", "-t", path, "-S", spool}, err_path);
    return bench::timed_run({OBERLAG_BASELINE, path}, err_path);
  });
  if (unlink(path.c_str()) == -1) die("unlink " + path);
  printf("\n%d lines, %zu bytes, %d rounds\n", lines, bytes, rounds);
  printf("  %-24s %9s %9s %7s %9s\n", "", "best ms", "median ms", "spread", "RSS MiB");
  const char* labels[] = {"oberlag -T", "baseline reader"};
  for (int k = 0; k < 2; k++) {
    const Rounds& x = r[static_cast<size_t>(k)];
    printf("  %-24s %9.2f %9.2f %6.1f%% %9.2f\n", labels[k], 1e3 * x.best(), 1e3 * x.median(),
           100 * x.spread(), static_cast<double>(x.least_rss_kib()) / 1024);
  }
  return {lines, bytes, r[0], r[1]};
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 21;
  std::vector<int> sizes = {1000, 10000, 100000};
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      rounds = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [-r rounds]\n", argv[0]);
      return 2;
    }
  }
  if (rounds < 1) rounds = 1;

  const char* tmpdir = getenv("TMPDIR");
  std::string dir =
      std::string(tmpdir != nullptr && *tmpdir != '\0' ? tmpdir : "/tmp") + "/oberlag-table-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) die("mkdtemp " + dir);
  fresh_dir(dir + "/spool");

  printf(
      "oberlag -T against the plain C reader of the same table (baseline.cc); wall time, and "
      "the peak resident size of the smallest round\n");
  std::vector<Size> measured;
  measured.reserve(sizes.size());
  for (int lines : sizes) measured.push_back(measure(dir, lines, rounds));

  printf("\ntargets (bests)\n");
  for (const Size& m : measured) {
    std::string at = std::to_string(m.lines) + " lines: ";
    check(at + "oberlag -T against the reader", m.ours.best() / m.theirs.best(), 1.3);
    double reader_mib = static_cast<double>(m.theirs.least_rss_kib()) / 1024;
    double table_mib = static_cast<double>(m.bytes) / (1024 * 1024);
    char what[128];
    snprintf(what, sizeof what, "%speak RSS, MiB (the reader's %.2f + 3 x %.2f)", at.c_str(),
             reader_mib, table_mib);
    check(what, static_cast<double>(m.ours.least_rss_kib()) / 1024, reader_mib + 3 * table_mib);
  }
  for (size_t i = 1; i < measured.size(); i++)
    check("oberlag -T's time, " + std::to_string(measured[i].lines) + " against " +
              std::to_string(measured[i - 1].lines) + " lines",
          measured[i].ours.best() / measured[i - 1].ours.best(), 11);
  remove_tree(dir);
  return bench::verdict();
}
