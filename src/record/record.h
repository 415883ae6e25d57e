// Run records: with -r, one small file per job in a directory of its own,
// named like the job's timestamp file, that says how far the job's
// current run has come, how its last ten runs ended and what date its
// timestamp file holds, for oberlag-status and for monitoring.  Recording
// is best effort: a record that cannot be written is reported once per run
// and never stops, delays or changes a run; the timestamp alone decides
// whether a job is due.
//
// The file (version 2) is 4096 bytes: two slots of 2048, written in turn
// in place, each a text of "key=value" lines between a first line
// "oberlag-record 2 seq=N" and a last line, at the slot's end,
// "end seq=N sum=X" (X the FNV-1a hash of the bytes before it, in hex).
// The slot with the higher sequence number whose two ends agree and whose
// sum matches is the record; the other holds the state before, so that a
// write cut short (a crash, or a reader that came in between) leaves the
// old state or the new one, never a mixture.  The keys:
//   state=selected|started|ended|stopped|locked   how far the current
//                                  run has come; stopped: the run was
//                                  stopped before the job started;
//                                  locked: the job was due, and skipped
//                                  because another process held its lock
//   locked_since=T locked_at=T     with state=locked alone: the first of
//                                  the skips for a lock in a row, and
//                                  the last
//   scheduler_pid=N                the scheduling process of that run
//   planned_start=T                start of the run plus the job's delay
//   pid=N start=T                  the job's process and start, once started
//   first_seen=T                   the start of the first run it took part in
//   stamp=YYYY-MM-DD|empty|garbled|impossible   what its timestamp holds
//   last_start=T last_end=T last_duration=S
//   last_result=ok|exit|signal|skipped|time-limit   and
//                                  last_exit_status=N or last_signal=N
//   last_output_bytes=N            what the job wrote after the mail header
//   last_mail=none|pending|sent|failed
//   last_line=N                    the table line whose result this is
//   last_reason=TEXT               why the job was given up (skipped)
//   last_success=T                 the end of the last run that exited 0
//   run=START END RESULT CODE OUTPUT MAIL LINE   one line for each of the
//                                  last runs that ended, newest first
// Times are seconds since the epoch; a value not known is left empty (in
// a run line, "-").  The last_ keys describe the last run that ended,
// also while a newer run is selected or started.  Version 1, a text file
// of the same keys without the slots, is still read.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct job_record;

constexpr int record_version = 2;
constexpr int record_file_size = 4096;
constexpr int record_slot_size = record_file_size / 2;
// The last line of a slot, "end seq=N sum=X", padded with blanks.
constexpr int record_trailer_size = 48;

// The sum of a slot: the FNV-1a hash (32 bits) of the bytes before its
// last line.
uint32_t record_sum(const char* bytes, size_t len);

constexpr int state_none = 0;  // no record: absent, unreadable or foreign
constexpr int state_selected = 1;
constexpr int state_started = 2;
constexpr int state_ended = 3;
constexpr int state_stopped = 4;  // selected, but stopped before its start
constexpr int state_locked = 5;   // due, but skipped for another's lock

constexpr int result_none = 0;  // no run has ended yet
constexpr int result_ok = 1;
constexpr int result_exit = 2;        // code is the exit status
constexpr int result_signal = 3;      // code is the signal number
constexpr int result_skipped = 4;     // given up after an error, never started
constexpr int result_time_limit = 5;  // ended at its time limit; code is the
                                      // signal that ended it, 0 if none
constexpr int last_result_kind = result_time_limit;

// Whether a result's code is a signal number (else an exit status).
constexpr int code_is_signal(int result) {
  return result == result_signal || result == result_time_limit;
}

constexpr int mail_none = 0;  // nothing to mail
constexpr int mail_pending = 1;
constexpr int mail_sent = 2;
constexpr int mail_failed = 3;

// The words of the record's values, indexed by the constants above.
constexpr const char* state_names[] = {"", "selected", "started", "ended", "stopped", "locked"};
constexpr const char* result_names[] = {"", "ok", "exit", "signal", "skipped", "time-limit"};
constexpr const char* mail_names[] = {"none", "pending", "sent", "failed"};

// stamp of a record that does not say what the timestamp holds.
constexpr int stamp_not_recorded = -3;

