#include <cstdio>
#include <cstring>

#include "status/status.h"

namespace {

// The list of failing jobs stops short of this many bytes, so that the
// summary stays one line that a monitoring screen can show whole.
constexpr int list_limit = 200;

// Appends the text to buf, keeping it NUL-terminated; bytes that would
// break the line (an identifier may hold control characters) become "?".
void append(char* buf, int size, const char* text) {
  int len = static_cast<int>(strlen(buf));
  for (; *text != '\0' && len < size - 1; text++)
    buf[len++] = static_cast<unsigned char>(*text) < 0x20 || *text == 0x7f ? '?' : *text;
  buf[len] = '\0';
}

// Adds one problem to the row's text, " and " between two.
void add_problem(char* buf, int size, const char* text) {
  if (buf[0] != '\0') append(buf, size, " and ");
  append(buf, size, text);
}

// What is wrong with the row's job, as a text; empty when nothing is.
void find_problems(const status_row* row, char* buf, int size) {
  buf[0] = '\0';
  const run_record* r = &row->record;
  int64_t limit = longest_period_days(row->job);
  if (limit < 1) limit = 1;
  char text[64];
  if (r->last_result > result_ok) {
    format_result(r, text, sizeof text);
    add_problem(buf, size, text);
  }
  if (row->overdue > limit) {
    snprintf(text, sizeof text, "overdue %d day%s", row->overdue, row->overdue == 1 ? "" : "s");
    add_problem(buf, size, text);
  }
  if (row->state == run_running && r->start > 0 && report_time - r->start > limit * 86400) {
    char took[32];
    format_duration(report_time - r->start, took, sizeof took);
    snprintf(text, sizeof text, "stuck for %s", took);
    add_problem(buf, size, text);
  }
  if (row->state == run_interrupted) add_problem(buf, size, "interrupted");
  if (row->stamp.state == stamp_blocked) {
    snprintf(text, sizeof text, "blocked (%s)", kind_names[row->stamp.kind]);
    add_problem(buf, size, text);
  }
  // A reader without root cannot open the stamps at all: that is no
  // fault of the job's, and the records still tell the rest.
  if (row->stamp.state == stamp_unreadable && !row->stamp.denied)
    add_problem(buf, size, "unreadable timestamp");
}

}  // namespace

int print_check() {
  char list[list_limit + 8] = "";
  int failing = 0;
  int cut = 0;
  int denied = 0;
  for (int i = 0; i < nrows; i++) {
    char problems[256];
    find_problems(&rows[i], problems, sizeof problems);
    denied |= rows[i].stamp.denied && rows[i].due_from == due_from_none;
    if (problems[0] == '\0') continue;
    failing++;
    if (cut) continue;
    char entry[512] = "";
    append(entry, sizeof entry, failing > 1 ? ", " : ": ");
    append(entry, sizeof entry, rows[i].job->name);
    append(entry, sizeof entry, " ");
    append(entry, sizeof entry, problems);
    if (strlen(list) + strlen(entry) > list_limit) {
      append(list, sizeof list, failing > 1 ? ", ..." : ": ...");
      cut = 1;
    } else {
      append(list, sizeof list, entry);
    }
  }
  const char* jobs = nrows == 1 ? "job" : "jobs";
  if (failing == 0)
    printf("OBERLAG OK - %d %s", nrows, jobs);
  else
    printf("OBERLAG WARNING - %d of %d %s%s", failing, nrows, jobs, list);
  // Who cannot read the stamps (no root) learns nothing of due dates;
  // the records still tell of results and states.
  if (denied) fputs("; due dates unknown: timestamps not readable", stdout);
  putchar('\n');
  return failing > 0;
}
