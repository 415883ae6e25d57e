// --check: the one line of a monitoring plugin and its exit status, and
// how the program's errors are told under --check.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "settings/settings.h"
#include "status/printers.h"
#include "status/status.h"

int check_mode = 0;

namespace {

// The list of jobs stops short of this many bytes, so that the line
// stays one that a monitoring screen can show whole.
constexpr int list_limit = 200;

constexpr const char* level_names[] = {"OK", "WARNING", "CRITICAL", "UNKNOWN"};

int line_printed = 0;

// Appends the text to buf, keeping it NUL-terminated and cut between
// characters.  A character that would break the line, or end its text
// where an agent reads performance data (an identifier may hold controls,
// C1 bytes too, and "|"), becomes "?".
void append(char* buf, int size, const char* text) {
  int len = static_cast<int>(strlen(buf));
  int control;
  for (int n; *text != '\0'; text += n) {
    n = character_length(text, &control);
    int replaced = control || *text == '|';
    int taken = replaced ? 1 : n;
    if (len + taken > size - 1) break;
    if (replaced)
      buf[len] = '?';
    else
      memcpy(buf + len, text, static_cast<size_t>(n));
    len += taken;
  }
  buf[len] = '\0';
}

struct verdict {
  int level;  // check_ok ...
  char text[256];
};

// Adds one problem of a level to the job's verdict, " and " between two.
void add_problem(verdict* v, int level, const char* text) {
  if (v->text[0] != '\0') append(v->text, sizeof v->text, " and ");
  append(v->text, sizeof v->text, text);
  if (level > v->level) v->level = level;
}

int ever_started(const run_record* r) {
  for (int i = 0; i < r->nhistory; i++)
    if (r->history[i].start != 0) return 1;
  return r->start != 0 || r->last_start != 0;
}

// What is wrong with the row's job, and how badly.
void judge(const status_row* row, verdict* v) {
  v->level = check_ok;
  v->text[0] = '\0';
  const run_record* r = &row->record;
  int64_t limit = longest_period_days(row->job);
  if (limit < 1) limit = 1;
  char text[96];
  // Its last run failed, or it cannot run at all: CRITICAL.  One that a
  // stop ended did not fail, and runs again: WARNING, until it has.
  if (r->last_result > result_ok) {
    format_result(r, text, sizeof text);
    add_problem(v, r->last_result == result_stopped ? check_warning : check_critical, text);
  }
  if (row->stamp.state == stamp_blocked) {
    snprintf(text, sizeof text, "blocked (%s)", kind_names[row->stamp.kind]);
    add_problem(v, check_critical, text);
  }
  // A reader without root cannot open the stamps at all: that is no fault
  // of the job's, and the records still tell the rest.
  if (row->stamp.state == stamp_unreadable && !row->stamp.denied)
    add_problem(v, check_critical, "unreadable timestamp");
  if (r->first_seen > 0 && !ever_started(r) && r->state != state_selected &&
      r->state != state_started && report_time - r->first_seen > limit * 86400) {
    char since[32];
    format_time(r->first_seen, since, sizeof since);
    snprintf(text, sizeof text, "never ran since %.10s", since);
    add_problem(v, check_critical, text);
  }
  // Late, stuck or cut short, or its output lost: WARNING.
  if (row->overdue > limit) {
    snprintf(text, sizeof text, "overdue %d day%s", row->overdue, row->overdue == 1 ? "" : "s");
    add_problem(v, check_warning, text);
  }
  if (row->state == run_running && r->start > 0 && report_time - r->start > limit * 86400) {
    char took[32];
    format_duration(report_time - r->start, took, sizeof took);
    snprintf(text, sizeof text, "stuck for %s", took);
    add_problem(v, check_warning, text);
  }
  if (row->state == run_interrupted) add_problem(v, check_warning, "interrupted");
  // Skipped run after run because something else holds the lock: named,
  // so that whoever reads the line can end it.
  if (r->state == state_locked && r->locked_since > 0 &&
      report_time - r->locked_since > limit * 86400) {
    char since[32];
    format_time(r->locked_since, since, sizeof since);
    char holder[96];
    format_holder(&row->stamp, holder, sizeof holder);
    char locked[192];
    snprintf(locked, sizeof locked, "skipped for a lock since %.10s%s%s", since,
             holder[0] != '\0' ? ", held by " : "", holder);
    add_problem(v, check_warning, locked);
  }
  if (r->last_result != result_none && r->last_mail == mail_failed)
    add_problem(v, check_warning, "mail failed");
}

// Nothing can be told of the row's job: no date and no record.
int nothing_known(const status_row* row) {
  return row->due_from == due_from_none && row->record.state == state_none &&
         row->stamp.state == stamp_unreadable;
}

void put_perfdata(int jobs, int failed, int overdue, int running) {
  // Thresholds in the plugins' range form: any failed job is critical,
  // any overdue one a warning.
  printf(" | 'jobs'=%d;;;0 'failed'=%d;;0;0;%d 'overdue'=%d;0;;0;%d 'running'=%d;;;0;%d", jobs,
         failed, jobs, overdue, jobs, running, jobs);
}

void say_unknown_at_exit() {
  if (line_printed) return;
  char text[error_text_limit + 8] = "";
  append(text, sizeof text,
         last_error_text[0] != '\0' ? last_error_text : "no report could be made");
  printf("OBERLAG UNKNOWN - %s\n", text);
  fflush(stdout);
}

}  // namespace

