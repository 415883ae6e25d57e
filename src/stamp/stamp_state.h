// Stamp's own state of a job, which no other module reads: the
// descriptors, what the due test read and the counters of the lines that
// share the job's timestamp file.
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
