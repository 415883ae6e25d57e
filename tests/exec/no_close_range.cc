// no_close_range FD SOFT -- PROGRAM ARG...: runs PROGRAM as on a kernel
// before 5.11, where close_range fails with ENOSYS (a seccomp filter makes
// it so, for PROGRAM and all it starts), with a descriptor FD open (on
// /dev/null) and the soft limit of open files at SOFT, below FD if so
// asked.  argv[0] of PROGRAM is its path.
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int fail(const char* what) {
  fprintf(stderr, "no_close_range: %s: %s\n", what, strerror(errno));
  return 126;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5 || strcmp(argv[3], "--") != 0) {
    fprintf(stderr, "usage: no_close_range FD SOFT -- PROGRAM ARG...\n");
    return 126;
  }
  int fd = atoi(argv[1]);
  rlim_t soft = strtoul(argv[2], nullptr, 10);

  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) != 0) return fail("getrlimit");
  if (files.rlim_cur <= static_cast<rlim_t>(fd)) {
    files.rlim_cur = static_cast<rlim_t>(fd) + 1;
    if (setrlimit(RLIMIT_NOFILE, &files) != 0) return fail("setrlimit");
  }
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd == -1 || dup2(null_fd, fd) != fd || close(null_fd) != 0) return fail("dup2");
  files.rlim_cur = soft;
  if (setrlimit(RLIMIT_NOFILE, &files) != 0) return fail("setrlimit");

  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_close_range, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return fail("PR_SET_NO_NEW_PRIVS");
  if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return fail("PR_SET_SECCOMP");

  execv(argv[4], argv + 4);
  return fail(argv[4]);
}
