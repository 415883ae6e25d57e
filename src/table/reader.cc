// The table reader: logical lines, the four kinds of line, and the job
// and assignment records made from them.
#include <fcntl.h>
#include <fnmatch.h>
#include <regex.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calendar/calendar.h"
#include "fd/fd.h"
#include "log/log.h"
#include "settings/settings.h"
#include "table/table.h"
#include "table/table_inner.h"

int cur_line = 0;
void (*table_line_hook)(int, const char*) = nullptr;
int report_unrunnable = 0;

namespace {

// The settings that an assignment makes for the job lines below it, one
// row each: its variable, the parser of its value (-1 for a value it
// refuses, which the complaint says is not `what`), the job's field that
// holds it, and its value above the first assignment.  The assignment
// also goes to the jobs' environment, as any other does.
struct line_setting {
  const char* variable;
  int64_t (*parse)(const char* value);
  const char* what;
  int64_t job_record::*field;
  int64_t none;
};
constexpr line_setting line_settings[] = {
    {time_limit_variable, parse_duration, "a duration", &job_record::time_limit, 0},
};
constexpr int nline_settings = sizeof line_settings / sizeof line_settings[0];

// The settings of the jobs read from here on, by row: the value of the
// last assignment above, else the row's none.
int64_t settings_now[nline_settings];

void reset_line_settings() {
  for (int i = 0; i < nline_settings; i++) settings_now[i] = line_settings[i].none;
}

// 0 after reporting an assignment that names a setting with a value the
// setting refuses: the line is skipped, and the setting stays as it was.
int take_line_setting(const char* name, const char* value) {
  for (int i = 0; i < nline_settings; i++) {
    const line_setting& s = line_settings[i];
    if (strcmp(name, s.variable) != 0) continue;
    int64_t parsed = s.parse(value);
    if (parsed == -1) {
      report_error("%s: %s on line %d is not %s, skipping", settings.oberlagtab, s.variable,
                   cur_line, s.what);
      return 0;
    }
    settings_now[i] = parsed;
  }
  return 1;
}

// The four kinds of line, tried in this order; the first that matches
// decides.  Assignments come before jobs, so "x = 1 2 y z" is one.
constexpr const char* blank_pattern = "^[ \t]*($|#)";
constexpr const char* env_pattern = "^[ \t]*([^ \t=]+)[ \t]*=(.*)$";
constexpr const char* periodic_pattern =
    "^[ \t]*([[:digit:]]+)[ \t]+([[:digit:]]+)[ \t]+([^ \t/]+)[ \t]+([^ \t].*)$";
constexpr const char* named_pattern =
    "^[ \t]*(@[^ \t]+)[ \t]+([[:digit:]]+)[ \t]+([^ \t/]+)[ \t]+([^ \t].*)$";

// Compiled once per load; compiling costs several times the matching.
struct compiled_pattern {
  const char* source;
  regex_t re;
  int compiled;
};
compiled_pattern patterns[] = {
    {blank_pattern, {}, 0},
    {env_pattern, {}, 0},
    {periodic_pattern, {}, 0},
    {named_pattern, {}, 0},
};

FILE* table_file = nullptr;

[[noreturn]] void regex_failure() { fail_exit("Regex error reading %s", settings.oberlagtab); }

void compile_patterns() {
  for (auto& p : patterns) {
    if (p.compiled) continue;
    if (regcomp(&p.re, p.source, REG_EXTENDED) != 0) regex_failure();
    p.compiled = 1;
  }
}

// 1 and the groups cut out of line in place, 0 for no match; a failure
// ends the program.
int match_line(compiled_pattern* p, char* line, int ngroups, char** groups) {
  regmatch_t slots[5];
  int rc = regexec(&p->re, line, ngroups + 1, slots, 0);
  if (rc == REG_NOMATCH) return 0;
  if (rc != 0) regex_failure();
  for (int i = 1; i <= ngroups; i++) {
    if (slots[i].rm_so == -1) regex_failure();
    groups[i - 1] = line + slots[i].rm_so;
  }
  // Each group is followed by a separator or the end of the line, so
  // cutting one never shortens another.
  for (int i = 1; i <= ngroups; i++) line[slots[i].rm_eo] = '\0';
  return 1;
}

// What next_table_line found beyond the text it returns.
struct line_facts {
  int at_end;      // the end of the file ended the line
  int overlong;    // longer than longest_table_line(): the text holds
                   // its first longest_table_line() bytes and its last
  int first_word;  // its first byte that is no blank or tab, or -1
};

// A logical line as it is read: its text, as long as there is room for
// it (longest_table_line(), asked once a line), and its last byte.
struct line_reader {
  arena_text text;
  size_t room;
  char last;
  line_facts* facts;
};

void keep_byte(line_reader* r, int c) {
  if (r->facts->first_word == -1 && c != ' ' && c != '\t') r->facts->first_word = c;
  if (r->text.len < r->room)
    text_append(&r->text, static_cast<char>(c));
  else
    r->facts->overlong = 1;
  r->last = static_cast<char>(c);
}

// The next logical line, in line_arena.  A backslash before a newline
// joins the lines with one space; other backslashes are dropped, and so
// are NUL bytes.
char* next_table_line(line_facts* f) {
  *f = {0, 0, -1};
  line_reader r = {{}, longest_table_line(), '\0', f};
  text_start(&r.text, &line_arena);
  int pending = -1;  // none
  for (;;) {
    int c = getc_unlocked(table_file);
    if (c == EOF || (c == '\n' && pending != '\\')) {
      if (c == EOF) f->at_end = 1;
      if (pending != -1) keep_byte(&r, pending);
      break;
    }
    if (pending == '\n')
      keep_byte(&r, ' ');
    else if (pending != -1 && pending != '\\')
      keep_byte(&r, pending);
    pending = c == '\0' ? -1 : c;
  }
  if (ferror(table_file)) fail_exit_errno("Error reading %s", settings.oberlagtab);
  if (f->overlong) text_append(&r.text, r.last);
  r.text.text[r.text.len] = '\0';
  return r.text.text;
}

job_record* new_job(int period_days, int period_kind, int delay, const char* name,
                    const char* command) {
  auto* job = static_cast<job_record*>(arena_alloc(&table_arena, sizeof(job_record)));
  *job = {.period_days = period_days,
          .period_kind = period_kind,
          .delay_min = delay,
          .name = arena_strdup(&table_arena, name, strlen(name)),
          .shell_command = arena_strdup(&table_arena, command, strlen(command)),
          .line_no = cur_line,
          .arg_index = pattern_index(name),
          .job_no = job_count++,
          .next_rec = nullptr,
          .env_upto = env_list_tail,
          .stamp_owner = job,
          .time_limit = 0};
  for (int i = 0; i < nline_settings; i++) job->*line_settings[i].field = settings_now[i];
  return job;
}

// A job whose identifier names no file of its own could never be run:
// reported like any other faulty line, so that -T finds it.
int usable_identifier(const char* name) {
  if (names_spool_file(name)) return 1;
  report_error("%s: unusable job identifier on line %d, skipping", settings.oberlagtab, cur_line);
  return 0;
}

// The reader's complaint about a job that could never be executed, for
// -T and oberlag-status: a run gives it up instead.
void report_if_unrunnable(const job_record* job) {
  size_t len = strlen(job->shell_command);
  if (len > longest_exec_string()) {
    report_error("%s: command on line %d too long to execute (%zu bytes, at most %zu)",
                 settings.oberlagtab, cur_line, len, longest_exec_string());
    return;
  }
  exec_size size = shell_exec_size(job, env_bytes_above, env_count_above);
  if (!exec_fits(&size))
    report_error(
        "%s: environment of the job on line %d too large to execute (%zu bytes with the "
        "command, at most %zu)",
        settings.oberlagtab, cur_line, exec_bytes(&size), exec_space());
}

void append_job(job_record* job) {
  if (report_unrunnable) report_if_unrunnable(job);
  if (first_job_rec == nullptr)
    first_job_rec = job;
  else
    job_list_tail->next_rec = job;
  job_list_tail = job;
}

void report_assignment_too_long() {
  // The kernel refuses a program whose environment holds a longer string
  // (E2BIG), so such an assignment would make every later job fail.
  report_error("%s: assignment on line %d too long to pass to a job, skipping", settings.oberlagtab,
               cur_line);
}

// A line too long to run, refused unmatched, unless it is blank or a
// comment.  Whether it is an assignment shows in its first bytes, which
// the text holds whole (its last byte follows them).
void refuse_overlong(const char* line, const line_facts* f) {
  if (f->first_word == -1 || f->first_word == '#') return;
  size_t head = longest_table_line();
  size_t blanks = strspn(line, " \t");
  size_t name = strcspn(line + blanks, " \t=");
  size_t eq = blanks + name;
  while (eq < head && (line[eq] == ' ' || line[eq] == '\t')) eq++;
  if (name > 0 && eq < head && line[eq] == '=') {
    report_assignment_too_long();
    return;
  }
  report_error("%s: line too long to run on line %d (over %zu bytes), skipping",
               settings.oberlagtab, cur_line, head);
}

void add_env_assignment(const char* name, const char* value) {
  size_t name_len = strlen(name);
  size_t value_len = strlen(value);
  if (name_len + 1 + value_len > longest_exec_string()) {
    report_assignment_too_long();
    return;
  }
  if (!take_line_setting(name, value)) return;
  char* text = static_cast<char*>(arena_alloc(&table_arena, name_len + 1 + value_len + 1));
  memcpy(text, name, name_len);
  text[name_len] = '=';
  memcpy(text + name_len + 1, value, value_len);
  text[name_len + 1 + value_len] = '\0';

  auto* env = static_cast<env_record*>(arena_alloc(&table_arena, sizeof(env_record)));
  // Its slot and prev_same are name_assignment's.
  *env = {.assignment = text,
          .next_rec = nullptr,
          .len = name_len + 1 + value_len,
          .ordinal = env_list_tail != nullptr ? env_list_tail->ordinal + 1 : 1,
          .slot = -1,
          .prev_same = nullptr};
  name_assignment(env, name_len);
  if (first_env_rec == nullptr)
    first_env_rec = env;
  else
    env_list_tail->next_rec = env;
  env_list_tail = env;
}

void add_periodic_job(char** groups) {
  int period = parse_count(groups[0]);
  int delay = parse_count(groups[1]);
  if (period == -1 || delay == -1) {
    report_error("%s: number out of range on line %d, skipping", settings.oberlagtab, cur_line);
    return;
  }
  if (!usable_identifier(groups[2])) return;
  append_job(new_job(period, period_numeric, delay, groups[2], groups[3]));
}

void add_named_job(char** groups) {
  int delay = parse_count(groups[1]);
  if (delay == -1) {
    report_error("%s: number out of range on line %d, skipping", settings.oberlagtab, cur_line);
    return;
  }
  int kind = named_period_kind(groups[0]);
  if (kind == -1) {
    report_error("%s: Unknown named period on line %d, skipping", settings.oberlagtab, cur_line);
    return;
  }
  if (!usable_identifier(groups[2])) return;
  append_job(new_job(0, kind, delay, groups[2], groups[3]));
}

void parse_line(char* line, const line_facts* f) {
  cur_line++;
  if (table_line_hook != nullptr) table_line_hook(cur_line, line);
  if (f->overlong) {
    refuse_overlong(line, f);
    return;
  }
  char* groups[4];
  if (match_line(&patterns[0], line, 0, groups)) return;
  if (match_line(&patterns[1], line, 2, groups)) {
    add_env_assignment(groups[0], groups[1]);
    return;
  }
  if (match_line(&patterns[2], line, 4, groups)) {
    add_periodic_job(groups);
    return;
  }
  if (match_line(&patterns[3], line, 4, groups)) {
    add_named_job(groups);
    return;
  }
  report_error("Invalid syntax in %s on line %d - skipping this line", settings.oberlagtab,
               cur_line);
}

}  // namespace

