// The warnings about the table: what the reader reports while it loads,
// and what the stamps and records say of each job, in line order.

#include <syslog.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "calendar/calendar.h"
#include "log/log.h"
#include "settings/settings.h"
#include "status/status.h"

table_warning* first_warning = nullptr;
int nwarnings = 0;

namespace {

table_warning* last_warning = nullptr;

int in_line_order(const void* a, const void* b) {
  const table_warning* x = *static_cast<table_warning* const*>(a);
  const table_warning* y = *static_cast<table_warning* const*>(b);
  if (x->line_no != y->line_no) return x->line_no < y->line_no ? -1 : 1;
  return x->seq < y->seq ? -1 : x->seq > y->seq;
}

// What the line hook saw of the line now being classified; the reader's
// verdict on it shows only afterwards, as a new tail of one of its lists.
struct pending_line {
  int line_no;
  char* period_word;  // the first word when it begins with "@", or null
  job_record* job_tail;
  env_record* env_tail;
};
pending_line pending = {0, nullptr, nullptr, nullptr};

void check_assignment(int line_no, const char* assignment) {
  const char* eq = strchr(assignment, '=');
  const char* value = eq + 1;
  int name_len = static_cast<int>(eq - assignment);
  if (*value == ' ' || *value == '\t')
    add_warning(line_no,
                "the value of %.*s begins with a blank, which is kept as "
                "part of it",
                name_len, assignment);
  if (name_len == 6 && strncmp(assignment, "MAILTO", 6) == 0 && *value == '-')
    add_warning(line_no,
                "MAILTO value `%s' begins with \"-\": the mailer would read "
                "it as an option",
                value);
}

static_assert(significant_period_chars == 7, "the warning says seven");

// Looks at what the reader made of the pending line.
void settle_pending() {
  if (pending.line_no == 0) return;
  if (env_list_tail != pending.env_tail)
    check_assignment(pending.line_no, env_list_tail->assignment);
  const named_period* named = job_list_tail != pending.job_tail && pending.period_word != nullptr
                                  ? named_period_of(job_list_tail->period_kind)
                                  : nullptr;
  if (named != nullptr) {
    const char* meant = named->word;
    if (strcmp(pending.period_word, meant) != 0)
      add_warning(pending.line_no,
                  "period `%s' is read as %s: only its first seven "
                  "characters count",
                  pending.period_word, meant);
  }
  pending.line_no = 0;
}

void look_at_line(int line_no, const char* line) {
  settle_pending();
  pending.line_no = line_no;
  pending.job_tail = job_list_tail;
  pending.env_tail = env_list_tail;
  pending.period_word = nullptr;

  size_t len = strlen(line);
  if (len > 0 && line[len - 1] == '\r')
    add_warning(line_no,
                "the line ends in a carriage return (written on another "
                "system?)");

  const char* word = line + strspn(line, " \t");
  if (*word == '@') {
    size_t word_len = strcspn(word, " \t");
    pending.period_word = arena_strdup(&status_arena, word, word_len);
  }
}

// The reader's complaints about a line carry that line's number, which
// is cur_line while it reads; anything else it says ends the program, and
// goes to standard error as the scheduler's -T would show it.
void take_message(int level, const char* text, const char* reason) {
  char tag[32];
  snprintf(tag, sizeof tag, " on line %d", cur_line);
  if (level == LOG_ERR && reason == nullptr && cur_line > 0 && strstr(text, tag) != nullptr) {
    add_warning(cur_line, "%s", text);
    return;
  }
  if (reason != nullptr)
    fprintf(stderr, "%s: %s: %s\n", program_name, shown_as_text(text), reason);
  else
    fprintf(stderr, "%s: %s\n", program_name, shown_as_text(text));
}

}  // namespace

void add_warning(int line_no, const char* fmt, ...) {
  char text[512];
  va_list ap;
  va_start(ap, fmt);
  int len = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (len < 0) len = 0;
  if (len >= static_cast<int>(sizeof text)) len = sizeof text - 1;

  auto* w = static_cast<table_warning*>(arena_alloc(&status_arena, sizeof(table_warning)));
  w->line_no = line_no;
  w->seq = nwarnings;
  w->text = arena_strdup(&status_arena, text, static_cast<size_t>(len));
  w->next = nullptr;
  // Appended: placing each in line order at once would walk the list
  // every time.
  if (first_warning == nullptr)
    first_warning = w;
  else
    last_warning->next = w;
  last_warning = w;
  nwarnings++;
}

void sort_warnings() {
  if (nwarnings < 2) return;
  auto* all = static_cast<table_warning**>(
      // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
      arena_alloc(&status_arena, sizeof(table_warning*) * static_cast<size_t>(nwarnings)));
  int n = 0;
  for (table_warning* w = first_warning; w != nullptr; w = w->next) all[n++] = w;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  qsort(all, static_cast<size_t>(n), sizeof(table_warning*), in_line_order);
  for (int i = 0; i + 1 < n; i++) all[i]->next = all[i + 1];
  all[n - 1]->next = nullptr;
  first_warning = all[0];
  last_warning = all[n - 1];
}

void watch_table_reader() {
  message_hook = take_message;
  table_line_hook = look_at_line;
}

void check_loaded_table() {
  settle_pending();
  table_line_hook = nullptr;

  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec)
    if (j->stamp_owner != j)
      add_warning(j->line_no,
                  "job `%s' shares its identifier, and so its timestamp "
                  "file, with line %d",
                  j->name, j->stamp_owner->line_no);
}

void check_row(const status_row* row) {
  const job_record* job = row->job;
  if (row->stamp.state == stamp_date && row->stamp.last > report_day) {
    char stamp[24], today[24];
    format_iso_day(row->stamp.last, stamp, sizeof stamp);
    format_iso_day(report_day, today, sizeof today);
    add_warning(job->line_no, "the timestamp of job `%s' is dated %s, after %s", job->name, stamp,
                today);
  }
  if (row->stamp.state == stamp_blocked)
    add_warning(job->line_no,
                "timestamp file of job `%s': not a regular file but a %s; "
                "oberlag skips the job at every run",
                job->name, kind_names[row->stamp.kind]);
  // Lines of one identifier share one file: its error is told once, on
  // the first of them.  A reader who may not open the stamps (they are
  // 0600) and has their dates from the record lacks nothing.
  int told_by_record = row->stamp.denied && row->due_from == due_from_record;
  if (row->stamp.state == stamp_unreadable && job->stamp_owner == job && !told_by_record)
    add_warning(job->line_no, "timestamp file of job `%s': %s", job->name, row->stamp.error);
}
