#include <csignal>
#include <cstring>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "driver/driver.h"
#include "exec/exec.h"
#include "log/log.h"
#include "record/record.h"
#include "stamp/stamp.h"
#include "table/table.h"

namespace {

// The wait status of pid if it has ended, else 0 without blocking.
int ended(pid_t pid, int* status) {
  pid_t rc = waitpid(pid, status, WNOHANG);
  if (rc == -1) fail_exit_errno("waitpid() error");
  return rc == pid;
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
  release_lock(job);
  // Output whose size cannot be told is mailed: better a mail too many
  // than output lost.
  int64_t size = output_size(job->out_fd);
  int mail_it = size == -1 || size > job->header_len;
  report_job_end(job, status, mail_it ? " (mailing output)" : "");
  job->run_pid = 0;
  running_jobs--;
  int mail = mail_none;
  if (mail_it) mail = start_mailer(job) ? mail_pending : mail_failed;
  close_or_report(job->out_fd);
  job->out_fd = -1;
  record_ended(job, status, size == -1 ? -1 : size - job->header_len, mail);
}

// A recipient with a line break in it would reach the mailer as a
// header line of its own (its header copy has "?" in its place).
int holds_line_break(const char* text) {
  return strpbrk(text, "\r\n") != nullptr;
}

[[noreturn]] void run_mailer(job_record* job) {
  in_background = 1;
  must_close(0);
  if (dup2(job->out_fd, 0) != 0) fail_exit_errno("Can't dup2()");
  // The offset is shared with the job's descriptors and stands at the
  // end of its output; the message starts at the header.
  if (lseek(0, 0, SEEK_SET) != 0) fail_exit_errno("Can't lseek()");
  umask(old_umask);
  restore_start_state();
  if (sigprocmask(SIG_SETMASK, &old_sigmask, nullptr) == -1)
    fail_exit_errno("sigprocmask error");
  release_log();
  // -oi: a line holding a lone "." is part of the output, not its end.
  execl(mailer_path, mailer_path, "-FOberlag", "-odi", "-oi", job->mail_to,
        static_cast<char*>(nullptr));
  fail_exit_errno("Can't exec /usr/sbin/sendmail");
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
  pid_t pid = fork();
  if (pid == -1) {
    report_error_errno("Can't fork");
    report_error("Can't mail output of job `%s'", job->name);
    return 0;
  }
  if (pid == 0) run_mailer(job);
  job->mail_pid = pid;
  running_mailers++;
  return 1;
}

void reap_children() {
  for (int i = 0; i < njobs; i++) {
    job_record* job = job_array[i];
    int status;
    if (job->mail_pid != 0 && ended(job->mail_pid, &status)) {
      report_mailer_end(job, status);
      job->mail_pid = 0;
      running_mailers--;
      int sent = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      record_mail_end(job, sent ? mail_sent : mail_failed);
    }
    if (job->run_pid != 0 && ended(job->run_pid, &status))
      finish_job(job, status);
  }
}
