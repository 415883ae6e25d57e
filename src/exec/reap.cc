// The reaper: each ended job stamped, recorded, unlocked, reported and
// its output mailed, and each ended mailer's outcome recorded.
#include <sys/wait.h>

#include <cstdlib>

#include "exec/exec.h"
#include "exec/exec_inner.h"
#include "exec/exec_state.h"
#include "fd/fd.h"
#include "log/log.h"
#include "record/record.h"
#include "record/record_writer.h"
#include "select/select.h"
#include "stamp/stamp.h"
#include "table/table.h"

namespace {

// job_array is sorted by job_order; a job has one child at a time.
int in_launch_order(const void* a, const void* b) {
  return job_order(static_cast<const ended_child*>(a)->job,
                   static_cast<const ended_child*>(b)->job);
}

void report_job_end(job_record* job, int status, const char* suffix) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0)
      notice("Job `%s' terminated%s", job->name, suffix);
    else
      notice("Job `%s' terminated (exit status: %d)%s", job->name, WEXITSTATUS(status), suffix);
  } else {
    report_error("Job `%s' terminated due to signal %d%s", job->name, WTERMSIG(status), suffix);
  }
}

void finish_job(job_record* job, int status) {
  exec_state* run = exec_of(job);
  int by_stop = run->ended_by_stop;
  if (by_stop || run->kill_at != 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    jobs_ended_badly++;
  // Lines that share an identifier share its file: the last of them to end
  // writes it, once each of them has run.  One that a stop ended did not
  // finish, and runs again.
  if (stamp_line_done(job, !by_stop) && write_stamp(job) == -1) {
    report_error("Job `%s' ran, but its timestamp could not be written", job->name);
    job_failures++;
  }
  int64_t size = output_size(run->out_fd);
  int mail_it = output_wanted(job, size);
  int kept = record_output(job, run->out_fd, run->header_len, size);
  // Recorded while the lock is still held: a reader that finds the lock
  // gone finds the end recorded, and never takes the job for interrupted.
  record_ended(job, status,
               by_stop             ? end_by_stop
               : run->kill_at != 0 ? end_at_limit
                                   : end_own,
               size == -1 ? -1 : size - run->header_len, mail_it ? mail_pending : mail_none);
  release_lock(job);
  report_job_end(job, status, mail_it ? " (mailing output)" : "");
  if (job->time_limit > 0) limit_ended(job);
  if (by_stop) stop_ended(job);
  // After the end of its group, so that nothing of the job writes after it.
  if (mail_it) note_limit_in_output(job);
  run->run_pid = 0;
  running_jobs--;
  int mail = mail_it ? start_mailer(job, kept) : mail_none;
  if (mail == mail_failed) job_failures++;
  if (mail_it && mail != mail_pending) record_mail_end(job, mail);
  close_or_report(run->out_fd);
  run->out_fd = -1;
  // What the end's writes took of the reserve, before another launch.
  keep_reserve();
}

}  // namespace

void reap_children() {
  // Every ended child is collected first, then reported in job_array
  // order: one pass costs what ended, not the length of the table.
  collect_ended_children();
  ended_child* ended = ended_children();
  qsort(ended, static_cast<size_t>(ended_count()), sizeof(ended_child), in_launch_order);
  // A mailer waiting for a free process may collect more children meanwhile:
  // they are handled after these, in this pass.
  for (int i = 0; i < ended_count(); i++) {
    job_record* job = ended[i].job;
    if (ended[i].pid == exec_of(job)->mail_pid)
      mailer_ended(job, ended[i].status);
    else
      finish_job(job, ended[i].status);
  }
  forget_ended_children();
}
