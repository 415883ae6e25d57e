// An ended job's shell as the reaper finds it: how it ended, its output,
// and the end of its processes.
#include <cerrno>
#include <csignal>

#include "exec/exec.h"
#include "exec/exec_inner.h"
#include "exec/exec_state.h"
#include "table/table.h"

int how_job_ended(const job_record* job) {
  const exec_state* run = exec_of(job);
  if (run->ended_by_stop) return ended_by_stop;
  return run->kill_at != 0 ? ended_at_limit : ended_by_itself;
}

int64_t job_output_size(const job_record* job) { return output_size(exec_of(job)->out_fd); }

int job_output_fd(const job_record* job) { return exec_of(job)->out_fd; }

int64_t job_header_len(const job_record* job) { return exec_of(job)->header_len; }

void job_ended(job_record* job, int mailed) {
  exec_state* run = exec_of(job);
  group_ended(job);
  if (job->time_limit > 0) limit_ended(job);
  // After the end of its group, so that nothing of the job writes after it.
  if (mailed) note_limit_in_output(job);
  run->run_pid = 0;
  job_not_running(job);
}
