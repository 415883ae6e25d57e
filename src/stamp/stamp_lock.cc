// The lock of a job's timestamp file: the due test under it, what the run
// may hold of it, its hand-over to the job and its release (stamp.h gives
// the states it goes through).
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "log/log.h"
#include "settings/settings.h"
#include "stamp/stamp.h"
#include "stamp/stamp_state.h"
#include "table/table.h"

int locked_elsewhere = 0;

namespace {

// How many selected identifiers may keep their stamps open and locked
// from their due test on, and how many do.
int hold_limit = 1 << 30;
int stamps_held = 0;

// The file is kept while a selected job holds its lock or a line of its
// identifier has yet to be tested: closing it would release the lock of
// every line that shares it.
void close_if_unused(job_record* owner) {
  stamp_state* slot = stamp_of(owner);
  if (slot->stamp_fd != -1 && slot->stamp_holders == 0 && slot->stamp_checks_left == 0)
    close_stamp(owner);
}

// The whole file locked as type (or unlocked) for the open file
// description of fd: 0, or -1 with errno.
int set_lock(int fd, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  return fcntl(fd, F_OFD_SETLK, &lock);
}

// 1 when the lock is ours, 0 when another process holds it, -1 after
// reporting any other failure.
int take_lock(job_record* owner) {
  errno = 0;
  // The lock of the open file description, not of our process: the job
  // gets a description of its own with a read lock (lock_for_job), so
  // the file stays locked while the job runs, also after ours.  Any lock
  // on the file, a job's read lock too, keeps this write lock from us.
  // It conflicts with the process locks of earlier versions as with its
  // own kind.
  if (set_lock(stamp_of(owner)->stamp_fd, F_WRLCK) == 0) return 1;
  if (errno == EAGAIN || errno == EACCES) return 0;
  report_error_errno("fcntl() error");
  return -1;
}

// Lets go of a description's lock before its close.  A failure is said:
// for the job's description the close does not end the lock while a
// process that the job left behind keeps it.
void unlock_and_close(int fd, const job_record* job) {
  if (set_lock(fd, F_UNLCK) == -1)
    report_error_errno("Can't unlock timestamp file for job %s", job->name);
  close_or_report(fd);
}

// The stamp was removed between our look-up of its name and our read:
// the job is not due in this run.  The file we hold is not the job's
// stamp any more, so neither its date nor a lock on it means anything;
// an instance that creates the new stamp meanwhile would not see our
// lock, and may run the job.  With the stamp gone, the job is due at the
// next run, as after any removal.
int removed_now(job_record* job) {
  job_record* owner = job->stamp_owner;
  if (stamp_of(owner)->stamp_fd != -1) close_removed_stamp(owner);
  notice("Job `%s' timestamp file removed meanwhile - skipping", job->name);
  return 0;
}

// The due test proper; -1 after a reported failure.
int test_and_lock(job_record* job) {
  job_record* owner = job->stamp_owner;
  stamp_state* slot = stamp_of(owner);
  if (slot->stamp_fd == -1) {
    int opened = open_stamp_file(job);
    if (opened == stamp_removed) return removed_now(job);
    if (opened == -1) return -1;
  }
  int last;
  int got_last = read_last_run(job, &last);
  if (got_last == stamp_removed) return removed_now(job);
  if (got_last == -1) return -1;
  if (!settings.force && !due_at_start(job, last)) return 0;
  // A line of the same identifier holds the lock already: the date has
  // not moved since it was read under that lock.
  if (slot->stamp_holders > 0) return 1;
  int got = take_lock(owner);
  if (got != 1) {
    if (got == 0) {
      locked_elsewhere = 1;
      close_if_unused(owner);
      notice("Job `%s' locked by another oberlag - skipping", job->name);
    }
    return got;
  }
  // Another instance may have run the job and rewritten the file between
  // our read and our lock; only a second read under the lock tells, and
  // without it two instances started together could both run the job.
  if (settings.force) return 1;
  got_last = read_last_run(job, &last);
  if (got_last == stamp_removed) return removed_now(job);
  if (got_last == -1) return -1;
  return due_at_start(job, last);
}

// Every line of a selected identifier has been tested: its stamp stays
// open and locked, or, when the run has as many open as it may, it is
// given back, to be locked again at its first launch.
void settle_hold(job_record* owner) {
  stamp_state* slot = stamp_of(owner);
  if (slot->stamp_checks_left > 0 || slot->stamp_holders == 0 || slot->stamp_fd == -1) return;
  if (stamps_held < hold_limit) {
    stamps_held++;
    slot->stamp_held = 1;
    return;
  }
  slot->stamp_deferred = stamp_given_back;
  unlock_and_close(slot->stamp_fd, owner);
  slot->stamp_fd = -1;
}

}  // namespace

