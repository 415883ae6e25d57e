// Timestamp files: a job's stamp opened, read, written and synced, in the
// spool directory, and the state that the lines of an identifier share.
#include <fcntl.h>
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

int spool_dir_fd = -1;

namespace {

job_slots<stamp_state> stamp_states;

constexpr int date_bytes = 8;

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

int removed_meanwhile(int err) { return err == ESTALE || err == ENOENT; }

namespace {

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

}  // namespace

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

int open_stamp_file(job_record* job) { return open_stamp(job, 0); }

void stamps_in_spool(int dir_fd) { spool_dir_fd = dir_fd; }

namespace {

// Whether st is the file that the owner opened and locked.
int same_stamp(const job_record* owner, const struct stat& st) {
  stamp_state* slot = stamp_of(owner);
  return st.st_dev == slot->stamp_dev && st.st_ino == slot->stamp_ino;
}

}  // namespace

// The stamp opened again by its name, read-only, where the name still
// leads to the file that the owner opened and locked.  O_NONBLOCK: should
// a FIFO stand under the name now, the open does not wait for its other
// end, and the comparison refuses it.
int reopen_stamp(const job_record* job, int may_wait) {
  int fd = openat(spool_dir_fd, job->name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1 && may_wait && out_of_descriptors(errno)) return stamp_short;
  if (fd == -1) {
    report_error_errno("Can't open timestamp file for job %s", job->name);
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) == -1) {
    report_error_errno("Can't fstat timestamp file for job %s", job->name);
  } else if (!same_stamp(job->stamp_owner, st)) {
    report_error("Can't open timestamp file for job %s: removed meanwhile", job->name);
  } else {
    return fd;
  }
  close_or_report(fd);
  return -1;
}

namespace {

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

}  // namespace

int write_stamp(job_record* job) {
  stamp_state* slot = stamp_of(job->stamp_owner);
  // Ours stays open from the due test to the job's end (lock_for_job).
  int fd = slot->stamp_fd;
  if (fd == -1) {
    errno = EBADF;
    report_error_errno("Can't write timestamp file for job %s", job->name);
    return -1;
  }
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
  if (fstat(fd, &st) == -1) {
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
  slot->stamp_last = day_now;
  return 0;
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
