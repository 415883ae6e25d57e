// What a job's timestamp file holds, looked at without changing it: its
// kind, its date, and whether it is locked.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "fd/fd.h"
#include "stamp/stamp.h"
#include "status/status.h"

namespace {

void unreadable(stamp_probe* out, const char* what, int err) {
  out->state = stamp_unreadable;
  out->denied = err == EACCES || err == EPERM;
  snprintf(out->error, sizeof out->error, "%s: %s", what, strerror(err));
}

file_kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return kind_file;
  if (S_ISLNK(mode)) return kind_symlink;
  if (S_ISFIFO(mode)) return kind_fifo;
  if (S_ISDIR(mode)) return kind_directory;
  if (S_ISSOCK(mode)) return kind_socket;
  return kind_device;
}

// Records what lies under the name; 0 when that is no plain file.
int plain_file(mode_t mode, stamp_probe* out) {
  out->kind = kind_of(mode);
  if (out->kind == kind_file) return 1;
  out->state = stamp_blocked;
  return 0;
}

// Opens without following a link and, where the kernel lets us, without
// touching the access time; O_NONBLOCK keeps a FIFO planted under a
// job's name from stopping us (it is refused below as no plain file).
int open_quietly(const char* name) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  return open_without_atime(spool_dir_fd, name, flags, 0);
}

// Whether some process holds a lock on any part of the file, and which.
// F_GETLK only asks, so a write lock may be named on a read-only
// descriptor.  The type decides: the pid is 0 for a holder in another
// PID namespace or on another host of a network file system, and -1 for
// the lock of an open file description, which the scheduler takes.
void find_lock(int fd, stamp_probe* out) {
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = 0;
  lock.l_len = 0;
  if (fcntl(fd, F_GETLK, &lock) == -1) {
    unreadable(out, "F_GETLK", errno);
    return;
  }
  out->lock_known = 1;
  out->locked = lock.l_type != F_UNLCK;
  out->lock_pid = out->locked && lock.l_pid > 0 ? lock.l_pid : 0;
  if (out->locked && out->lock_pid == 0) find_lock_holders(fd, out);
}

}  // namespace

void probe_stamp(const job_record* job, stamp_probe* out) {
  out->state = stamp_absent;
  out->kind = kind_none;
  out->last = stamp_unknown;
  out->lock_known = 0;
  out->locked = 0;
  out->lock_pid = 0;
  out->holders_looked = 0;
  out->holders_hidden = 0;
  out->nholders = 0;
  out->more_holders = 0;
  out->holder_command[0] = '\0';
  out->denied = 0;
  out->error[0] = '\0';

  // Never open a device or directory by mistake: only look at what is a
  // plain file before the open, and still is one after it.
  struct stat before;
  if (fstatat(spool_dir_fd, job->name, &before, AT_SYMLINK_NOFOLLOW) == -1) {
    // Nothing there holds a lock either.
    if (errno == ENOENT)
      out->lock_known = 1;
    else
      unreadable(out, "stat", errno);
    return;
  }
  if (!plain_file(before.st_mode, out)) return;
  int fd = open_quietly(job->name);
  if (fd == -1) {
    if (errno == ENOENT) {
      out->kind = kind_none;
      out->lock_known = 1;
      return;
    }
    unreadable(out, "open", errno);
    return;
  }
  struct stat after;
  if (fstat(fd, &after) == -1) {
    unreadable(out, "fstat", errno);
  } else if (plain_file(after.st_mode, out)) {
    char buf[9];
    ssize_t n = pread(fd, buf, 8, 0);
    if (n == -1) {
      unreadable(out, "read", errno);
    } else {
      buf[n] = '\0';
      out->last = stamp_last_run(buf, static_cast<int>(n));
      out->state = out->last == stamp_unknown ? stamp_empty
                   : out->last > 0            ? stamp_date
                                              : stamp_garbled;
      find_lock(fd, out);
    }
  }
  // A read-only descriptor holds nothing of ours to lose; the report
  // already has what it needed from it.
  close_keeping_errno(fd);
}
