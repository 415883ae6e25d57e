// The scheduler's command line: the options, the usage and version texts.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "driver/driver.h"
#include "settings/settings.h"

namespace {

// After the line that program_version makes.
constexpr const char* version_credits =
    "Written by the Oberlag developers.\n"
    "This is free software: you may use, change and share it.\n"
    "\n"
    "Report problems on the Oberlag project's issue tracker.\n";

// puts adds a newline of its own, so the help ends with an empty line.
constexpr const char* usage_text =
    "Usage:  oberlag [-s] [-f] [-n] [-d] [-q] [-e] [-g grace] [-t oberlagtab] [-S spooldir] "
    "[-r recorddir] [job] ...\n"
    "        oberlag [-S spooldir] [-r recorddir] -u [job] ...\n"
    "        oberlag [-V|-h]\n"
    "        oberlag -T [-t oberlagtab]\n"
    "\n"
    " -s  Serialize execution of jobs\n"
    " -f  Force execution of jobs, even before their time\n"
    " -n  Run jobs with no delay, implies -s\n"
    " -d  Don't fork to the background\n"
    " -q  Suppress stderr messages, only applicable with -d\n"
    " -u  Update the timestamps without actually running anything\n"
    " -t  Use this oberlagtab\n"
    " -V  Print version information\n"
    " -h  Print this message\n"
    " -T  Test an oberlagtab\n"
    " -S  Select a different spool directory\n"
    " -r  Keep a record of each job's runs in this directory\n"
    " -e  Exit with status 2 when a job fails, is killed or hits its time limit\n"
    " -g  Seconds a stop lets running jobs go on before it ends them\n"
    "\n"
    "See the manpage for more details.\n";

// The grace of -g: whole seconds, at most a year.
int64_t grace_of(const char* text) {
  int64_t n = 0;
  // Without this test an empty argument would skip the loop and pass as a grace of 0.
  if (*text == '\0') return -1;
  for (const char* c = text; *c != '\0'; c++) {
    // Signs, spaces and unit suffixes are refused too, so "-5" and "10s" both give -1; no accepted
    // text can yield -1, which leaves it free to mean failure.
    if (*c < '0' || *c > '9') return -1;
    n = n * 10 + (*c - '0');
    // Tested after each digit, so n is at most 31622400 before the next multiplication and cannot
    // overflow, however long the text: "31622400" is accepted, "31622401" gives -1.
    if (n > int64_t{366} * 86400) return -1;
  }
  return n;
}

void take_stop_grace(const char* text) {
  settings.stop_grace = grace_of(text);
  if (settings.stop_grace != -1) return;
  fprintf(stderr, "%s: -g wants whole seconds, not `%s'\n", program_name, text);
  fprintf(stderr, "type: `%s -h' for more information\n", program_name);
  exit(1);
}

// getopt returns '?' for an unknown letter and for a missing argument alike, so a bare -g at the
// end is also reported as "invalid option: g".
[[noreturn]] void bad_option(int letter) {
  fprintf(stderr, "%s: invalid option: %c\n", program_name, letter);
  fprintf(stderr, "type: `%s -h' for more information\n", program_name);
  exit(1);
}

}  // namespace

void parse_options(int argc, char** argv) {
  // Only these six flags are cleared here; the other settings keep what they held before the call
  // unless their option is given.
  settings.update_only = settings.force = settings.no_delays = settings.serialize =
      settings.no_daemon = settings.quiet = 0;
  // Silences getopt's own messages, so that bad_option's is the only one printed.
  opterr = 0;
  // A repeated -t or -S replaces the earlier one; only the last counts.
  const char* table_arg = nullptr;
  const char* spool_arg = nullptr;
  int opt;
  // Options take effect from left to right: "-h -g x" prints the help and exits 0, while "-g x -h"
  // exits 1 before -h is reached.
  while ((opt = getopt(argc, argv, "sfundqt:TS:Vhr:eg:")) != -1) {
    switch (opt) {
      case 's':
        settings.serialize = 1;
        break;
      case 'f':
        settings.force = 1;
        break;
      case 'u':
        settings.update_only = 1;
        break;
      case 'n':
        settings.serialize = settings.no_delays = 1;
        break;
      case 'd':
        settings.no_daemon = 1;
        break;
      case 'q':
        settings.quiet = 1;
        break;
      case 't':
        table_arg = optarg;
        break;
      case 'T':
        settings.testing_only = 1;
        break;
      case 'S':
        spool_arg = optarg;
        break;
      case 'r':
        settings.recorddir = optarg;
        break;
      case 'e':
        settings.job_failure_status = 1;
        break;
      case 'g':
        take_stop_grace(optarg);
        break;
      case 'V':
        printf("%s\n", program_version);
        puts(version_credits);
        exit(0);
      case 'h':
        puts(usage_text);
        exit(0);
      default:
        bad_option(optopt);
    }
  }

  // Called once all options are read; optind is then the index of the first job name, 4 for
  // "oberlag -n -t tab a b", and equals argc when none is given.
  settle_paths_and_patterns(table_arg, spool_arg, argc, argv, optind);
}
