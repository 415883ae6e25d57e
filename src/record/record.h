// Run records: with -r, one small file per job in a directory of its own,
// named like the job's timestamp file, that says how far the job's
// current run has come, how its last ten runs ended and what date its
// timestamp file holds, for oberlag-status and for monitoring.  Recording
// is best effort: a record that cannot be written is reported once per run
// and never stops, delays or changes a run; the timestamp alone decides
// whether a job is due.
//
// The file (version 2) begins with 4096 bytes: two slots of 2048, written
// in turn in place, each a text of "key=value" lines between a first line
// "oberlag-record 2 seq=N" and a last line, at the slot's end,
// "end seq=N sum=X" (X the FNV-1a hash of the bytes before it, in hex).
// The slot with the higher sequence number whose two ends agree and whose
// sum matches is the record; the other holds the state before, so that a
// write cut short (a crash, or a reader that came in between) leaves the
// old state or the new one, never a mixture.  The keys (record_keys.h
// spells them for the writer and the parser alike):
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
//   last_result=ok|exit|signal|skipped|time-limit|stopped   and
//                                  last_exit_status=N or last_signal=N
//   last_output_bytes=N            what the job wrote after the mail header
//   output_kept=N output_sum=X     the copy of that output that is kept
//                                  (below); both absent when none is
//   last_mail=none|pending|sent|failed
//   last_line=N                    the table line whose result this is
//   last_reason=TEXT               why the job was given up (skipped)
//   last_success=T                 the end of the last run that exited 0
//   run=START END RESULT CODE OUTPUT MAIL LINE [KEPT]   one line for each
//                                  of the last runs that ended, newest
//                                  first; KEPT, the bytes of its output
//                                  that were kept, only when there were
// Times are seconds since the epoch; a value not known is left empty (in
// a run line, "-").  The last_ keys describe the last run that ended,
// also while a newer run is selected or started.  Version 1, a text file
// of the same keys without the slots, is still read.
//
// What the job wrote in its last run is kept apart from the record, which
// anyone may read: under the job's name in kept_output_dir, a directory
// of the records that only the scheduler's user may enter (mode 0700, the
// copy 0600): the whole of it up to 64 KiB, beyond that its first 16 KiB,
// one line that says how many bytes were left out, and its last 48 KiB
// (of lines that share an identifier, the output of each in the order
// they ended).  Each run's copy is made under no name and put in place
// of the last one whole, by a rename, just before the slot that names it
// is written: output_kept is its length and output_sum its FNV-1a hash,
// so that a copy that is not the one a slot describes is never taken for
// it.  A record of an earlier release holds the copy after its slots,
// from byte 4096; it is still read there, and moved at the record's next
// write.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct job_record;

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
constexpr int result_stopped = 6;     // ended by a stop at the end of its
                                      // grace; code as for a time limit
constexpr int last_result_kind = result_stopped;

// Whether a result's code is a signal number (else an exit status).
constexpr int code_is_signal(int result) {
  return result == result_signal || result == result_time_limit || result == result_stopped;
}

constexpr int mail_none = 0;  // nothing to mail
constexpr int mail_pending = 1;
constexpr int mail_sent = 2;
constexpr int mail_failed = 3;

// The words of the record's values, indexed by the constants above.
constexpr const char* state_names[] = {"", "selected", "started", "ended", "stopped", "locked"};
constexpr const char* result_names[] = {"",        "ok",         "exit",   "signal",
                                        "skipped", "time-limit", "stopped"};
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
  int line;      // the table line of the result, 0 not known
  int64_t kept;  // bytes of its output kept, 0 none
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
  int64_t output_kept;            // the kept output's length, 0 none
  uint32_t output_sum;            // and its sum
  char last_reason[reason_size];  // empty unless the last run was skipped
  int64_t last_success;           // 0 never
  int nhistory;
  run_entry history[history_size];  // the runs that ended, newest first:
                                    // history[0] is the last run
};

// A record with every value unknown: what a record is before anything
// is read into it.
constexpr run_record empty_record = {.state = state_none,
                                     .scheduler_pid = 0,
                                     .planned_start = 0,
                                     .pid = 0,
                                     .start = 0,
                                     .first_seen = 0,
                                     .locked_since = 0,
                                     .locked_at = 0,
                                     .stamp = stamp_not_recorded,
                                     .last_start = 0,
                                     .last_end = 0,
                                     .last_result = result_none,
                                     .last_code = 0,
                                     .last_output_bytes = -1,
                                     .last_mail = mail_none,
                                     .last_line = 0,
                                     .output_kept = 0,
                                     .output_sum = 0,
                                     .last_reason = "",
                                     .last_success = 0,
                                     .nhistory = 0,
                                     .history = {}};
void clear_record(run_record* r);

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
// link, a file that is no plain one, one that record_distrust refuses, or
// more than a few KiB: as read_record_fd, or record_absent when there is
// no such file.
int read_record(int dir_fd, const char* name, run_record* out, const char** why);

// Opens the record named `name` in dir_fd for reading as read_record
// does: its descriptor (the caller closes it), or -1 with *why null when
// there is no such file, else saying what is wrong.
int open_record_file(int dir_fd, const char* name, const char** why);

// The output kept of the run that r, the record of the job named `name`
// in the records directory dir_fd, describes: its r->output_kept bytes
// into buf, from the private copy (below), or for a record of an earlier
// release from record_fd after the slots.  kept_read; kept_missing when
// no whole copy that r names is there (one cut short, or made since r was
// read); kept_private when the caller may not read it, with *owner the
// user who may.
constexpr int kept_read = 0;
constexpr int kept_missing = 1;
constexpr int kept_private = 2;
int read_kept_output(int dir_fd, const char* name, int record_fd, const run_record* r, char* buf,
                     uid_t* owner);
// The directory of the kept output in a records directory, mode 0700: a
// name with a blank, which no job identifier has.
constexpr const char* kept_output_dir = "kept output";
// Whether what a records directory holds is its owner's alone, the one
// rule of the scheduler and of the reader: null when it is, else why not.
// Not a directory that anyone but its owner may write: others, or its
// group unless that group holds nobody but the owner (no other member in
// the group database, and no other user whose primary group it is in the
// user database, as with a user private group and umask 002).  With file
// (a record in dir), not a file owned neither by the directory's owner
// nor by root, nor one that anyone but its owner may write.
const char* record_distrust(const struct stat& dir, const struct stat* file);

// Why the records directory at path (relative to dir_fd) could not be
// opened, never through a link, with err: "a symbolic link" for one, else
// the system's text of err.
const char* why_not_opened(int dir_fd, const char* path, int err);
