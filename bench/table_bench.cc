// How "oberlag -T" scales with the size of the table, against a baseline
// that only reads the lines and tries the four patterns (baseline.cc).
// For tables of 1,000, 10,000 and 100,000 lines it runs both, alternately,
// several times, and prints the median wall time of each, their ratio,
// and the peak resident memory of oberlag.  Exits 1 when a target is
// missed:
//   - oberlag at most 1.3 times the baseline at every size;
//   - ten times the lines at most eleven times the time;
//   - peak memory at most three times the table's size plus 2 MiB.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "bench_util.h"

namespace {

using bench::die;
using bench::Sample;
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  int repeats = 11;
  std::vector<int> sizes = {1000, 10000, 100000};
  for (int i = 1; i < argc; i++) {
    if (strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      repeats = atoi(argv[++i]);
    } else {
      fprintf(stderr, "usage: %s [-r repeats]\n", argv[0]);
      return 2;
    }
  }
  if (repeats < 1) repeats = 1;

  char tmpl[] = "/tmp/oberlag-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
  const std::string dir = tmpl;
  const std::string spool = dir + "/spool";
  if (mkdir(spool.c_str(), 0755) == -1) die(spool.c_str());
  const std::string err_path = dir + "/stderr";

  printf("oberlag:  %s\nbaseline: %s\nmedian of %d runs each, wall time\n\n", OBERLAG_BINARY,
         OBERLAG_BASELINE, repeats);
  printf("%8s %10s %12s %12s %7s %12s %12s\n", "lines", "bytes", "oberlag -T", "baseline", "ratio",
         "peak RSS", "RSS limit");

  int missed = 0;
  std::vector<double> times;
  for (int lines : sizes) {
    std::string table = make_table(lines);
    std::string path = dir + "/table-" + std::to_string(lines);
    write_file(path, table);
    std::vector<double> ours, theirs;
    long maxrss = 0;
    for (int r = 0; r < repeats; r++) {
      Sample s = bench::timed_run({OBERLAG_BINARY, "-T", "-t", path, "-S", spool}, err_path);
      ours.push_back(s.seconds);
      maxrss = std::max(maxrss, s.maxrss_kib);
      theirs.push_back(bench::timed_run({OBERLAG_BASELINE, path}, err_path).seconds);
    }
    double t_ours = median(ours), t_theirs = median(theirs);
    double ratio = t_ours / t_theirs;
    double rss_mib = static_cast<double>(maxrss) / 1024;
    double limit_mib = 3.0 * static_cast<double>(table.size()) / (1024 * 1024) + 2;
    printf("%8d %10zu %9.2f ms %9.2f ms %7.3f %8.2f MiB %8.2f MiB%s%s\n", lines, table.size(),
           t_ours * 1e3, t_theirs * 1e3, ratio, rss_mib, limit_mib,
           ratio > 1.3 ? "  [ratio missed]" : "", rss_mib > limit_mib ? "  [memory missed]" : "");
    missed += ratio > 1.3;
    missed += rss_mib > limit_mib;
    times.push_back(t_ours);
  }
  printf("\n");
  for (size_t i = 1; i < times.size(); i++) {
    double growth = times[i] / times[i - 1];
    printf("%d -> %d lines: oberlag time x%.2f (at most x11)%s\n", sizes[i - 1], sizes[i], growth,
           growth > 11 ? "  [growth missed]" : "");
    missed += growth > 11;
  }

  for (int lines : sizes) unlink((dir + "/table-" + std::to_string(lines)).c_str());
  unlink(err_path.c_str());
  rmdir(spool.c_str());
  rmdir(dir.c_str());
  printf("%s\n", missed ? "some targets missed" : "all targets met");
  return missed ? 1 : 0;
}
