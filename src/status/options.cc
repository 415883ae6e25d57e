#include <getopt.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "arena/arena.h"
#include "settings/settings.h"
#include "status/status.h"

int output_format = format_text;
const char* prometheus_file = nullptr;
int report_day = -1;
int patterns_given = 0;
int64_t report_time = 0;

namespace {

constexpr const char* usage_text =
    "Usage:  oberlag-status [-t oberlagtab] [-S spooldir] [-r recorddir]\n"
    "                       [--user] [--on YYYY-MM-DD]\n"
    "                       [--json | --prometheus[=FILE] | --check | --history]\n"
    "                       [job ...]\n"
    "        oberlag-status [-t oberlagtab] [-S spooldir] [-r recorddir]\n"
    "                       [--user] --output job\n"
    "        oberlag-status [-V|-h]\n"
    "\n"
    " -t            Read this oberlagtab\n"
    " -S            Read timestamps from this spool directory\n"
    " -r            Read run records from this directory (default\n"
    "               /var/lib/oberlag if it exists and neither -t nor -S is given)\n"
    " --user        Read your own table, timestamps and records, those of the\n"
    "               user units: ~/.config/oberlagtab, ~/.local/state/oberlag/spool\n"
    "               and ~/.local/state/oberlag/records (after XDG_CONFIG_HOME and\n"
    "               XDG_STATE_HOME); -t, -S and -r replace each\n"
    " --on          Decide what is due on this date instead of today\n"
    " --json        Print one JSON document\n"
    " --prometheus  Print the Prometheus text exposition format; with =FILE,\n"
    "               replace FILE with it at once (mode 0644), for node_exporter\n"
    " --check       Print one summary line, a monitoring plugin's; exit 2\n"
    "               (CRITICAL) when a job failed or is blocked, 1 (WARNING)\n"
    "               when one is overdue, stuck, interrupted or its output was\n"
    "               not mailed, 3 (UNKNOWN) when nothing could be checked\n"
    " --history     Print the last runs of each job, newest first\n"
    " --output      Print what the job wrote in its last run, as its run record\n"
    "               keeps it; exit 1 when none is kept\n"
    " -V            Print version information\n"
    " -h            Print this message\n"
    "\n"
    "Nothing is created, changed or locked.  See oberlag-status(8).\n";

[[noreturn]] void usage_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

void usage_error(const char* fmt, ...) {
  char message[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s: %s\ntype: `%s -h' for more information\n", program_name, message,
          program_name);
  if (check_mode) {
    printf("OBERLAG UNKNOWN - %s\n", message);
    exit(check_unknown);
  }
  exit(2);
}

const option long_options[] = {
    {"on", required_argument, nullptr, 'o'},
    {"json", no_argument, nullptr, 'j'},
    {"prometheus", optional_argument, nullptr, 'p'},
    {"check", no_argument, nullptr, 'c'},
    {"history", no_argument, nullptr, 'H'},
    {"output", required_argument, nullptr, 'O'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"user", no_argument, nullptr, 'U'},
    {nullptr, 0, nullptr, 0},
};

// The formats, as options; one at most may be given.
constexpr const char* format_options[] = {"",        "--json",    "--prometheus",
                                          "--check", "--history", "--output"};
constexpr int nformats = sizeof format_options / sizeof format_options[0];
static_assert(format_json == 1 && format_prometheus == 2 && format_check == 3 &&
              format_history == 4 && format_output == 5 && nformats == 6);

int chosen_format(const int* given) {
  int chosen = format_text;
  for (int f = 1; f < nformats; f++) {
    if (!given[f]) continue;
    if (chosen != format_text)
      usage_error("%s and %s exclude each other", format_options[chosen], format_options[f]);
    chosen = f;
  }
  return chosen;
}

// The serial day of --on, or today's.
int chosen_day(const char* on) {
  if (on == nullptr) return local_today();
  int day = parse_iso_day(on);
  if (day == -1) usage_error("not a date of the form YYYY-MM-DD: %s", on);
  return day;
}

// With -t or -S the report is about another installation, whose records
// are not the default ones.
const char* chosen_records(const char* record_arg, const char* table_arg, const char* spool_arg,
                           const char* default_records) {
  struct stat st;
  if (record_arg != nullptr) return record_arg;
  if (table_arg == nullptr && spool_arg == nullptr && lstat(default_records, &st) == 0)
    return default_records;
  return nullptr;
}

// The places of the user units (oberlag.service of systemd --user): %E
// and %S as a user's service manager has them, from XDG_CONFIG_HOME and
// XDG_STATE_HOME when they hold an absolute path, else below the home
// directory.
struct user_places {
  const char* table;
  const char* spool;
  const char* records;
};

const char* home_directory() {
  const char* home = getenv("HOME");
  if (home != nullptr && home[0] == '/') return home;
  const passwd* pw = getpwuid(getuid());
  if (pw != nullptr && pw->pw_dir != nullptr && pw->pw_dir[0] == '/') return pw->pw_dir;
  usage_error("--user: HOME is no absolute path, and the password database gives none either");
}

const char* joined(const char* base, const char* rest) {
  size_t size = strlen(base) + strlen(rest) + 1;
  auto* path = static_cast<char*>(arena_alloc(&status_arena, size));
  snprintf(path, size, "%s%s", base, rest);
  return path;
}

// XDG_name when it is an absolute path, else the home directory and
// fallback.
const char* xdg_directory(const char* name, const char* fallback) {
  const char* dir = getenv(name);
  if (dir != nullptr && dir[0] == '/') return dir;
  return joined(home_directory(), fallback);
}

user_places users_own_places() {
  const char* config = xdg_directory("XDG_CONFIG_HOME", "/.config");
  const char* state = xdg_directory("XDG_STATE_HOME", "/.local/state");
  return {joined(config, "/oberlagtab"), joined(state, "/oberlag/spool"),
          joined(state, "/oberlag/records")};
}

// Whether the command line asks for --check, as getopt_long reads it (a
// long option may be cut to any unambiguous prefix, options may follow
// the patterns, and "--" ends them); an option's argument is passed over.
int asks_for_check(int argc, char** argv) {
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--") == 0) return 0;
    if (a[0] != '-' || a[1] == '\0') continue;
    if (a[1] == '-') {
      if (strncmp(a, "--c", 3) == 0 && strncmp("--check", a, strlen(a)) == 0) return 1;
      if (strncmp(a, "--o", 3) == 0 && strchr(a, '=') == nullptr) i++;  // --on DATE
      continue;
    }
    // A cluster of letters; one that takes an argument takes the rest,
    // or the next word when it is the last.
    for (const char* c = a + 1; *c != '\0'; c++)
      if (strchr("tSr", *c) != nullptr) {
        if (c[1] == '\0') i++;
        break;
      }
  }
  return 0;
}

// What getopt_long found wrong: ':' for a missing argument, else an
// unknown option, a letter or a long one.
[[noreturn]] void bad_option(int opt, char** argv) {
  if (opt == ':') usage_error("option requires an argument: %s", argv[optind - 1]);
  if (optopt != 0) {
    char letter[3] = {'-', static_cast<char>(optopt), '\0'};
    usage_error("invalid option: %s", letter);
  }
  usage_error("invalid option: %s", argv[optind - 1]);
}

// The job of --output, which is then the one pattern.
char* output_job = nullptr;

void take_output_job() {
  if (output_job == nullptr) return;
  if (patterns_given) usage_error("--output names its job; no other job patterns are taken");
  args = static_cast<char**>(arena_alloc(&status_arena, sizeof(char*)));
  args[0] = output_job;
  nargs = 1;
  patterns_given = 1;
}

// The table, the spool and the records that the options name, or their
// defaults: --user changes the defaults, and what -t, -S and -r name
// still counts.
void settle_places(int user, const char* table_arg, const char* spool_arg, const char* record_arg,
                   int argc, char** argv) {
  user_places own = {nullptr, nullptr, default_recorddir};
  if (user) own = users_own_places();
  recorddir = chosen_records(record_arg, table_arg, spool_arg, own.records);
  records_named = record_arg != nullptr;
  if (table_arg == nullptr) table_arg = own.table;
  if (spool_arg == nullptr) spool_arg = own.spool;
  settle_paths_and_patterns(table_arg, spool_arg, argc, argv, optind);
  take_output_job();
}

// The format that a format option asks for; --prometheus=FILE and
// --output JOB also take their arguments.
int format_of_option(int opt) {
  switch (opt) {
    case 'j':
      return format_json;
    case 'p':
      prometheus_file = optarg;
      return format_prometheus;
    case 'c':
      return format_check;
    case 'H':
      return format_history;
    default:
      output_job = optarg;
      return format_output;
  }
}

}  // namespace

int records_named = 0;

void parse_status_options(int argc, char** argv) {
  check_mode = asks_for_check(argc, argv);
  opterr = 0;
  int given[nformats] = {};  // by format
  const char* on = nullptr;
  // A repeated -t or -S replaces the earlier one; only the last counts.
  const char* table_arg = nullptr;
  const char* spool_arg = nullptr;
  const char* record_arg = nullptr;
  int user = 0;
  int opt;
  // Options anywhere among the patterns, as GNU tools take them; getopt
  // moves the patterns behind them.
  while ((opt = getopt_long(argc, argv, ":t:S:r:Vh", long_options, nullptr)) != -1) {
    switch (opt) {
      case 't':
        table_arg = optarg;
        break;
      case 'S':
        spool_arg = optarg;
        break;
      case 'r':
        record_arg = optarg;
        break;
      case 'o':
        on = optarg;
        break;
      case 'j':
      case 'p':
      case 'c':
      case 'H':
      case 'O':
        given[format_of_option(opt)] = 1;
        break;
      case 'U':
        user = 1;
        break;
      case 'V':
        printf("oberlag-status (%s)\n", program_version);
        exit(0);
      case 'h':
        fputs(usage_text, stdout);
        exit(0);
      default:
        bad_option(opt, argv);
    }
  }
  output_format = chosen_format(given);
  report_day = chosen_day(on);
  report_time = static_cast<int64_t>(time(nullptr));
  patterns_given = optind < argc;
  settle_places(user, table_arg, spool_arg, record_arg, argc, argv);
}