void stamp_hold_at_most(int n) { hold_limit = n; }

int job_is_due(job_record* job) {
  job_record* owner = job->stamp_owner;
  stamp_state* slot = stamp_of(owner);
  slot->stamp_checks_left--;
  locked_elsewhere = 0;
  int due = test_and_lock(job);
  if (due == 1) {
    slot->stamp_holders++;
    slot->stamp_lines_left++;
    settle_hold(owner);
    return 1;
  }
  // A line given up keeps every line of its identifier from stamping the
  // file: it has to run next time.
  if (due == -1) slot->stamp_incomplete = 1;
  close_if_unused(owner);
  settle_hold(owner);
  return due;
}

int relock_given_back(job_record* job, int may_wait) {
  job_record* owner = job->stamp_owner;
  stamp_state* slot = stamp_of(owner);
  if (slot->stamp_deferred == 0) return 1;
  if (slot->stamp_deferred == stamp_lost) return 0;
  int opened = open_stamp(job, may_wait);
  if (opened == stamp_short || opened == -1) return opened;
  // As at the due test: the lock, then the date read under it.  Another
  // instance may have taken the job, or run it, while its lock was given
  // back: none of the identifier's lines runs here then.
  int due = opened == stamp_removed ? removed_now(job) : take_lock(owner);
  int last = 0;
  if (due == 1) {
    int got_last = read_last_run(job, &last);
    due = got_last == stamp_removed ? removed_now(job) : got_last == -1 ? -1 : 1;
  }
  if (due == 1 && (settings.force || due_at_start(job, last))) {
    slot->stamp_deferred = 0;
    stamps_held++;
    slot->stamp_held = 1;
    return 1;
  }
  if (due == 1) notice("Job `%s' was run by another oberlag meanwhile - skipping", job->name);
  if (due == 0 && slot->stamp_fd != -1)
    notice("Job `%s' locked by another oberlag - skipping", job->name);
  if (slot->stamp_fd != -1) {
    if (due == 1) {
      unlock_and_close(slot->stamp_fd, owner);
      slot->stamp_fd = -1;
    } else {
      close_stamp(owner);
    }
  }
  if (due == -1) return -1;
  slot->stamp_deferred = stamp_lost;
  return 0;
}

int stamp_line_done(job_record* job, int ran) {
  job_record* owner = job->stamp_owner;
  stamp_state* slot = stamp_of(owner);
  slot->stamp_lines_left--;
  if (ran)
    slot->stamp_lines_ended++;
  else
    slot->stamp_incomplete = 1;
  if (slot->stamp_lines_left > 0) return 0;
  if (!slot->stamp_incomplete) return 1;
  if (slot->stamp_lines_ended > 0)
    notice("Job `%s' keeps its old timestamp: a line of its identifier did not run", job->name);
  return 0;
}

int lock_for_job(job_record* job, int may_wait) {
  job_record* owner = job->stamp_owner;
  stamp_state* slot = stamp_of(owner);
  if (slot->stamp_job_fd != -1) return slot->stamp_job_fd;
  // Our write lock becomes a read lock in one step, so that no other
  // instance finds the file unlocked in between, and the job's read lock
  // can stand beside it.
  if (set_lock(slot->stamp_fd, F_RDLCK) == -1) {
    report_error_errno("fcntl() error");
    return -1;
  }
  // Opened read-only: nothing the job leaves behind can write the stamp.
  int fd = reopen_stamp(job, may_wait);
  if (fd < 0) return fd;
  if (set_lock(fd, F_RDLCK) == -1) {
    report_error_errno("fcntl() error");
    close_or_report(fd);
    return -1;
  }
  // The job's read lock holds the file for both of us now.  Ours stays
  // open, read-locked, for the write at the job's end, which then needs
  // no descriptor that the run might not have by then.
  slot->stamp_job_fd = fd;
  return fd;
}

void release_lock(job_record* job) {
  job_record* owner = job->stamp_owner;
  stamp_state* slot = stamp_of(owner);
  slot->stamp_holders--;
  if (slot->stamp_holders > 0) return;
  // The job's description is shared by whatever its processes left
  // behind, a daemon started by it for instance: its lock ends here, with
  // the job's shell, and what keeps the descriptor keeps no lock.
  if (slot->stamp_job_fd != -1) {
    unlock_and_close(slot->stamp_job_fd, job);
    slot->stamp_job_fd = -1;
  }
  if (slot->stamp_checks_left > 0 || slot->stamp_fd == -1) return;
  // Unlocked before the close as well: a child forked for another job
  // holds a copy of the descriptor until its exec.
  unlock_and_close(slot->stamp_fd, job);
  slot->stamp_fd = -1;
  if (slot->stamp_held) stamps_held--;
  slot->stamp_held = 0;
}
