// oberlag-status's formats: each prints the facts that status/status.h
// gathers (the rows and the warnings), on standard output or, for
// --prometheus=FILE, into a file.  The table of formats drives the
// command line (one option each, one format at most) and main's choice
// of printer; a new format is a row and its printer.
#pragma once

#include <cstddef>

#include "status/status.h"

// A format of the report, and the option that asks for it.
struct report_format {
  const char* option;  // the long option without "--", null for the text
                       // report, which no option names
  int letter;          // what getopt_long returns for the option, a
                       // letter that no other option of options.cc uses
  int has_arg;         // no_argument, required_argument or optional_argument
  char** argument;     // where the option's argument goes, or null
  int table_only;      // 1: the report needs the table alone, no stamp
                       // and no record, so no rows are built
  // Prints the report, after the rows are built; returns the exit
  // status.  start_dir is the directory the program started in.
  int (*print)(int start_dir);
};
// The formats; the first is the text report, chosen when no option
// names one.
extern const report_format report_formats[];
extern const int nreport_formats;
constexpr int format_text = 0;
// The row of report_formats that the command line chose.
extern int output_format;
// --prometheus=FILE, or null for standard output.
extern char* prometheus_file;
// --output JOB, or null.
extern char* output_job;

// The report in each format, on standard output.
void print_text();
void print_json();
void print_prometheus();
// --prometheus=FILE: the exposition written to a new file in FILE's
// directory, mode 0644, renamed over FILE, so that a reader (the textfile
// collector) finds the old file or the new one whole.  A relative path is
// taken from dir_fd.  An error ends the program (exit 2).
void write_prometheus_file(int dir_fd, const char* path);
// --history: the last runs of each job, newest first, one line each.
void print_history();
// --list: each job's identifier that the patterns match once, on a line
// of its own, in table order, as it is.
void print_list();
// --output: the kept output of each job's last run; returns the exit
// status, 1 when a job has none kept (said on standard error), else 0.
int print_output();
// The table's warnings on standard error, as the text report gives them.
void print_warnings();
// --check: one line in the manner of a monitoring plugin, "OBERLAG STATE
// - text | perfdata"; returns the plugin's exit status, check_ok ...
// check_unknown.
int print_check();

// A table of text, as the text report and --history print it: a line of
// headings, then one line a row, each column as wide as its widest cell
// on a terminal (display_width) and two spaces from the next; the last
// column is not padded.  The calling sequence: start_text_table, then
// fit_text_line for every line of cells, then put_text_line for the
// headings and for each line.
constexpr int max_text_columns = 16;
struct text_table {
  int ncolumns;
  int widths[max_text_columns];
  int shown[max_text_columns];  // 0 leaves the column out; 1 each at first
};
// Sets ncolumns (at most max_text_columns) and each column's width to its
// heading's length.
void start_text_table(text_table* t, int ncolumns, const char* const* headings);
// Widens the columns to hold the cells.
void fit_text_line(text_table* t, const char* const* cells);
// Writes one line of cells, each in its colour (an escape sequence, and
// colour_off after the cell) where colours is not null and names one.
void put_text_line(const text_table* t, const char* const* cells, const char* const* colours);
constexpr const char* colour_off = "\033[0m";

// Writes len bytes (a NUL after them) to standard output as a terminal
// should see them: lines and tabs as they are, every other control as
// shown_as_text escapes it.
void put_shown_output(const char* bytes, size_t len);
// The length of the character at text (a valid UTF-8 sequence, or one
// byte), and in *control whether a terminal would take it for a control
// (C0, DEL, C1 in UTF-8 or alone).
int character_length(const char* text, int* control);
// Copies text into buf of size bytes, NUL-terminated, cut where it must
// be between two characters, never inside one.
void copy_whole_characters(char* buf, int size, const char* text);
// The columns that text takes on a terminal, to align the text reports:
// where LC_CTYPE of the environment names a UTF-8 locale, the widths of
// its characters (a byte that is no part of one counting 1), else its
// length in bytes.  The program's own locale stays "C".
int display_width(const char* text);

// Writes text to standard output as a quoted JSON string, or as the
// body of a Prometheus label value.  Both formats want UTF-8: a byte
// that does not belong to a valid UTF-8 sequence is written as U+FFFD.
void put_json_string(const char* text);
void put_label_value(const char* text);
