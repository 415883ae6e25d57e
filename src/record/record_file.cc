#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "log/log.h"
#include "record/record.h"
#include "settings/settings.h"
#include "table/table.h"

namespace {

int record_dir_fd = -1;
int failure_reported = 0;

// Records are best effort: the first failure of a run is said, with the
// directory's name, and the rest pass in silence.
void record_failure() {
  if (failure_reported) return;
  failure_reported = 1;
  report_error_errno("Can't keep run records in %s", recorddir);
}

int write_all(int fd, const char* text, int len) {
  while (len > 0) {
    ssize_t n = write(fd, text, static_cast<size_t>(len));
    if (n == -1) return -1;
    text += n;
    len -= static_cast<int>(n);
  }
  return 0;
}

// A job identifier holds no blank, so this name is never a job's record;
// the pid keeps instances that share the directory apart.
void temp_name(char* buf, size_t size) {
  snprintf(buf, size, ".new record %ld", static_cast<long>(getpid()));
}

// Replaces the job's record with a new file of our own making, so that a
// reader sees the old record or the new one whole, and nothing planted
// under the job's name (a link, say) is ever written through.
void write_record(const job_record* job) {
  char text[1024];
  int len = format_record(job->record, text, sizeof text);
  char tmp[64];
  temp_name(tmp, sizeof tmp);
  constexpr int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  int fd = openat(record_dir_fd, tmp, flags, 0644);
  // Left by an instance of the same pid that was killed mid-record.
  if (fd == -1 && errno == EEXIST && unlinkat(record_dir_fd, tmp, 0) == 0)
    fd = openat(record_dir_fd, tmp, flags, 0644);
  if (fd == -1) {
    record_failure();
    return;
  }
  if (len < 0) errno = EOVERFLOW;
  int failed = len < 0 || write_all(fd, text, len) == -1;
  if (close(fd) == -1) failed = 1;
  if (failed || renameat(record_dir_fd, tmp, record_dir_fd, job->name) == -1) {
    record_failure();
    if (unlinkat(record_dir_fd, tmp, 0) == -1) {
      // The name is taken again by the next record of this process.
    }
  }
}

// What the old record says of the job's last run, if it is a record;
// anything else under the job's name is replaced without a word.
void read_old_record(const job_record* job, run_record* into) {
  run_record old;
  const char* why;
  if (read_record(record_dir_fd, job->name, &old, &why) != record_read) return;
  into->last_start = old.last_start;
  into->last_end = old.last_end;
  into->last_result = old.last_result;
  into->last_code = old.last_code;
  into->last_output_bytes = old.last_output_bytes;
  into->last_mail = old.last_mail;
  into->last_success = old.last_success;
}

int64_t now_s() { return static_cast<int64_t>(time(nullptr)); }

}  // namespace

void open_record_dir(int start_dir_fd) {
  record_dir_fd = openat(start_dir_fd, recorddir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (record_dir_fd == -1) record_failure();
}

void record_selected(job_record* job, int64_t planned_start) {
  if (record_dir_fd == -1) return;
  job->record = static_cast<run_record*>(arena_alloc(&table_arena, sizeof(run_record)));
  clear_record(job->record);
  read_old_record(job, job->record);
  job->record->state = state_selected;
  job->record->scheduler_pid = getpid();
  job->record->planned_start = planned_start;
  write_record(job);
}

void record_started(job_record* job, int64_t start) {
  if (job->record == nullptr) return;
  job->record->state = state_started;
  job->record->pid = job->run_pid;
  job->record->start = start;
  write_record(job);
}

void record_skipped(job_record* job) {
  if (job->record == nullptr) return;
  run_record* r = job->record;
  r->state = state_ended;
  r->last_start = 0;
  r->last_end = now_s();
  r->last_result = result_skipped;
  r->last_code = 0;
  r->last_output_bytes = -1;
  r->last_mail = mail_none;
  write_record(job);
}

void record_ended(job_record* job, int status, int64_t output_bytes, int mail) {
  if (job->record == nullptr) return;
  run_record* r = job->record;
  r->state = state_ended;
  r->last_start = r->start;
  r->last_end = now_s();
  if (WIFEXITED(status)) {
    r->last_code = WEXITSTATUS(status);
    r->last_result = r->last_code == 0 ? result_ok : result_exit;
  } else {
    r->last_code = WTERMSIG(status);
    r->last_result = result_signal;
  }
  if (r->last_result == result_ok) r->last_success = r->last_end;
  r->last_output_bytes = output_bytes;
  r->last_mail = mail;
  write_record(job);
}

void record_mail_end(job_record* job, int mail) {
  if (job->record == nullptr) return;
  job->record->last_mail = mail;
  write_record(job);
}
