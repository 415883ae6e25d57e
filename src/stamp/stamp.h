// Timestamps: the due rule, which decides from the date in a job's
// timestamp file whether its period has elapsed, and the files
// themselves with their lock.
//
// The lock of a job's timestamp file in a run (one file, and one lock, for
// all the lines of an identifier):
//
//   unlocked           stamps_in_spool; job_is_due opens the file, reads
//                      the date, and for a due job asks for:
//   write-locked       our description's lock (an open file description
//                      lock of the whole file), the date read once more
//                      under it.  Another instance that asks now is told
//                      "locked by another oberlag".  Beyond what the run
//                      may hold (stamp_hold_at_most) the lock is given back
//                      after the due test and taken again, with the date
//                      read again, by relock_given_back just before the
//                      start.
//   read-locked, and   lock_for_job turns ours into a read lock in one step
//   handed to the job  and gives the job a read-only description of its
//                      own, read-locked, as descriptor 3: the file stays
//                      locked while any process of the job keeps it, also
//                      after a scheduling process killed outright.
//   written            write_stamp, once the job (every line of it) has
//                      ended: the date through ours, synced.
//   unlocked           release_lock unlocks the job's description, then
//                      ours, and closes both: what the job left behind
//                      keeps a descriptor but no lock.
//
// A job that does not run (given up, stopped before its start) keeps the
// file's old date and lets the lock go at release_lock, or with the
// process.  -u (stamp_without_running) writes the date without any lock.
#pragma once

#include "calendar/calendar.h"

struct job_record;

// The due rule (due.cc), for the scheduler and for every reader alike.

// The values of a stamp's date that are no day: stamp_unknown when
// fewer than 8 bytes were read, stamp_not_read (stamp_date_read) before
// the file has been read.
enum stamp_no_day : int {
  stamp_unknown = -2,
  stamp_not_read = -3,
};

// The last run recorded in the first bytes of a stamp file, as read:
// stamp_unknown when fewer than 8 bytes were read, 0 when the text does
// not convert to a date, -1 for an impossible date, else its serial day.
int stamp_last_run(const char* bytes, int nread);

// Whether a job whose last run is `last` has reached its period on day
// `today`.  prev and cur are the lengths (previous and current month or
// year) that the named periods are measured against; they are ignored
// for a numeric period.  last may be 0 or -1 (see stamp_last_run).
int period_elapsed(int period_kind, int period_days, int last, int today, int prev, int cur);

// The scheduler's due test on day_now for a job last run on `last` (as
// from stamp_last_run): a job without a date is due, and a named period
// is measured against the local date at the moment of the call, only
// once the day count alone has not decided.  An unknown period kind ends
// the program.
int due_at_start(const job_record* job, int last);

// The same rule on any serial day `today`, with the named periods
// measured against that day's date.
int due_on(const job_record* job, int last, int today);
// The first day from `today` on which the job is due, or -1 if there is
// none within the calendar.
int next_due_day(const job_record* job, int last, int today);
// Days since the job first became due after its last run; -1 when that
// is unknown (no date in the stamp) or the job is not due.
int overdue_days(const job_record* job, int last, int today);

// The files and the lock (stamp_file.cc).  Every job's timestamp file is
// held through its stamp_owner, the first table line with the same
// identifier, so that lines sharing a file share one descriptor and one
// lock.  A failure that concerns one job is reported and counted, and
// the job is given up; the run goes on.

// One more line of the job's identifier is to be tested in this run:
// the file stays open until the last of them has been.
void stamp_line_to_test(const job_record* job);
// The date the job's timestamp file holds, as stamp_last_run gives it,
// once read (by the due test) or written; stamp_not_read before.
int stamp_date_read(const job_record* job);

// The spool directory, open, that every timestamp file is opened in, by
// its job's identifier, and that is synced when a stamp was made there:
// set once at start-up, before any stamp is opened.
void stamps_in_spool(int dir_fd);

// What the calls below that take may_wait return, unreported, when no
// descriptor is free and the caller can wait for a running job to end.
constexpr int stamp_short = -4;

// Opens, creating it if missing, the job's timestamp file in the spool
// directory into its stamp_fd (kept for the owner),
// close-on-exec, owned by the real user and group, mode 0600.  0, or -1
// after reporting the failure, or -2 unreported when the file that the
// name led to was removed meanwhile (a network file system's cache of
// names); it is closed on both.
int open_stamp_file(job_record* job);

// 1 when the job is due and the lock is held, with the job counted among
// its holders and its identifier's selected lines; 0 when it is not due,
// when another instance holds the lock, or when its stamp was removed
// meanwhile (a notice says so: the job is due at the next run); -1 after
// a reported failure, which costs the job its run (the caller says so).
// Honours force.  The file stays open while a holder or an untested line
// of its identifier remains.  The date read is what stamp_date_read
// gives then.
int job_is_due(job_record* job);
// Set by job_is_due: 1 when it returned 0 because another process holds
// the lock, else 0.
extern int locked_elsewhere;

// At most n selected identifiers keep their stamps open and locked from
// their due test to their end; the stamp of one beyond is given back
// (unlocked and closed) once all its lines are tested, and locked again at
// its first launch (relock_given_back), so that a run short of
// descriptors still has some for the jobs that run.  Call before the due
// tests.
void stamp_hold_at_most(int n);
// The values of stamp_state's stamp_deferred.
constexpr int stamp_given_back = 1;
constexpr int stamp_lost = 2;  // another instance took it meanwhile
// Before a line's launch: 1 when its identifier's stamp is open and
// locked (held from the due test, or locked again now and still due), 0
// when another instance has taken or run the job meanwhile (a notice says
// so, once), -1 after a reported failure, or stamp_short (with may_wait).
int relock_given_back(job_record* job, int may_wait);

// A selected line has run to its end (ran 1), or will not run in this run
// (ran 0: given up, or stopped before its start).  1 when the file is to
// be written now: this was the last selected line of its identifier, and
// every one of them ran.  When one did not, and another ran, a notice
// says that the file keeps its old date, so that all of them run again.
int stamp_line_done(job_record* job, int ran);

// Writes the start date into the file (9 bytes) through our own
// description, and syncs it (and the spool directory for a file that the
// run made); stamp_date_read gives it then.  0, or -1 after reporting the
// failure.
int write_stamp(job_record* job);

// The lock for the job's processes (exec.h): a read-only description of
// the file with a read lock, opened at the first start of a line of its
// identifier, once the write lock that job_is_due took has become a read
// lock, so that both stand together and still keep every other instance
// out.  Ours stays open, read-locked, for the write at the job's end.
// Its descriptor, close-on-exec, or -1 after reporting the failure, or
// stamp_short (with may_wait).
int lock_for_job(job_record* job, int may_wait);

// The job holds the lock no more.  The last holder's release unlocks the
// job's description and then ours, if still open, before closing them:
// what the job's processes left behind keeps a descriptor but no lock.
// Ours stays open and locked while a line of its identifier is still to
// be tested.
void release_lock(job_record* job);

// open_stamp_file, write_stamp and close, without any lock.  0, or -1
// after reporting the failure.
int stamp_without_running(job_record* job);
