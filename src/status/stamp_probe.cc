#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "stamp/stamp.h"
#include "status/status.h"

namespace {

void unreadable(stamp_probe* out, const char* what, int err) {
  out->state = stamp_unreadable;
  snprintf(out->error, sizeof out->error, "%s: %s", what, strerror(err));
}

// Opens without following a link and, where the kernel lets us, without
// touching the access time; O_NONBLOCK keeps a FIFO planted under a
// job's name from stopping us (it is refused below as no plain file).
int open_quietly(const char* name) {
  int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  int fd = open(name, flags | O_NOATIME);
  if (fd == -1 && errno == EPERM) fd = open(name, flags);
  return fd;
}

// Whether some process holds a lock on any part of the file, and which.
// F_GETLK only asks, so a write lock may be named on a read-only
// descriptor.  The type decides: the pid is 0 for a holder in another
// PID namespace or on another host of a network file system.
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
  out->locked = lock.l_type != F_UNLCK;
  out->lock_pid = out->locked ? lock.l_pid : 0;
}

}  // namespace

void probe_stamp(const job_record* job, stamp_probe* out) {
  out->state = stamp_absent;
  out->last = stamp_unknown;
  out->locked = 0;
  out->lock_pid = 0;
  out->error[0] = '\0';

  // Never open a device or directory by mistake: only look at what is a
  // plain file before the open, and still is one after it.
  struct stat before;
  if (fstatat(AT_FDCWD, job->name, &before, AT_SYMLINK_NOFOLLOW) == -1) {
    if (errno != ENOENT) unreadable(out, "stat", errno);
    return;
  }
  if (!S_ISREG(before.st_mode)) {
    out->state = stamp_unreadable;
    snprintf(out->error, sizeof out->error, "not a regular file");
    return;
  }
  int fd = open_quietly(job->name);
  if (fd == -1) {
    if (errno == ENOENT) return;
    unreadable(out, "open", errno);
    return;
  }
  struct stat after;
  if (fstat(fd, &after) == -1) {
    unreadable(out, "fstat", errno);
  } else if (!S_ISREG(after.st_mode)) {
    out->state = stamp_unreadable;
    snprintf(out->error, sizeof out->error, "not a regular file");
  } else {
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
  if (close(fd) == -1) {
    // A read-only descriptor holds nothing of ours to lose; the report
    // already has what it needed from it.
  }
}
