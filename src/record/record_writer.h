// The scheduler's writer of run records (record.h says what a record
// holds and how it is read; oberlag-status uses that alone).
//
// The life of a record in a run:
//
//   open_record_dir        once, at start-up: the directory trusted, the
//                          private directory of the kept output and its
//                          writers' lock made or opened.  Refused or not
//                          there: recording is off for the run, said once.
//   record_selected        a job was found due and locked: kept in memory;
//   record_selections      written before the run first waits, for the
//                          jobs that wait (a delay, a queue, descriptors);
//   record_started         one write, the first contact's read under its
//                          lock, for a job started in the pass that
//                          selected it;
//   record_output          the job's output copied, under no name yet;
//   record_ended           the line's end; the identifier's last line to
//                          end makes the run one of the history: the copy
//                          is put in place and the slot written;
//   record_mail_end        the mailer's end, into the run's history entry.
//   record_skipped, record_locked, record_not_started, record_stamp_written
//                          the other ends of a job's part in a run.
//
// Each write of a record, whatever the moment, goes one way:
//   1. the writers' lock of the identifier is taken (a byte of a file that
//      only the scheduler's user can open; waited for a second at most,
//      else the write goes on without it);
//   2. the file is read again: when another writer (a -u, a scheduler of
//      another spool) has written since, what this run has to say is laid
//      over what that writer said;
//   3. a record of an earlier release has its output moved to the private
//      directory; at the end of the identifier's run the kept copy is
//      renamed into place, or the last one removed;
//   4. one slot, the one not holding the newest state, is written;
//   5. the lock is let go.
// A failure at any step is reported once per run (record_failure) and
// the identifier's record is written no more in the run; it never stops,
// delays or changes the run.  A keeper goes from unknown (no contact yet)
// to open (held or opened for each write) to done (its run and its mail
// told) or broken.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct job_record;

// Opens recorddir (settings/settings.h) relative to start_dir_fd, never
// through a link, for a run or for -u of the spool spool_dir_fd.  A
// directory that is not owned by the scheduler's user or
// root, that record_distrust refuses, or that is the spool directory, is
// refused: anybody could plant a record there, or records would replace
// the stamps.  A failure is reported, and recording is off for the run.
// Each write of a record takes the file's own lock and reads its newest
// slot again, so that other writers of the same record (a -u, a scheduler
// of another spool) lose nothing of each other's runs.
void open_record_dir(int start_dir_fd, int spool_dir_fd);

// The moments of a job's run; each writes the record of the job's
// identifier (all lines of one identifier share one) and does nothing
// while recording is off.  A file under the job's name that is no record
// of the scheduler's own making is replaced, never read.
//
// Selected: takes over what the old record says of the last runs, and
// notes the date the timestamp holds.  Not written at once: a job that
// starts in the launch pass that follows its selection has it written
// with its start, one write; record_selections writes the others.
void record_selected(job_record* job, int64_t planned_start);
// Before the run waits (for a delay, a job to end, a descriptor), while
// selected jobs have not started: their records say that they are
// selected.  Meanwhile a record says what the last run left, and a
// scheduler killed before the job's start leaves it so, the job still due.
void record_selections();
// Started: the line's process is pid.
void record_started(job_record* job, int64_t start, pid_t pid);
// A line's end: by its own (end_own), at its time limit, or by a stop at
// the end of its grace, however it went then.  Once
// every line of the identifier selected in the run has ended or been
// given up, the identifier's run is one run of its
// history, with the worst result of its lines (any failure is the job's
// failure) and the line that had it.
constexpr int end_own = 0;
constexpr int end_at_limit = 1;
constexpr int end_by_stop = 2;
void record_ended(job_record* job, int status, int how, int64_t output_bytes, int mail);
// Keeps the output of a line that ended, in out_fd (a readable file of
// size bytes, the header's header_len first; size -1 when not known),
// after the record's slots; call before the line's record_ended.  1 when
// the job wrote something and all of it that is to be kept was kept.
int record_output(job_record* job, int out_fd, int64_t header_len, int64_t size);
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
