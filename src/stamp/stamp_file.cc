#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.h"
#include "log/log.h"
#include "stamp/stamp.h"
#include "table/table.h"

namespace {

constexpr int date_bytes = 8;

// The last run as the file records it now, read from its first byte.
int read_last_run(job_record* job) {
  char buf[date_bytes + 1];
  ssize_t n = pread(job->stamp_fd, buf, date_bytes, 0);
  if (n == -1) fail_exit_errno("Error reading timestamp file %s", job->name);
  buf[n] = '\0';
  return stamp_last_run(buf, static_cast<int>(n));
}

int due_by_date(job_record* job, int last) {
  if (last == stamp_unknown) return 1;
  int prev = 0;
  int cur = 0;
  int diff = day_now - last;
  // A numeric period never needs the month or year lengths; the named
  // ones are only measured once the day count alone has not decided.
  if (!(diff >= 0 && diff < job->period_days)) {
    switch (job->period_kind) {
      case period_numeric:
        break;
      case period_monthly:
        prev = days_in_prev_month();
        cur = days_in_cur_month();
        break;
      case period_yearly:
        prev = days_in_prev_year();
        cur = days_in_cur_year();
        break;
      default:
        fail_exit("Unknown named period for %s (%d)", job->name,
                  job->period_kind);
    }
  }
  return period_elapsed(job->period_kind, job->period_days, last, day_now,
                        prev, cur);
}

// 1 when the lock is ours, 0 when another process holds it.
int take_lock(job_record* job) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  errno = 0;
  if (fcntl(job->stamp_fd, F_SETLK, &lock) == 0) return 1;
  if (errno != EAGAIN && errno != EACCES) fail_exit_errno("fcntl() error");
  return 0;
}

void close_stamp(job_record* job) {
  must_close(job->stamp_fd);
  job->stamp_fd = -1;
}

}  // namespace

int stamp_last_run(const char* bytes, int nread) {
  if (nread < date_bytes) return stamp_unknown;
  int y, m, d;
  if (sscanf(bytes, "%4d%2d%2d", &y, &m, &d) != 3) return 0;
  return serial_day(y, m, d);
}

int period_elapsed(int period_kind, int period_days, int last, int today,
                   int prev, int cur) {
  // Both lie between -1 and the last serial day, so this cannot overflow.
  int diff = today - last;
  if (diff >= 0 && diff < period_days) return 0;
  if (period_kind == period_numeric) return 1;
  return diff == cur || diff >= prev;
}

void open_stamp_file(job_record* job) {
  // The spool directory may be writable by others than root: never
  // follow a link planted under a job's name, nor chown and chmod
  // anything but a plain file of our own making or keeping.
  job->stamp_fd = open(job->name, O_RDWR | O_CREAT | O_NOFOLLOW, 0600);
  if (job->stamp_fd == -1)
    fail_exit_errno("Can't open timestamp file for job %s", job->name);
  if (fcntl(job->stamp_fd, F_SETFD, FD_CLOEXEC) == -1) {
    // Not reported: it cannot fail on a descriptor just opened, and the
    // lock is the scheduler's whether or not a job inherits the file.
  }
  struct stat st;
  if (fstat(job->stamp_fd, &st) == -1)
    fail_exit_errno("Can't open timestamp file for job %s", job->name);
  if (!S_ISREG(st.st_mode))
    fail_exit("Can't open timestamp file for job %s: not a regular file",
              job->name);
  if (fchown(job->stamp_fd, getuid(), getgid()) == -1)
    fail_exit_errno("Can't chown timestamp file %s", job->name);
  if (fchmod(job->stamp_fd, 0600) == -1)
    fail_exit_errno("Can't chmod timestamp file %s", job->name);
}

int job_is_due(job_record* job) {
  open_stamp_file(job);
  int last = read_last_run(job);
  if (!force && !due_by_date(job, last)) {
    close_stamp(job);
    return 0;
  }
  if (!take_lock(job)) {
    close_stamp(job);
    notice("Job `%s' locked by another oberlag - skipping", job->name);
    return 0;
  }
  // Another instance may have run the job and rewritten the file between
  // our read and our lock; only a second read under the lock tells, and
  // without it two instances started together could both run the job.
  if (!force && !due_by_date(job, read_last_run(job))) {
    close_stamp(job);
    return 0;
  }
  return 1;
}

void write_stamp(job_record* job) {
  char text[10];
  snprintf(text, sizeof text, "%04d%02d%02d\n", year, month, day_of_month);
  if (lseek(job->stamp_fd, 0, SEEK_SET) != 0)
    fail_exit_errno("Can't lseek timestamp file for job %s", job->name);
  if (write(job->stamp_fd, text, 9) != 9)
    fail_exit_errno("Can't write timestamp file for job %s", job->name);
  if (ftruncate(job->stamp_fd, 9) == -1) fail_exit_errno("ftruncate error");
}

void release_lock(job_record* job) { close_stamp(job); }

void stamp_without_running(job_record* job) {
  open_stamp_file(job);
  write_stamp(job);
  close_stamp(job);
}