// One run that ended.
struct run_entry {
  int64_t start;  // 0: it never started (skipped)
  int64_t end;
  int result;            // result_ok ...
  int code;              // exit status or signal number
  int64_t output_bytes;  // -1 not known
  int mail;
  int line;  // the table line of the result, 0 not known
};

constexpr int history_size = 10;
constexpr int reason_size = 200;

struct run_record {
  int state;
  pid_t scheduler_pid;
  int64_t planned_start;
  pid_t pid;
  int64_t start;                 // 0 while not started
  int64_t first_seen;            // 0 not known
  int64_t locked_since;          // state_locked: the first skip in a row
  int64_t locked_at;             // state_locked: the last skip
  int stamp;                     // as stamp_last_run gives it, or stamp_not_recorded
  int64_t last_start, last_end;  // 0 while no run has ended
  int last_result;
  int last_code;
  int64_t last_output_bytes;  // -1 not known
  int last_mail;
  int last_line;                  // 0 not known
  char last_reason[reason_size];  // empty unless the last run was skipped
  int64_t last_success;           // 0 never
  int nhistory;
  run_entry history[history_size];  // the runs that ended, newest first:
                                    // history[0] is the last run
};

// A record with every value unknown.
void clear_record(run_record* r);

// The newest valid slot of a version-2 file's bytes (len of them), into
// *out with its sequence number and index: 0, or -1 when neither slot is
// whole.
int parse_record_slots(const char* bytes, int len, run_record* out, uint64_t* seq, int* slot);

// Reads a version-1 record's text; 0, or -1 when it is none.
int parse_record_v1(const char* text, run_record* out);

// The slot of a record, exactly record_slot_size bytes, with sequence
// number seq; 0, or -1 when the record does not fit (not with ours).
int format_record_slot(const run_record* r, uint64_t seq, char* slot);

// Reads a record from an open file: record_read with *out filled (and, for
// version 2, the newest slot's sequence number and index; for version 1,
// *seq 0 and *slot -1), record_absent for an empty file or one whose only
// slot was never written whole, or record_bad with *why saying what is
// wrong (*out then cleared).  A slot caught in the middle of a write is
// read again.
constexpr int record_read = 0;
constexpr int record_absent = 1;
constexpr int record_bad = 2;
int read_record_fd(int fd, run_record* out, uint64_t* seq, int* slot, const char** why);

// Reads the record named `name` in the directory dir_fd, never through a
// link, a file that is no plain one, or more than a few KiB: as
// read_record_fd, or record_absent when there is no such file.
int read_record(int dir_fd, const char* name, run_record* out, const char** why);

// What the scheduler keeps of a job's record during a run.
struct record_keeper;

// Opens recorddir (settings/settings.h) relative to start_dir_fd, never
// through a link, for a run or for -u.  A directory that is not owned by
// the scheduler's user or root, or that others can write, is refused:
// anybody could plant a record there.  A failure is reported, and
// recording is off for the run.
void open_record_dir(int start_dir_fd);

// The moments of a job's run; each writes the record of the job's
// identifier (all lines of one identifier share one) and does nothing
// while recording is off.  A file under the job's name that is no record
// of the scheduler's own making is replaced, never read.
//
// Selected: takes over what the old record says of the last runs, and
// notes the date the timestamp holds.
void record_selected(job_record* job, int64_t planned_start);
void record_started(job_record* job, int64_t start);
// A line's end (its time limit reached when its kill_at is set).  Once
// every line of the identifier selected in the run has ended or been
// given up, the identifier's run is one run of its
// history, with the worst result of its lines (any failure is the job's
// failure) and the line that had it.
void record_ended(job_record* job, int status, int64_t output_bytes, int mail);
// A line given up after an error, with the reason: at its launch
// (selected 1), or at selection (selected 0), which gets it a record too.
void record_skipped(job_record* job, const char* reason, int selected);
// The end of the lines given up at selection that no selected line
// follows: call once, after selection.
void record_selection_done();
// A selected line that the orderly stop keeps from starting: when no line
// of its identifier started, the record goes back to what it said before
// the run, with the state "stopped".
void record_not_started(job_record* job);
// A due line skipped because another process holds the lock: the record
// says so with the time, unless it tells of a run in hand (the holder's,
// as a rule), which says more.  No run is added to the history.
void record_locked(job_record* job);
void record_mail_end(job_record* job, int mail);
// The timestamp file was written (by a run or by -u): the record says
// the date too, and is made if there was none.
void record_stamp_written(job_record* job);
