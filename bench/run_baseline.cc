// The least a scheduler must do to run N jobs of "true": fork and execute
// "/bin/sh" "-c" "true" N times, either one after another ("serial") or
// all started before the first wait ("parallel").  The run benchmark
// compares oberlag against this.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

pid_t start_true() {
  pid_t pid = fork();
  if (pid == -1) {
    perror("fork");
    exit(1);
  }
  if (pid == 0) {
    execl("/bin/sh", "/bin/sh", "-c", "true", static_cast<char*>(nullptr));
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
  if (argc != 3 || (strcmp(argv[1], "serial") != 0 && strcmp(argv[1], "parallel") != 0)) {
    fprintf(stderr, "usage: %s serial|parallel N\n", argv[0]);
    return 2;
  }
  int n = atoi(argv[2]);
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