namespace {

int spool_fd = -1;

}  // namespace

int names_spool_file(const char* name) {
  // Asked while the table is read.
  static long name_max = 0;
  if (name_max == 0) {
    name_max = fpathconf(spool_fd, _PC_NAME_MAX);
    if (name_max == -1) name_max = NAME_MAX;
  }
  return strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
         static_cast<long>(strlen(name)) <= name_max;
}

int64_t parse_duration(const char* text) {
  const char* p = text + strspn(text, " \t");
  const char* end = p + strcspn(p, " \t");
  if (end[strspn(end, " \t")] != '\0') return -1;
  if (p == end) return 0;
  size_t digits = strspn(p, "0123456789");
  if (digits == 0 || digits > 10) return -1;
  char number[16];
  memcpy(number, p, digits);
  number[digits] = '\0';
  int value = parse_count(number);
  if (value == -1) return -1;
  const char* unit = p + digits;
  if (unit == end) return static_cast<int64_t>(value) * 60;
  if (unit + 1 != end) return -1;
  switch (*unit) {
    case 's':
      return value;
    case 'm':
      return static_cast<int64_t>(value) * 60;
    case 'h':
      return static_cast<int64_t>(value) * 3600;
    case 'd':
      return static_cast<int64_t>(value) * 86400;
    default:
      return -1;
  }
}

