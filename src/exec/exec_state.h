// Exec's own state of a job while it runs, which no other module reads:
// its output file and mail recipient, its processes and its time limit's
// moments.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct job_record;

struct exec_state {
  int out_fd;
  int header_len;
  // The recipient of the job's output, fixed at its launch: MAILTO as the
  // table leaves it above the job's line, else the user.
  const char* mail_to;
  pid_t run_pid;
  pid_t mail_pid;
  int running_at;  // its place in the list of the jobs running, while it runs
  // While the job runs under a time limit: when the limit is due, and,
  // once terminated, when it is to be killed.
  int64_t limit_at;
  int64_t kill_at;  // 0 until the limit was reached
  // 1 once the end of a stop's grace has sent the job SIGTERM: its run
  // did not finish.
  int ended_by_stop;
};

// The state of this line of the table (not of its identifier).
exec_state* exec_of(const job_record* job);
