// Timestamp files: opening and reading a job's stamp, its lock, the due
// test under the lock, and writing the new date.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "fd/fd.h"
#include "log/log.h"
#include "settings/settings.h"
#include "stamp/stamp.h"
#include "stamp/stamp_state.h"
#include "table/table.h"

int locked_elsewhere = 0;

namespace {

job_slots<stamp_state> stamp_states;

// How many selected identifiers may keep their stamps open and locked
// from their due test on, and how many do.
int hold_limit = 1 << 30;
int stamps_held = 0;

// The spool directory, for the sync of a stamp's new name.
int spool_dir_fd = -1;

}  // namespace

stamp_state* stamp_of(const job_record* job) {
  constexpr stamp_state blank = {.stamp_fd = -1,
                                 .stamp_job_fd = -1,
                                 .stamp_created = 0,
                                 .stamp_held = 0,
                                 .stamp_deferred = 0,
                                 .stamp_dev = 0,
                                 .stamp_ino = 0,
                                 .stamp_holders = 0,
                                 .stamp_checks_left = 0,
                                 .stamp_lines_left = 0,
                                 .stamp_lines_ended = 0,
                                 .stamp_incomplete = 0,
                                 .stamp_last = stamp_not_read};
  return job_slot(&stamp_states, job->stamp_owner, blank);
}

void stamp_line_to_test(const job_record* job) { stamp_of(job)->stamp_checks_left++; }

int stamp_date_read(const job_record* job) { return stamp_of(job)->stamp_last; }

namespace {

constexpr int date_bytes = 8;

// What open_stamp_file and read_last_run return when the file that the
// name led to has been removed meanwhile, through another machine of a
// network file system: a client's cache of names can still hand out the
// removed file, which then answers every call with one of these errors.
constexpr int stamp_removed = -2;

int removed_meanwhile(int err) { return err == ESTALE || err == ENOENT; }

// File systems whose page cache is what the disk holds: nothing else can
// change a file behind the kernel's back.  On any other (a network file
// system, FUSE) a read may need to be made past the cache.
constexpr long local_magics[] = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
    0xF2F52010,  // f2fs
    0x794C7630,  // overlayfs (over a local file system, as in containers)
};

// Whether the spool lies on a file system whose cached copy of a stamp
// can be older than the file; asked once.
int cache_may_be_stale() {
  static int answer = -1;
  if (answer != -1) return answer;
  struct statfs fs;
  answer = 1;
  if (fstatfs(spool_dir_fd, &fs) == 0)
    for (long magic : local_magics)
      if (static_cast<long>(fs.f_type) == magic) answer = 0;
  return answer;
}

void close_stamp(job_record* owner) {
  stamp_state* slot = stamp_of(owner);
  slot->stamp_fd = close_reporting(slot->stamp_fd);
}

// The removed file's close fails the same way, and nothing was written
// through it: only another error is worth a word.
void close_removed_stamp(job_record* owner) {
  stamp_state* slot = stamp_of(owner);
  if (close(slot->stamp_fd) == -1 && !removed_meanwhile(errno))
    report_error_errno("Can't close file descriptor %d", slot->stamp_fd);
  slot->stamp_fd = -1;
}

// The file is kept while a selected job holds its lock or a line of its
// identifier has yet to be tested: closing it would release the lock of
// every line that shares it.
void close_if_unused(job_record* owner) {
  stamp_state* slot = stamp_of(owner);
  if (slot->stamp_fd != -1 && slot->stamp_holders == 0 && slot->stamp_checks_left == 0)
    close_stamp(owner);
}

