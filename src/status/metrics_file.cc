// --prometheus=FILE: the exposition put in place of FILE whole.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"
#include "status/printers.h"
#include "status/status.h"

namespace {

// A name beside the file's, hidden and without its ".prom", so that the
// textfile collector never reads it half written.
int temp_beside(const char* path, char* temp, size_t size) {
  const char* slash = strrchr(path, '/');
  int dir_len = slash != nullptr ? static_cast<int>(slash - path + 1) : 0;
  unsigned char noise[6];
  if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof noise))
    return -1;
  int n = snprintf(temp, size, "%.*s.oberlag-metrics.%02x%02x%02x%02x%02x%02x", dir_len, path,
                   noise[0], noise[1], noise[2], noise[3], noise[4], noise[5]);
  return n > 0 && static_cast<size_t>(n) < size ? 0 : -1;
}

}  // namespace

void write_prometheus_file(int dir_fd, const char* path) {
  char temp[4096 + 64];
  if (temp_beside(path, temp, sizeof temp) == -1) fail_exit("Can't name a file beside %s", path);
  int fd = openat(dir_fd, temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd == -1) fail_exit_errno("Can't create %s", temp);
  // The exposition goes where standard output went.
  if (fflush(stdout) != 0) fail_exit_errno("Error writing standard output");
  int saved = dup(1);
  if (saved == -1 || dup2(fd, 1) == -1) fail_exit_errno("Can't write %s", temp);
  print_prometheus();
  int failed = fflush(stdout) != 0 || ferror(stdout);
  int written_errno = errno;
  if (dup2(saved, 1) == -1 || close(saved) == -1) fail_exit_errno("Can't restore standard output");
  // The mode does not follow the umask: every collector may read it.
  if (!failed && fchmod(fd, 0644) == -1) {
    failed = 1;
    written_errno = errno;
  }
  if (close(fd) == -1 && !failed) {
    failed = 1;
    written_errno = errno;
  }
  if (!failed && renameat(dir_fd, temp, dir_fd, path) == -1) {
    failed = 1;
    written_errno = errno;
  }
  if (failed) {
    if (unlinkat(dir_fd, temp, 0) == -1) {
      // Nothing more to do: the error below is what counts.
    }
    errno = written_errno;
    fail_exit_errno("Can't write %s", path);
  }
}
