// Stamp's own state of a job, which no other module reads: the
// descriptors, what the due test read and the counters of the lines that
// share the job's timestamp file; and what the files of stamp share
// (stamp_file.cc the file, stamp_lock.cc its lock).
#pragma once

#include <sys/types.h>

struct job_record;

struct stamp_state {
  int stamp_fd;
  // The job's own read-only description of its stamp, read-locked, that
  // its processes get (exec.h); -1 until the first line starts.
  int stamp_job_fd;
  int stamp_created;   // the open made the file: its name is not on disk yet
  int stamp_held;      // stamp_fd is one of the run's stamps_held
  int stamp_deferred;  // stamp_given_back or stamp_lost, else 0
  dev_t stamp_dev;     // the file that stamp_fd has open, once opened
  ino_t stamp_ino;
  int stamp_holders;      // selected jobs holding the lock, not yet ended
  int stamp_checks_left;  // lines of this identifier still to be tested
  int stamp_lines_left;   // selected lines not yet ended or given up
  int stamp_lines_ended;  // lines that ran to their end in this run
  int stamp_incomplete;   // a line was given up or never started
  int stamp_last;         // the date the file holds, as stamp_last_run
                          // gives it, once read or written; else
                          // stamp_not_read
};

// The state of the job's identifier, kept for its stamp_owner.
stamp_state* stamp_of(const job_record* job);

// The spool directory, as stamps_in_spool gave it.
extern int spool_dir_fd;

// What open_stamp_file and read_last_run return when the file that the
// name led to has been removed meanwhile, through another machine of a
// network file system: a client's cache of names can still hand out the
// removed file, which then answers every call with one of these errors.
constexpr int stamp_removed = -2;
int removed_meanwhile(int err);

// open_stamp_file; with may_wait, stamp_short unreported when no
// descriptor is free.
int open_stamp(job_record* job, int may_wait);
// Closes the owner's stamp_fd, reporting a failure; the removed file's
// close fails the same way as its other calls, and says nothing then.
void close_stamp(job_record* owner);
void close_removed_stamp(job_record* owner);
// The last run as the file records it now, read from its first byte into
// *last; -1 after reporting a failed read, or stamp_removed unreported.
int read_last_run(job_record* job, int* last);
// The stamp opened again by its name, read-only, where the name still
// leads to the file that the owner opened and locked: its descriptor, or
// -1 after reporting the failure; with may_wait, stamp_short unreported
// when no descriptor is free.
int reopen_stamp(const job_record* job, int may_wait);