// The last run as the file records it now, read from its first byte into
// *last; -1 after reporting a failed read, or stamp_removed unreported.
int read_last_run(job_record* job, int* last) {
  stamp_state* slot = stamp_of(job);
  int fd = slot->stamp_fd;
  // The kernel keeps what it read of the file before, and on a network
  // file system whose locks do not invalidate that (FUSE: GlusterFS) the
  // date that another machine has just written would go unseen, and the
  // job run twice.  Fetching the attributes anew gives the true length,
  // and dropping the cached pages makes the read ask the file system.  On
  // a local file system the cache is the file, and dropping it would only
  // make every read go to the disk.
  struct statx sx;
  ssize_t n = -1;
  char buf[date_bytes + 1];
  if (!cache_may_be_stale()) {
    n = pread(fd, buf, date_bytes, 0);
  } else if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_FORCE_SYNC, STATX_SIZE, &sx) == 0) {
    int err = posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
    if (err == 0)
      n = pread(fd, buf, date_bytes, 0);
    else
      errno = err;
  }
  if (n == -1) {
    if (removed_meanwhile(errno)) return stamp_removed;
    report_error_errno("Error reading timestamp file %s", job->name);
    return -1;
  }
  buf[n] = '\0';
  *last = stamp_last_run(buf, static_cast<int>(n));
  slot->stamp_last = *last;
  return 0;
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

}  // namespace

