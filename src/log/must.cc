// The wrappers whose failure ends the process or is reported: fork, open,
// close and the general allocator.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "log/log.h"

pid_t must_fork() {
  pid_t pid = fork();
  if (pid == -1) fail_exit_errno("Can't fork");
  return pid;
}

int must_open(int expected_fd, const char* path, int flags) {
  int fd = open(path, flags);
  // "file-descriptor" is spelled so in every log: keep it.
  if (expected_fd >= 0 && fd != expected_fd)
    fail_exit_errno("Can't open %s on file-descriptor %d", path, expected_fd);
  if (fd < 0) fail_exit_errno("Can't open %s", path);
  return fd;
}

int close_or_report(int fd) {
  if (close(fd) == 0) return 0;
  report_error_errno("Can't close file descriptor %d", fd);
  return -1;
}

int close_reporting(int fd) {
  close_or_report(fd);
  return -1;
}

void* alloc_or_die(size_t size) {
  void* block = malloc(size);
  if (block == nullptr) fail_exit("Memory exhausted");
  return block;
}
