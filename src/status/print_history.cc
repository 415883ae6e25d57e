// --history: the runs that each job's record keeps, newest first, as a
// table of text.
#include <cstdio>

#include "arena/arena.h"
#include "status/printers.h"
#include "status/status.h"

namespace {

// Prints the kept runs in two passes, because the column widths depend on every line. The first
// pass turns each run into text cells held in the arena and fits the table to them; the second
// prints the headings and then the same cells. Warnings follow the table.
constexpr int ncolumns = 8;
constexpr const char* headings[ncolumns] = {"JOB",    "START",  "END",  "DURATION",
                                            "RESULT", "OUTPUT", "MAIL", "LINE"};

struct history_line {
  char cell[ncolumns][64];
};

void fill_line(const status_row* row, const run_entry& e, history_line* l) {
  copy_whole_characters(l->cell[0], sizeof l->cell[0], shown_as_text(row->job->name));
  // A skipped entry, or one whose start is 0, has no run to measure: start, duration, output and
  // mail become "-", while end and result are still filled in.
  int ran = e.result != result_skipped && e.start != 0;
  if (ran)
    format_time(e.start, l->cell[1], sizeof l->cell[1]);
  else
    snprintf(l->cell[1], sizeof l->cell[1], "-");
  format_time(e.end, l->cell[2], sizeof l->cell[2]);
  // An end before the start counts as 0 seconds, never as a negative duration.
  if (ran)
    format_duration(e.end > e.start ? e.end - e.start : 0, l->cell[3], sizeof l->cell[3]);
  else
    snprintf(l->cell[3], sizeof l->cell[3], "-");
  format_outcome(e.result, e.code, l->cell[4], sizeof l->cell[4]);
  if (ran && e.output_bytes >= 0)
    snprintf(l->cell[5], sizeof l->cell[5], "%lld", static_cast<long long>(e.output_bytes));
  else
    snprintf(l->cell[5], sizeof l->cell[5], "-");
  snprintf(l->cell[6], sizeof l->cell[6], "%s", ran ? mail_names[e.mail] : "-");
  if (e.line > 0)
    snprintf(l->cell[7], sizeof l->cell[7], "%d", e.line);
  else
    snprintf(l->cell[7], sizeof l->cell[7], "-");
}

// The line's cells, as the table writer takes them.
void line_cells(const history_line* l, const char** cells) {
  // The pointers lead into l itself, so the line must outlive their use.
  for (int i = 0; i < ncolumns; i++) cells[i] = l->cell[i];
}

}  // namespace

void print_history() {
  int count = 0;
  // The test must match that of the filling loop, since count sizes the array written there.
  for (int r = 0; r < nrows; r++)
    if (rows[r].job->stamp_owner == rows[r].job) count += rows[r].record.nhistory;
  // The extra element keeps the size above zero when no run is kept.
  auto* lines = static_cast<history_line*>(
      arena_alloc(&status_arena, sizeof(history_line) * static_cast<size_t>(count + 1)));
  text_table table;
  start_text_table(&table, ncolumns, headings);
  const char* cells[ncolumns];
  int n = 0;
  // Lines that share an identifier share its record: it is shown once.
  for (int r = 0; r < nrows; r++) {
    if (rows[r].job->stamp_owner != rows[r].job) continue;
    for (int h = 0; h < rows[r].record.nhistory; h++, n++) {
      fill_line(&rows[r], rows[r].record.history[h], &lines[n]);
      line_cells(&lines[n], cells);
      fit_text_line(&table, cells);
    }
  }
  put_text_line(&table, headings, nullptr);
  for (int l = 0; l < n; l++) {
    line_cells(&lines[l], cells);
    put_text_line(&table, cells, nullptr);
  }
  print_warnings();
}