namespace {

// open_stamp_file; with may_wait, stamp_short unreported when no
// descriptor is free.
int open_stamp(job_record* job, int may_wait) {
  // The owner every stamp gets, the same for the whole run.
  static const uid_t real_uid = getuid();
  static const gid_t real_gid = getgid();
  job_record* owner = job->stamp_owner;
  stamp_state* slot = stamp_of(owner);
  // The spool directory may be writable by others than root: never
  // follow a link planted under a job's name, nor chown and chmod
  // anything but a plain file of our own making or keeping.  A file made
  // here is told apart from one that was there, since the directory must
  // reach the disk with it before its date counts as written.
  constexpr int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
  slot->stamp_created = 0;
  for (int tries = 0; tries < 3; tries++) {
    slot->stamp_fd = openat(spool_dir_fd, job->name, flags);
    if (slot->stamp_fd != -1 || errno != ENOENT) break;
    slot->stamp_fd = openat(spool_dir_fd, job->name, flags | O_CREAT | O_EXCL, 0600);
    if (slot->stamp_fd != -1) slot->stamp_created = 1;
    // EEXIST: another instance made it meanwhile, which is opened as it is.
    if (slot->stamp_fd != -1 || errno != EEXIST) break;
  }
  if (slot->stamp_fd == -1 && may_wait && out_of_descriptors(errno)) return stamp_short;
  if (slot->stamp_fd == -1) {
    report_error_errno("Can't open timestamp file for job %s", job->name);
    return -1;
  }
  struct stat st;
  if (fstat(slot->stamp_fd, &st) == -1) {
    if (removed_meanwhile(errno)) {
      close_removed_stamp(owner);
      return stamp_removed;
    }
    report_error_errno("Can't fstat timestamp file for job %s", job->name);
  } else if (!S_ISREG(st.st_mode)) {
    report_error("Can't open timestamp file for job %s: not a regular file", job->name);
  } else if ((st.st_uid != real_uid || st.st_gid != real_gid) &&
             fchown(slot->stamp_fd, real_uid, real_gid) == -1) {
    // Owner and mode are set only where they differ: each change is a
    // journalled write of the inode, on every open of every job.
    report_error_errno("Can't chown timestamp file %s", job->name);
  } else if ((st.st_mode & 07777) != 0600 && fchmod(slot->stamp_fd, 0600) == -1) {
    report_error_errno("Can't chmod timestamp file %s", job->name);
  } else {
    slot->stamp_dev = st.st_dev;
    slot->stamp_ino = st.st_ino;
    return 0;
  }
  close_stamp(owner);
  return -1;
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

int open_stamp_file(job_record* job) { return open_stamp(job, 0); }

void stamps_in_spool(int dir_fd) { spool_dir_fd = dir_fd; }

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

namespace {

// Whether st is the file that the owner opened and locked.
int same_stamp(const job_record* owner, const struct stat& st) {
  stamp_state* slot = stamp_of(owner);
  return st.st_dev == slot->stamp_dev && st.st_ino == slot->stamp_ino;
}

// The stamp opened again by its name (flags O_RDONLY), where the name
// still leads to the file that the owner opened and locked: its
// descriptor and *st, or -1 after reporting the failure, with `doing` in
// the message; with may_wait, stamp_short unreported when no descriptor
// is free.  O_NONBLOCK: should a FIFO stand under the name now, the open
// does not wait for its other end, and the comparison refuses it.
int reopen_stamp(const job_record* job, int flags, const char* doing, struct stat* st,
                 int may_wait) {
  int fd = openat(spool_dir_fd, job->name, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1 && may_wait && out_of_descriptors(errno)) return stamp_short;
  if (fd == -1) {
    report_error_errno("Can't %s timestamp file for job %s", doing, job->name);
    return -1;
  }
  if (fstat(fd, st) == -1) {
    report_error_errno("Can't fstat timestamp file for job %s", job->name);
  } else if (!same_stamp(job->stamp_owner, *st)) {
    report_error("Can't %s timestamp file for job %s: removed meanwhile", doing, job->name);
  } else {
    return fd;
  }
  close_or_report(fd);
  return -1;
}

// A stamp that its job's end left on disk: its date, and the directory
// entry of a file that this run made.  A power loss after the job's end
// must not find the old date, or no file, and run the job again.
int sync_stamp(job_record* job, int fd) {
  if (fdatasync(fd) == -1) {
    report_error_errno("Can't sync timestamp file for job %s", job->name);
    return -1;
  }
  stamp_state* slot = stamp_of(job);
  if (!slot->stamp_created) return 0;
  if (spool_dir_fd == -1) errno = EBADF;
  if (spool_dir_fd == -1 || fsync(spool_dir_fd) == -1) {
    report_error_errno("Can't sync spool directory for job %s", job->name);
    return -1;
  }
  slot->stamp_created = 0;
  return 0;
}

// size: the file's length before the write, or -1 when not known.
int write_stamp_to(job_record* job, int fd, off_t size) {
  char text[10];
  snprintf(text, sizeof text, "%04d%02d%02d\n", year, month, day_of_month);
  if (pwrite(fd, text, 9, 0) != 9) {
    report_error_errno("Can't write timestamp file for job %s", job->name);
    return -1;
  }
  // Cut only what is longer: a file of 9 bytes or fewer is exactly 9 now,
  // and cutting it again would be one more journalled write.  Without its
  // length the file is cut all the same; should that fail too, the first
  // failure is the one to name.
  struct stat st;
  if (size != -1) {
    if (size > 9 && ftruncate(fd, 9) == -1) {
      report_error_errno("ftruncate error");
      return -1;
    }
  } else if (fstat(fd, &st) == -1) {
    int fstat_errno = errno;
    if (ftruncate(fd, 9) == -1) {
      errno = fstat_errno;
      report_error_errno("Can't fstat timestamp file for job %s", job->name);
      return -1;
    }
  } else if (st.st_size > 9 && ftruncate(fd, 9) == -1) {
    report_error_errno("ftruncate error");
    return -1;
  }
  if (sync_stamp(job, fd) == -1) return -1;
  stamp_of(job)->stamp_last = day_now;
  return 0;
}

}  // namespace

int write_stamp(job_record* job) {
  stamp_state* slot = stamp_of(job->stamp_owner);
  // Ours stays open from the due test to the job's end (lock_for_job).
  if (slot->stamp_fd == -1) {
    errno = EBADF;
    report_error_errno("Can't write timestamp file for job %s", job->name);
    return -1;
  }
  return write_stamp_to(job, slot->stamp_fd, -1);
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
  struct stat st;
  int fd = reopen_stamp(job, O_RDONLY, "open", &st, may_wait);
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

int stamp_without_running(job_record* job) {
  int opened = open_stamp_file(job);
  if (opened == stamp_removed)
    report_error("Can't open timestamp file for job %s: removed meanwhile", job->name);
  if (opened != 0) return -1;
  int rc = write_stamp(job);
  close_stamp(job->stamp_owner);
  return rc;
}
