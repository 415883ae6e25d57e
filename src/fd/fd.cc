// The descriptor helpers: closing without a report, copying onto a
// number, opening without the access time.
#include "fd/fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

int close_keeping_errno(int fd) {
  if (fd < 0) return -1;
  int saved_errno = errno;
  if (close(fd) == -1) {
    // The caller has said that nothing of ours is lost: the descriptor is
    // gone either way (or was never one, EBADF).
  }
  errno = saved_errno;
  return -1;
}

int open_without_atime(int dir_fd, const char* path, int flags, mode_t mode) {
  int fd = openat(dir_fd, path, flags | O_NOATIME, mode);
  if (fd == -1 && errno == EPERM) fd = openat(dir_fd, path, flags, mode);
  return fd;
}

int dup_onto(int fd, int target, int flags) {
  int copy = flags == 0 ? dup2(fd, target) : dup3(fd, target, flags);
  if (copy == target) return 0;
  if (copy != -1) errno = EBADF;
  return -1;
}
