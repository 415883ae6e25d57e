// Bare loops that start "/bin/sh" "-c" "true" N times, either one after
// another ("serial") or all started before the first wait ("parallel"),
// each by fork and exec ("fork") or by posix_spawn ("spawn", which glibc
// does with a vfork-like clone): no stamp, no lock, no output file, no
// log.  The run benchmark shows them beside the required work
// (required_work.cc), for information.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

int use_spawn = 0;

pid_t start_true() {
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("true"),
                  nullptr};
  if (use_spawn) {
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ);
    if (rc != 0) {
      fprintf(stderr, "posix_spawn: %s\n", strerror(rc));
      exit(1);
    }
    return pid;
  }
  pid_t pid = fork();
  if (pid == -1) {
    perror("fork");
    exit(1);
  }
  if (pid == 0) {
    execv(argv[0], argv);
    _exit(127);
  }
  return pid;
}

void wait_for(pid_t pid) {
  int status;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fprintf(stderr, "child %d failed\n", static_cast<int>(pid));
    exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || (strcmp(argv[1], "serial") != 0 && strcmp(argv[1], "parallel") != 0) ||
      (strcmp(argv[2], "fork") != 0 && strcmp(argv[2], "spawn") != 0)) {
    fprintf(stderr, "usage: %s serial|parallel fork|spawn N\n", argv[0]);
    return 2;
  }
  use_spawn = strcmp(argv[2], "spawn") == 0;
  int n = atoi(argv[3]);
  if (strcmp(argv[1], "serial") == 0) {
    for (int i = 0; i < n; i++) wait_for(start_true());
    return 0;
  }
  pid_t* pids = static_cast<pid_t*>(calloc(static_cast<size_t>(n), sizeof(pid_t)));
  if (pids == nullptr) return 1;
  for (int i = 0; i < n; i++) pids[i] = start_true();
  for (int i = 0; i < n; i++) wait_for(pids[i]);
  free(pids);
  return 0;
}
