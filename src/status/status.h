// oberlag-status: a read-only report of the jobs of a table, their
// timestamps and locks.  It shares the table reader, the calendar and
// the due rule (stamp/stamp.h) with the scheduler; nothing here writes
// or locks a file.  This header holds what gathers the facts (the
// settings, the rows with their stamps and records, the warnings) and
// the words they are told in; status/printers.h prints them.
#pragma once

#include <cstdint>

#include "record/record.h"
#include "table/table.h"

// Settings from the command line (the table and spool paths, the records
// directory and the patterns are those of settings/settings.h; the
// format and its argument are those of status/printers.h).
// --check was asked for (known before the options are parsed, so that
// every error can be told the way a monitoring agent reads it).
extern int check_mode;
// -r was given: a records directory that cannot be read is an error.
extern int records_named;
extern int report_day;       // serial day of --on, or of today's local date
extern int patterns_given;   // job patterns came from the command line
extern int64_t report_time;  // the moment of the report, for the states
// The records directory is recorddir: -r, or default_recorddir when it
// exists and neither -t nor -S was given.
constexpr const char* default_recorddir = "/var/lib/oberlag";

// Parses the command line into the settings above and the globals of
// the table reader.  Exits 0 after --help or --version, 2 after an
// invalid option or date.
void parse_status_options(int argc, char** argv);

// Memory of this program that lives until exit.
extern arena status_arena;

// Today's local date as a serial day (the scheduler's start date rule).
int local_today();
// Seconds since the epoch of local midnight at the start of serial day s.
long long day_start_epoch(int s);

// What a stamp file shows, read without creating, locking or changing it.
enum stamp_shows : int {
  stamp_absent = 0,      // no file: the scheduler creates one
  stamp_empty = 1,       // fewer than 8 bytes
  stamp_date = 2,        // a valid date
  stamp_garbled = 3,     // does not convert, or impossible
  stamp_unreadable = 4,  // stat, open or read failed
  stamp_blocked = 5,     // no plain file: the scheduler refuses it and
                         // skips the job at every run
};
// What lies under the job's name, as the stamp's kind; kind_names
// indexes by it.
enum file_kind : int {
  kind_none = 0,  // nothing, or not known
  kind_file = 1,
  kind_symlink = 2,
  kind_fifo = 3,
  kind_directory = 4,
  kind_socket = 5,
  kind_device = 6,
};
constexpr const char* kind_names[] = {"",          "file",   "symlink", "FIFO",
                                      "directory", "socket", "device"};
constexpr int max_lock_holders = 16;
struct stamp_probe {
  stamp_shows state;
  file_kind kind;
  int last;        // as stamp_last_run gives it
  int lock_known;  // 0 when the file could not be asked (blocked,
                   // unreadable); locked and lock_pid are 0 then
  int locked;      // a lock is held on the file
  int lock_pid;    // its holder, 0 when not known: a process of another
                   // PID namespace or host (a network file system)
  // The lock of an open file description names no process: the
  // processes of this machine found holding it (find_lock_holders).
  int holders_looked;  // /proc could be looked at
  int holders_hidden;  // some processes could not be: the holder may be
                       // among them
  int nholders;
  pid_t holders[max_lock_holders];  // the lowest pids, ascending
  int more_holders;                 // found beyond the first
  char holder_command[32];          // the first's, "" when not known
  int denied;                       // unreadable for want of permission (EACCES, EPERM)
  char error[96];                   // for stamp_unreadable
};
// The spool directory, open, where the stamps are looked at.
extern int spool_dir_fd;

// Looks at the job's stamp in the spool directory.
void probe_stamp(const job_record* job, stamp_probe* out);
// Fills the holder fields of the probe of a locked stamp, open as fd,
// from /proc; the processes' descriptors are gathered once per report.
void find_lock_holders(int fd, stamp_probe* out);

// Opens recorddir, if set, relative to start_dir_fd and never through a
// link.  A failure is a warning on standard error: the report goes on
// without run records.  So is a directory that record_distrust refuses
// (anybody could have planted its records), which --check answers with
// UNKNOWN.
void open_records(int start_dir_fd);
// 1 once the records directory is open.
extern int records_in_use;
// Why the records directory was not used for want of trust, or null.
extern const char* records_refused;
// Reads the job's run record into *out, never through a link nor more
// than a few KiB; state_none when there is none.  A file under the job's
// name that is no record of ours is warned about.
void read_run_record(const job_record* job, run_record* out);
// The output of the job's last run kept with its record, read whole: its
// length, with *bytes (in status_arena, NUL after the last byte) holding
// it, or -1 when none is kept, or none could be read whole, or
// output_private when it is kept where only *owner may read it.
constexpr int64_t output_private = -2;
int64_t read_run_output(const job_record* job, char** bytes, uid_t* owner);

// Where a job's run stands, from its stamp's lock and its record.
constexpr int run_idle = 0;
constexpr int run_waiting = 1;  // selected, its delay not yet over
constexpr int run_running = 2;
constexpr int run_interrupted = 3;  // the record says selected or started,
                                    // but its scheduler holds it no more
