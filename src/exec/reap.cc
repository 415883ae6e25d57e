#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>

#include "driver/driver.h"
#include "exec/exec.h"
#include "log/log.h"
#include "record/record.h"
#include "stamp/stamp.h"
#include "table/table.h"

namespace {

struct ended_child {
  job_record* job;
  pid_t pid;
  int status;
};
// Room for a job and a mailer of every job, taken once.
ended_child* ended = nullptr;

// job_array is sorted by job_order; a job has one child at a time.
int in_launch_order(const void* a, const void* b) {
  return job_order(static_cast<const ended_child*>(a)->job,
                   static_cast<const ended_child*>(b)->job);
}

void report_mailer_end(job_record* job, int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) != 0)
      report_error(
          "Tried to mail output of job `%s', but mailer process "
          "(/usr/sbin/sendmail) exited with ststus %d",
          job->name, WEXITSTATUS(status));
  } else {
    report_error(
        "Tried to mail output of job `%s', but mailer process "
        "(/usr/sbin/sendmail) got signal %d",
        job->name, WTERMSIG(status));
  }
}

void report_job_end(job_record* job, int status, const char* suffix) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0)
      notice("Job `%s' terminated%s", job->name, suffix);
    else
      notice("Job `%s' terminated (exit status: %d)%s", job->name,
             WEXITSTATUS(status), suffix);
  } else {
    report_error("Job `%s' terminated due to signal %d%s", job->name,
                 WTERMSIG(status), suffix);
  }
}

void finish_job(job_record* job, int status) {
  if (write_stamp(job) == -1)
    report_error("Job `%s' ran, but its timestamp could not be written",
                 job->name);
  // Output whose size cannot be told is mailed: better a mail too many
  // than output lost.
  int64_t size = output_size(job->out_fd);
  int mail_it = size == -1 || size > job->header_len;
  // Recorded while the lock is still held: a reader that finds the lock
  // gone finds the end recorded, and never takes the job for interrupted.
  record_ended(job, status, size == -1 ? -1 : size - job->header_len,
               mail_it ? mail_pending : mail_none);
  release_lock(job);
  report_job_end(job, status, mail_it ? " (mailing output)" : "");
  job->run_pid = 0;
  running_jobs--;
  if (mail_it && !start_mailer(job)) record_mail_end(job, mail_failed);
  close_or_report(job->out_fd);
  job->out_fd = -1;
}

// A recipient with a line break in it would reach the mailer as a
// header line of its own (its header copy has "?" in its place).
int holds_line_break(const char* text) {
  return strpbrk(text, "\r\n") != nullptr;
}

}  // namespace

int start_mailer(job_record* job) {
  struct stat st;
  if (stat(mailer_path, &st) == -1) {
    report_error("Can't find sendmail at %s, not mailing output", mailer_path);
    return 0;
  }
  if (holds_line_break(job->mail_to)) {
    report_error("Can't mail output of job `%s': its recipient holds a line break",
                 job->name);
    return 0;
  }
  // -oi: a line holding a lone "." is part of the output, not its end.
  child_plan plan = {child_mailer, job->out_fd,
                     {mailer_path, "-FOberlag", "-odi", "-oi", job->mail_to, nullptr},
                     0, 0};
  pid_t pid = spawn_child(&plan);
  if (pid == -1) {
    report_error_errno("Can't fork");
    report_error("Can't mail output of job `%s'", job->name);
    return 0;
  }
  job->mail_pid = pid;
  remember_child(pid, job);
  running_mailers++;
  return 1;
}

void reap_children() {
  // Every ended child is collected first, then reported in job_array
  // order: one pass costs what ended, not the length of the table.
  if (ended == nullptr)
    ended = static_cast<ended_child*>(
        arena_alloc(&table_arena, sizeof(ended_child) * (2 * njobs + 1)));
  int count = 0;
  for (;;) {
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0 || (pid == -1 && errno == ECHILD)) break;
    if (pid == -1) fail_exit_errno("waitpid() error");
    job_record* job = child_owner(pid);
    // Every child of ours is a job or a mailer; a clone child that failed
    // before its exec was collected where it was started.
    if (job == nullptr) continue;
    ended[count++] = {job, pid, status};
  }
  qsort(ended, static_cast<size_t>(count), sizeof(ended_child), in_launch_order);
  for (int i = 0; i < count; i++) {
    job_record* job = ended[i].job;
    if (ended[i].pid == job->mail_pid) {
      report_mailer_end(job, ended[i].status);
      job->mail_pid = 0;
      running_mailers--;
      int sent = WIFEXITED(ended[i].status) && WEXITSTATUS(ended[i].status) == 0;
      record_mail_end(job, sent ? mail_sent : mail_failed);
    } else {
      finish_job(job, ended[i].status);
    }
  }
}