int parse_count(const char* digits) {
  errno = 0;
  char* end;
  long long value = strtoll(digits, &end, 10);
  if (errno == ERANGE || value < 0 || value > 2147483647) return -1;
  return static_cast<int>(value);
}

int pattern_index(const char* name) {
  for (int i = 0; i < settings.nargs; i++) {
    int rc = fnmatch(settings.args[i], name, 0);
    if (rc == 0) return i;
    if (rc != FNM_NOMATCH) fail_exit("fnmatch() error");
  }
  return -1;
}

void load_table(int start_dir_fd, int spool_dir_fd) {
  spool_fd = spool_dir_fd;
  first_job_rec = job_list_tail = nullptr;
  first_env_rec = env_list_tail = nullptr;
  job_count = 0;
  table_loads++;
  cur_line = 0;
  reset_line_settings();

  // The table's path is relative to where the program was started.
  int fd = openat(start_dir_fd, settings.oberlagtab, O_RDONLY | O_CLOEXEC);
  table_file = fd != -1 ? fdopen(fd, "r") : nullptr;
  if (table_file == nullptr) {
    int open_errno = errno;
    close_keeping_errno(fd);  // read-only: nothing of ours is lost
    errno = open_errno;
    fail_exit_errno("Error opening %s", settings.oberlagtab);
  }

  init_arena(&table_arena);
  init_arena(&line_arena);
  compile_patterns();
  start_env_names();

  line_facts facts = {0, 0, -1};
  while (!facts.at_end) {
    char* line = next_table_line(&facts);
    parse_line(line, &facts);
    rewind_arena(&line_arena);
  }

  if (fclose(table_file) != 0) fail_exit_errno("Error closing %s", settings.oberlagtab);
  table_file = nullptr;
  link_same_names();
}
