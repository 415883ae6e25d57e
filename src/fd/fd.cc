// The descriptor helpers: closing without a report, copying onto a
// number, opening without the access time, the current directory as a
// descriptor, the reserve and the count.
#include "fd/fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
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

int open_current_dir() {
  int fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd == -1 && errno == EACCES) fd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  return fd;
}

int dup_onto(int fd, int target, int flags) {
  int copy = flags == 0 ? dup2(fd, target) : dup3(fd, target, flags);
  if (copy == target) return 0;
  if (copy != -1) errno = EBADF;
  return -1;
}

int out_of_descriptors(int err) { return err == EMFILE || err == ENFILE; }

namespace {

int reserve[reserve_size] = {-1, -1};

}  // namespace

void keep_reserve() {
  for (int& fd : reserve)
    if (fd == -1) fd = fcntl(0, F_DUPFD_CLOEXEC, 3);
}

int open_reserved(int dir_fd, const char* path, int flags, mode_t mode) {
  int fd = open_without_atime(dir_fd, path, flags, mode);
  if (fd != -1 || !out_of_descriptors(errno)) return fd;
  for (int& spare : reserve) {
    if (spare == -1) continue;
    // A copy of standard input: nothing of ours is lost.
    spare = close_keeping_errno(spare);
    return open_without_atime(dir_fd, path, flags, mode);
  }
  return -1;
}

int open_descriptor_count() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(d)) n += e->d_name[0] != '.';
  if (closedir(d) == -1) {
    // Read-only: nothing of ours is lost; the count was made.
  }
  // The directory's own descriptor, open while it was read.
  return n - 1;
}

long free_descriptors() {
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == -1 || files.rlim_cur == RLIM_INFINITY) return -1;
  int open_now = open_descriptor_count();
  if (open_now == -1) return -1;
  long left = static_cast<long>(files.rlim_cur) - open_now;
  return left > 0 ? left : 0;
}