constexpr int run_locked = 4;       // a lock that no record explains
constexpr int run_unknown = 5;      // no lock to ask and no record
constexpr int nrun_states = 5;      // the states with a name
constexpr const char* run_state_names[nrun_states] = {"idle", "waiting", "running", "interrupted",
                                                      "locked"};

// One line of the report.  A blocked stamp is never due; for an
// unreadable one the due facts are not known.
// Where a row's due facts come from: the stamp itself, or, for a reader
// who may not open it (the stamps are 0600), the date the run record
// says the stamp holds.
constexpr int due_from_none = 0;  // neither tells
constexpr int due_from_stamp = 1;
constexpr int due_from_record = 2;

struct status_row {
  job_record* job;
  stamp_probe stamp;
  int due_from;       // due_from_none ...
  int last;           // the last run, as stamp_last_run gives it; for
                      // due_from_none stamp_unknown
  int due;            // 1, 0, or -1 not known
  int next_due;       // serial day, or -1 (none, or not known)
  int overdue;        // days, or -1 (not due, or not known)
  run_record record;  // state_none when there is none
  int state;          // run_idle ...
};

// The date of the row's last run as a serial day, or -1 when there is
// none (never run, garbled) or it is not known.
int last_run_day(const status_row* row);
// The days the row's job is overdue: 0 when it is not (not due, or due
// today), -1 when that is not known (no date, or no due facts).
int overdue_or_zero(const status_row* row);
extern status_row* rows;
extern int nrows;

// Names every job pattern of the command line that matches no job of
// the table, and then exits 2: a mistyped name is no empty report.
void check_patterns();

// Fills rows with the jobs that match a pattern, in table order.  Call
// after check_loaded_table.
void build_rows();

// "7", or the word of a named period ("@monthly").
void format_period(const job_record* job, char* buf, int size);
// The period in days, at its longest: the longest_days of a named one.
int longest_period_days(const job_record* job);

// The state of a row from its stamp and record.  Without a lock to ask
// (the stamp unreadable or blocked) the record alone decides, with
// whether its scheduling process still lives.
int run_state_of(const stamp_probe* stamp, const run_record* record);
// Whether the stamp's lock is held by the process: the holder F_GETLK
// named, or one of those found under /proc.
int holds_the_lock(const stamp_probe* stamp, pid_t pid);
// "pid 123", "pid 123 (sh)", "pid 123 (sh) and 2 more", or "" when no
// holder is known.
void format_holder(const stamp_probe* stamp, char* buf, int size);
// Whether a process of that id exists, ours to signal or not.  An id
// that another process took over after the scheduler's death passes too:
// the price of reading without the lock.
int process_alive(pid_t pid);
// "idle", "waiting (starts 10:15)", "running since 10:00 (12 min)",
// "interrupted", "locked by pid 123", "locked by pid 123 (sh)", "locked
// (holder not visible)", "locked" or "?"; a time not of the
// report's day carries its date.
void format_state(const status_row* row, char* buf, int size);
// The last run's end: "ok", "exit 23", "signal 9", "skipped", or "-".
void format_result(const run_record* r, char* buf, int size);
// The same for a result and its code (exit status or signal).
void format_outcome(int result, int code, char* buf, int size);
// Seconds the last run took, or -1 when none ended after starting.
int64_t last_duration(const run_record* r);
// "YYYY-MM-DD HH:MM" in local time.
void format_time(int64_t t, char* buf, int size);

// Warnings about a table line, in the order they were added until
// sort_warnings puts them in the order of their lines.
struct table_warning {
  int line_no;
  int seq;  // the order in which it was added
  char* text;
  table_warning* next;
};
extern table_warning* first_warning;
extern int nwarnings;
void add_warning(int line_no, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Orders the warnings by line, those of one line as they were added; once,
// after the last one is added and before any is printed.
void sort_warnings();

// Sets the reader's hooks so that its messages become warnings and every
// logical line is looked at; call before load_table.
void watch_table_reader();
// The checks that need the whole table: call right after load_table.
void check_loaded_table();
// The checks that need a job's stamp.
void check_row(const status_row* row);

// --check's exit statuses, the plugin's: 0 OK, 1 WARNING, 2 CRITICAL,
// 3 UNKNOWN, the last also that of every error under --check.
constexpr int check_ok = 0;
constexpr int check_warning = 1;
constexpr int check_critical = 2;
constexpr int check_unknown = 3;

// Ends the program after an error of its own (a bad option, a pattern
// that matches no job, records that were named and cannot be read): the
// message on standard error, and, for --check, the UNKNOWN line on
// standard output.  Exit status 2, or 3 for --check.
[[noreturn]] void report_failed(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// For --check: an error of the shared code that ends the program is told
// as the UNKNOWN line too; call once, before anything can fail.
void tell_fatal_errors_as_unknown();
// The text as the text report and the warnings show it: every byte that
// a terminal could take for a control (C0, DEL, C1 in UTF-8 or alone) as
// \xNN, so that no table can move, recolour or retitle the terminal; the
// text itself when it holds none, else a copy in status_arena.
const char* shown_as_text(const char* text);
