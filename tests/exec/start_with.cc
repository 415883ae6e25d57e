// start_with UMASK SIGNAL... -- PROGRAM ARG...: runs PROGRAM with the
// given umask (octal) and the given signals blocked, as a user's shell
// or a service manager might start it.  argv[0] of PROGRAM is its path.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: start_with UMASK SIGNAL... -- PROGRAM ARG...\n");
    return 126;
  }
  umask(static_cast<mode_t>(strtoul(argv[1], nullptr, 8)));
  sigset_t set;
  sigemptyset(&set);
  int i = 2;
  for (; i < argc && strcmp(argv[i], "--") != 0; i++) sigaddset(&set, atoi(argv[i]));
  if (i + 1 >= argc) return 126;
  if (sigprocmask(SIG_SETMASK, &set, nullptr) != 0) return 126;
  execv(argv[i + 1], argv + i + 1);
  perror(argv[i + 1]);
  return 127;
}
