// oberlag-status's command line: its options, the format and the places
// they choose, and the usage text.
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
#include "status/printers.h"
#include "status/status.h"

int output_format = format_text;
char* prometheus_file = nullptr;
char* output_job = nullptr;
int report_day = -1;
int patterns_given = 0;
int64_t report_time = 0;

namespace {

constexpr const char* usage_text =
    "Usage:  oberlag-status [-t oberlagtab] [-S spooldir] [-r recorddir]\n"
    "                       [--user] [--on YYYY-MM-DD]\n"
    "                       [--json | --prometheus[=FILE] | --check | --history |\n"
    "                        --list]\n"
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
    " --list        Print each job's identifier, one a line (for completion)\n"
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

constexpr const char* short_options = ":t:S:r:Vh";
// The long options besides those of the formats.
constexpr option other_long_options[] = {
    {"on", required_argument, nullptr, 'o'},
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, 'V'},
    {"user", no_argument, nullptr, 'U'},
};
constexpr int nother_long_options = sizeof other_long_options / sizeof other_long_options[0];

// getopt_long's list: the options of report_formats, then the others.
const option* all_long_options() {
  size_t size = sizeof(option) * static_cast<size_t>(nreport_formats + nother_long_options + 1);
  auto* list = static_cast<option*>(arena_alloc(&status_arena, size));
  int n = 0;
  for (int f = 0; f < nreport_formats; f++) {
    const report_format& r = report_formats[f];
    if (r.option != nullptr) list[n++] = {r.option, r.has_arg, nullptr, r.letter};
  }
  for (const option& o : other_long_options) list[n++] = o;
  list[n] = {nullptr, 0, nullptr, 0};
  return list;
}

// given holds a bit for each format whose option was given; one at most
// may be.
int chosen_format(unsigned given) {
  int chosen = format_text;
  for (int f = 1; f < nreport_formats; f++) {
    if ((given & (1U << f)) == 0) continue;
    if (chosen != format_text)
      usage_error("--%s and --%s exclude each other", report_formats[chosen].option,
                  report_formats[f].option);
    chosen = f;
  }
  return chosen;
}

// The serial day of --on, or today's.
int chosen_day(const char* on) {
  if (on == nullptr) return local_today();
  int day = iso_day_of(on);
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

// What a long option's word (after its "--", without "=ARG") could name
// as getopt_long reads it: the option of that name, else every option it
// begins.  Sets *named to the option when it names one alone, and
// returns whether each it could name takes the next word as its argument.
int long_option_takes_word(const char* word, const option* list, const option** named) {
  size_t len = strlen(word);
  const option* begun = nullptr;
  int found = 0, all_required = 1;
  for (const option* o = list; o->name != nullptr; o++) {
    if (strncmp(o->name, word, len) != 0) continue;
    if (o->name[len] == '\0') {
      *named = o;
      return o->has_arg == required_argument;
    }
    begun = o;
    found++;
    all_required = all_required && o->has_arg == required_argument;
  }
  *named = found == 1 ? begun : nullptr;
  return found > 0 && all_required;
}

// Whether the short option letter takes an argument.
int letter_takes_argument(char letter) {
  const char* p = letter == ':' ? nullptr : strchr(short_options + 1, letter);
  return p != nullptr && p[1] == ':';
}

// Whether the command line asks for --check, as getopt_long reads it (a
// long option may be cut to any unambiguous prefix, options may follow
// the patterns, and "--" ends them); an option's argument is passed over.
int asks_for_check(int argc, char** argv, const option* list) {
  for (int i = 1; i < argc; i++) {
    const char* a = argv[i];
    if (strcmp(a, "--") == 0) return 0;
    if (a[0] != '-' || a[1] == '\0') continue;
    if (a[1] == '-') {
      // A word with "=ARG" is its option's whole: --check takes none.
      if (strchr(a, '=') != nullptr) continue;
      const option* named;
      if (long_option_takes_word(a + 2, list, &named)) i++;
      if (named != nullptr && strcmp(named->name, "check") == 0) return 1;
      continue;
    }
    // A cluster of letters; one that takes an argument takes the rest,
    // or the next word when it is the last.
    for (const char* c = a + 1; *c != '\0'; c++)
      if (letter_takes_argument(*c)) {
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

// The job of --output is then the one pattern.
void take_output_job() {
  if (output_job == nullptr) return;
  if (patterns_given) usage_error("--output names its job; no other job patterns are taken");
  settings.args = static_cast<char**>(arena_alloc(&status_arena, sizeof(char*)));
  settings.args[0] = output_job;
  settings.nargs = 1;
  patterns_given = 1;
}

// The table, the spool and the records that the options name, or their
// defaults: --user changes the defaults, and what -t, -S and -r name
// still counts.
void settle_places(int user, const char* table_arg, const char* spool_arg, const char* record_arg,
                   int argc, char** argv) {
  user_places own = {nullptr, nullptr, default_recorddir};
  if (user) own = users_own_places();
  settings.recorddir = chosen_records(record_arg, table_arg, spool_arg, own.records);
  records_named = record_arg != nullptr;
  if (report_formats[output_format].table_only) {
    // The table reader enters the spool directory; a report of the table
    // alone has it enter "/", so that a spool not made yet (a user's,
    // before the first run) is no error, and reads no record.
    spool_arg = "/";
    settings.recorddir = nullptr;
    records_named = 0;
  }
  if (table_arg == nullptr) table_arg = own.table;
  if (spool_arg == nullptr) spool_arg = own.spool;
  settle_paths_and_patterns(table_arg, spool_arg, argc, argv, optind);
  take_output_job();
}

// The format whose option getopt_long returned, its argument (of
// --prometheus=FILE, --output JOB) taken; what is none ends the program.
int format_of_option(int opt, char** argv) {
  for (int f = 0; f < nreport_formats; f++) {
    const report_format& r = report_formats[f];
    if (r.option == nullptr || r.letter != opt) continue;
    if (r.argument != nullptr) *r.argument = optarg;
    return f;
  }
  bad_option(opt, argv);
}

}  // namespace

int records_named = 0;

void parse_status_options(int argc, char** argv) {
  const option* long_options = all_long_options();
  check_mode = asks_for_check(argc, argv, long_options);
  opterr = 0;
  unsigned given = 0;  // a bit by format
  const char* on = nullptr;
  // A repeated -t or -S replaces the earlier one; only the last counts.
  const char* table_arg = nullptr;
  const char* spool_arg = nullptr;
  const char* record_arg = nullptr;
  int user = 0;
  int opt;
  // Options anywhere among the patterns, as GNU tools take them; getopt
  // moves the patterns behind them.
  while ((opt = getopt_long(argc, argv, short_options, long_options, nullptr)) != -1) {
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
        given |= 1U << format_of_option(opt, argv);
    }
  }
  output_format = chosen_format(given);
  report_day = chosen_day(on);
  report_time = static_cast<int64_t>(time(nullptr));
  patterns_given = optind < argc;
  settle_places(user, table_arg, spool_arg, record_arg, argc, argv);
}
