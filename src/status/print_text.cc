// The text report: a table of the rows, in colour at a terminal, and the
// table's warnings after it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "settings/settings.h"
#include "stamp/stamp.h"
#include "status/printers.h"
#include "status/status.h"

namespace {

// The three columns of the last run appear when there are records.
constexpr int ncolumns = 11;
// These index the headings, the cells and the widths alike, so a column that moves must move in
// headings and in fill_cells too. Columns 0 to 6 are addressed there by plain numbers.
constexpr int col_result = 7;
constexpr int col_duration = 8;
constexpr int col_success = 9;
constexpr int col_state = 10;
constexpr const char* headings[ncolumns] = {"JOB",      "PERIOD",       "DELAY",   "LAST RUN",
                                            "DUE",      "NEXT DUE",     "OVERDUE", "RESULT",
                                            "DURATION", "LAST SUCCESS", "STATE"};

constexpr const char* colour_heading = "\033[1m";
constexpr const char* colour_due = "\033[33m";
constexpr const char* colour_overdue = "\033[31m";
constexpr const char* colour_running = "\033[32m";
constexpr const char* colour_warning = "\033[35m";

// Colour only for a person at a terminal who has not asked for none.
int wants_colour(int fd) {
  // An empty NO_COLOR counts as not set. A missing TERM turns colour off just as "dumb" does.
  if (!isatty(fd)) return 0;
  const char* no_colour = getenv("NO_COLOR");
  if (no_colour != nullptr && *no_colour != '\0') return 0;
  const char* term = getenv("TERM");
  return term != nullptr && strcmp(term, "dumb") != 0;
}

// A cell usually points into buf of the same struct, so a filled row_cells must stay where it is:
// a copy would still point into the original. A null colour leaves the cell plain.
struct row_cells {
  char buf[ncolumns][64];
  const char* cell[ncolumns];
  const char* colour[ncolumns];
};

// Returns either a fixed word or buf, which is written only for a real date. The order matters: a
// blocked stamp is named by its kind before the day in row->last is looked at.
const char* last_run_text(const status_row* row, char* buf, int size) {
  if (row->stamp.state == stamp_blocked) return kind_names[row->stamp.kind];
  if (row->due_from == due_from_none) return "unreadable";
  if (row->last == stamp_unknown) return "never";
  if (row->last <= 0) return "garbled";
  format_iso_day(row->last, buf, size);
  return buf;
}

const char* due_text(const status_row* row) {
  if (row->stamp.state == stamp_blocked) return "blocked";
  return row->due == -1 ? "?" : row->due ? "yes" : "no";
}

// "-" for none, "?" for what an unreadable stamp hides.
const char* none_text(const status_row* row) {
  return row->due_from == due_from_none && row->stamp.state == stamp_unreadable ? "?" : "-";
}

void fill_cells(const status_row* row, row_cells* c) {
  for (int i = 0; i < ncolumns; i++) {
    c->cell[i] = c->buf[i];
    c->colour[i] = nullptr;
  }
  // The name is pointed to, not copied, so the 64 bytes of buf do not cut it. The pointer is used
  // again when print_text writes the lines, after all rows are filled.
  c->cell[0] = shown_as_text(row->job->name);
  format_period(row->job, c->buf[1], sizeof c->buf[1]);
  snprintf(c->buf[2], sizeof c->buf[2], "%d", row->job->delay_min);
  char date[24];
  // The text may lie in date, which ends with this function, so it is copied into the row's own
  // buffer.
  snprintf(c->buf[3], sizeof c->buf[3], "%s", last_run_text(row, date, sizeof date));
  snprintf(c->buf[4], sizeof c->buf[4], "%s", due_text(row));
  if (row->due == 1) c->colour[4] = colour_due;
  // Comes after the test for due so that a blocked stamp's colour wins.
  if (row->stamp.state == stamp_blocked) c->colour[4] = colour_overdue;
  if (row->next_due == -1)
    snprintf(c->buf[5], sizeof c->buf[5], "%s", none_text(row));
  else
    format_iso_day(row->next_due, c->buf[5], sizeof c->buf[5]);
  if (row->overdue == -1)
    snprintf(c->buf[6], sizeof c->buf[6], "%s", none_text(row));
  else
    snprintf(c->buf[6], sizeof c->buf[6], "%d", row->overdue);
  if (row->overdue > 0) c->colour[6] = colour_overdue;

  const run_record* r = &row->record;
  format_result(r, c->buf[col_result], sizeof c->buf[col_result]);
  // Relies on the order of the results: everything after result_ok takes this colour, while none
  // and ok stay plain.
  if (r->last_result > result_ok) c->colour[col_result] = colour_overdue;
  int64_t took = last_duration(r);
  if (took == -1)
    snprintf(c->buf[col_duration], sizeof c->buf[col_duration], "-");
  else
    format_duration(took, c->buf[col_duration], sizeof c->buf[col_duration]);
  if (r->last_success == 0)
    snprintf(c->buf[col_success], sizeof c->buf[col_success], "-");
  else
    format_time(r->last_success, c->buf[col_success], sizeof c->buf[col_success]);

  format_state(row, c->buf[col_state], sizeof c->buf[col_state]);
  if (row->state == run_running || row->state == run_locked)
    c->colour[col_state] = colour_running;
  else if (row->state == run_waiting)
    c->colour[col_state] = colour_due;
  else if (row->state == run_interrupted)
    c->colour[col_state] = colour_overdue;
}

// Without records, columns 0 to 6 and the state remain, 8 of the 11.
int shown(int column) { return records_in_use || column < col_result || column == col_state; }

}  // namespace

// Works in two passes, because the widths are final only when the last row has been measured. All
// rows are therefore filled and kept in the arena before the first line is written.
void print_text() {
  int colour = wants_colour(1);
  auto* cells =
      static_cast<row_cells*>(arena_alloc(&status_arena, sizeof(row_cells) * (nrows + 1)));
  text_table table;
  start_text_table(&table, ncolumns, headings);
  // Must follow start_text_table, which sets each column to shown, and precede the first line
  // written.
  for (int i = 0; i < ncolumns; i++) table.shown[i] = shown(i);
  for (int r = 0; r < nrows; r++) {
    fill_cells(&rows[r], &cells[r]);
    fit_text_line(&table, cells[r].cell);
  }

  const char* heading_colours[ncolumns];
  for (auto& c : heading_colours) c = colour_heading;
  put_text_line(&table, headings, colour ? heading_colours : nullptr);
  for (int r = 0; r < nrows; r++) {
    put_text_line(&table, cells[r].cell, colour ? cells[r].colour : nullptr);
  }

  print_warnings();
}

// The flush comes first so that a table still held in the buffer appears before its warnings when
// both streams go to the same terminal.
void print_warnings() {
  // Warnings go to standard error, so that the table stays a table for
  // the tools it is piped into.
  fflush(stdout);
  // Decided for standard error by itself: with the table piped into a tool and errors at a
  // terminal, the table is plain and the warnings are coloured.
  int warn_colour = wants_colour(2);
  for (table_warning* w = first_warning; w != nullptr; w = w->next)
    fprintf(stderr, "%s: %sline %d:%s %s\n", program_name, warn_colour ? colour_warning : "",
            w->line_no, warn_colour ? colour_off : "", shown_as_text(w->text));
}
