#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>

#include "exec/exec.h"
#include "log/log.h"
#include "record/record.h"
#include "select/select.h"
#include "stamp/stamp.h"
#include "table/table.h"

namespace {

struct ended_child {
  job_record* job;
  pid_t pid;
  int status;
};
// The children collected in this pass, and still to be handled: room for
// a job and a mailer of every job, taken once.
ended_child* ended = nullptr;
int nended = 0;

// Collects, without blocking, every child of ours that has ended.
void collect_ended() {
  if (ended == nullptr)
    ended =
        static_cast<ended_child*>(arena_alloc(&table_arena, sizeof(ended_child) * (2 * njobs + 1)));
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0 || (pid == -1 && errno == ECHILD)) return;
    if (pid == -1) fail_exit_errno("waitpid() error");
    job_record* job = child_owner(pid);
    // Every child of ours is a job or a mailer; a clone child that failed
    // before its exec was collected where it was started.
    if (job == nullptr) continue;
    ended[nended++] = {job, pid, status};
  }
}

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
  // Lines that share an identifier share its file: the last of them to end
  // writes it, once each of them has run.
  if (stamp_line_done(job, 1) && write_stamp(job) == -1) {
    report_error("Job `%s' ran, but its timestamp could not be written", job->name);
    job_failures++;
  }
  int64_t size = output_size(job->out_fd);
  int mail_it = output_wanted(job, size);
  int kept = record_output(job, job->out_fd, job->header_len, size);
  // Recorded while the lock is still held: a reader that finds the lock
  // gone finds the end recorded, and never takes the job for interrupted.
  record_ended(job, status, size == -1 ? -1 : size - job->header_len,
               mail_it ? mail_pending : mail_none);
  release_lock(job);
  report_job_end(job, status, mail_it ? " (mailing output)" : "");
  if (job->time_limit > 0) limit_ended(job);
  // After the end of its group, so that nothing of the job writes after it.
  if (mail_it) note_limit_in_output(job);
  job->run_pid = 0;
  running_jobs--;
  int mail = mail_it ? start_mailer(job, kept) : mail_none;
  if (mail == mail_failed) job_failures++;
  if (mail_it && mail != mail_pending) record_mail_end(job, mail);
  close_or_report(job->out_fd);
  job->out_fd = -1;
}

}  // namespace

void reap_children() {
  // Every ended child is collected first, then reported in job_array
  // order: one pass costs what ended, not the length of the table.
  collect_ended();
  qsort(ended, static_cast<size_t>(nended), sizeof(ended_child), in_launch_order);
  // A mailer waiting for a free process may collect more children meanwhile:
  // they are handled after these, in this pass.
  for (int i = 0; i < nended; i++) {
    job_record* job = ended[i].job;
    if (ended[i].pid == job->mail_pid)
      mailer_ended(job, ended[i].status);
    else
      finish_job(job, ended[i].status);
  }
  nended = 0;
}

int await_ended_child(int ms) {
  int before = nended;
  collect_ended();
  if (nended > before) return 1;
  sigset_t child;
  if (sigemptyset(&child) == -1 || sigaddset(&child, SIGCHLD) == -1)
    fail_exit_errno("sigset error");
  // SIGCHLD is blocked here, so it waits without its handler; a child
  // whose signal it takes is collected right after.
  timespec wait = {ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  if (sigtimedwait(&child, nullptr, &wait) == -1) {
    // The time is over (EAGAIN) or another signal came (EINTR): either
    // way the children are looked at once more.
  }
  collect_ended();
  return nended > before;
}
