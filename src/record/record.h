// Run records: with -r, one small text file per job in a directory of its
// own, named like the job's timestamp file, that says how far the job's
// current run has come and how its last run ended, for oberlag-status and
// for monitoring.  Recording is best effort: a record that cannot be
// written is reported once per run and never stops, delays or changes a
// run; the timestamp alone decides whether a job is due.
//
// The file is a few "key=value" lines, the version first, that a shell can
// read with ".":
//   version=1
//   state=selected|started|ended   how far the current run has come
//   scheduler_pid=N                the scheduling process of that run
//   planned_start=T                start of the run plus the job's delay
//   pid=N start=T                  the job's process and start, once started
//   last_start=T last_end=T last_duration=S
//   last_result=ok|exit|signal|skipped   and last_exit_status=N or
//                                        last_signal=N
//   last_output_bytes=N            what the job wrote after the mail header
//   last_mail=none|pending|sent|failed
//   last_success=T                 the end of the last run that exited 0
// Times are seconds since the epoch; a value not known is left empty.
// The last_ keys describe the last run that ended, also while a newer run
// is selected or started.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct job_record;

constexpr int record_version = 1;

constexpr int state_none = 0;  // no record: absent, unreadable or foreign
constexpr int state_selected = 1;
constexpr int state_started = 2;
constexpr int state_ended = 3;

constexpr int result_none = 0;  // no run has ended yet
constexpr int result_ok = 1;
constexpr int result_exit = 2;     // last_code is the exit status
constexpr int result_signal = 3;   // last_code is the signal number
constexpr int result_skipped = 4;  // given up after an error, never started

constexpr int mail_none = 0;  // nothing to mail
constexpr int mail_pending = 1;
constexpr int mail_sent = 2;
constexpr int mail_failed = 3;

// The words of the record's values, indexed by the constants above.
constexpr const char* state_names[] = {"", "selected", "started", "ended"};
constexpr const char* result_names[] = {"", "ok", "exit", "signal", "skipped"};
constexpr const char* mail_names[] = {"none", "pending", "sent", "failed"};

struct run_record {
  int state;
  pid_t scheduler_pid;
  int64_t planned_start;
  pid_t pid;
  int64_t start;                 // 0 while not started
  int64_t last_start, last_end;  // 0 while no run has ended
  int last_result;
  int last_code;
  int64_t last_output_bytes;  // -1 not known
  int last_mail;
  int64_t last_success;  // 0 never
};

// A record with every value unknown.
void clear_record(run_record* r);

// The text of a record; its length, or -1 when it does not fit.
int format_record(const run_record* r, char* buf, int size);

// Reads a record's text; 0, or -1 when it is no record of this version.
int parse_record(const char* text, run_record* out);

// Reads the record named `name` in the directory dir_fd, never through a
// link, a file that is no plain one, or more than a few KiB: record_read
// with *out filled, record_absent when there is no such file, or
// record_bad with *why saying what is wrong (*out then cleared).
constexpr int record_read = 0;
constexpr int record_absent = 1;
constexpr int record_bad = 2;
int read_record(int dir_fd, const char* name, run_record* out, const char** why);

// Opens recorddir (settings/settings.h) relative to start_dir_fd, never
// through a link.  A
// failure is reported, and recording is off for the run.
void open_record_dir(int start_dir_fd);

// The three moments of a job's run, and the mailer's end.  Each replaces
// the job's record (a new file renamed over it); each does nothing while
// recording is off.  record_selected also takes over what the old record
// says of the last run.
void record_selected(job_record* job, int64_t planned_start);
void record_started(job_record* job, int64_t start);
void record_skipped(job_record* job);
void record_ended(job_record* job, int status, int64_t output_bytes, int mail);
void record_mail_end(job_record* job, int mail);