void report_failed(const char* fmt, ...) {
  char message[error_text_limit];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(message, sizeof message, fmt, ap);
  va_end(ap);
  fprintf(stderr, "%s: %s\n", program_name, message);
  if (check_mode) {
    memcpy(last_error_text, message, sizeof message);
    exit(check_unknown);
  }
  exit(2);
}

void tell_fatal_errors_as_unknown() {
  fatal_exit_status = check_unknown;
  if (atexit(say_unknown_at_exit) != 0) {
    // Without it only standard error tells; the status still says 3.
  }
}

int print_check() {
  char list[list_limit + 8] = "";
  int level = check_ok;
  int failing = 0, failed = 0, overdue = 0, running = 0, unknown = 0;
  int cut = 0;
  int njobs = 0;
  for (int i = 0; i < nrows; i++) {
    const status_row* row = &rows[i];
    // Lines that share an identifier are one job, with one record.
    if (row->job->stamp_owner != row->job) continue;
    njobs++;
    verdict v;
    judge(row, &v);
    unknown += row->due_from == due_from_none && row->stamp.denied;
    failed += v.level == check_critical;
    overdue += row->overdue > 0;
    running += row->state == run_running;
    if (v.level == check_ok) continue;
    if (v.level > level) level = v.level;
    failing++;
    if (cut) continue;
    char entry[512] = "";
    append(entry, sizeof entry, failing > 1 ? ", " : ": ");
    append(entry, sizeof entry, row->job->name);
    append(entry, sizeof entry, " ");
    append(entry, sizeof entry, v.text);
    if (strlen(list) + strlen(entry) > list_limit) {
      append(list, sizeof list, failing > 1 ? ", ..." : ": ...");
      cut = 1;
    } else {
      append(list, sizeof list, entry);
    }
  }
  line_printed = 1;
  int all_unknown = njobs > 0;
  for (int i = 0; i < nrows; i++) all_unknown &= nothing_known(&rows[i]);
  const char* jobs = njobs == 1 ? "job" : "jobs";
  if (all_unknown) {
    printf("OBERLAG UNKNOWN - %d %s, nothing known of them: timestamps not readable%s", njobs, jobs,
           records_in_use ? " and no run records" : ", no run records read");
    put_perfdata(njobs, failed, overdue, running);
    putchar('\n');
    return check_unknown;
  }
  if (failing == 0)
    printf("OBERLAG OK - %d %s", njobs, jobs);
  else
    printf("OBERLAG %s - %d of %d %s%s", level_names[level], failing, njobs, jobs, list);
  if (unknown > 0)
    printf("; due dates unknown for %d: timestamps not readable, no record", unknown);
  put_perfdata(njobs, failed, overdue, running);
  putchar('\n');
  return level;
}
