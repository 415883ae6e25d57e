// Run by a job, as a service's start script would start its daemon: two
// forks with setsid between them, standard input, output and error on
// /dev/null, and every other descriptor kept, as daemon(3) leaves them.
// The daemon appends its pid to PIDFILE, and then waits to be killed;
// the job's command ends once the pid is written.
// Usage: daemonize PIDFILE
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  int ready[2];
  if (pipe(ready) != 0) return 1;
  pid_t first = fork();
  if (first == -1) return 1;
  if (first > 0) {
    // The job's own process: gone once the daemon stands.
    close(ready[1]);
    char byte;
    return read(ready[0], &byte, 1) == 1 ? 0 : 1;
  }
  close(ready[0]);
  if (setsid() == -1) _exit(1);
  pid_t second = fork();
  if (second == -1) _exit(1);
  if (second > 0) _exit(0);
  int null = open("/dev/null", O_RDWR);
  if (null == -1 || dup2(null, 0) != 0 || dup2(null, 1) != 1 || dup2(null, 2) != 2) _exit(1);
  if (null > 2) close(null);
  if (chdir("/") != 0) _exit(1);
  int pids = open(argv[1], O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (pids == -1) _exit(1);
  char line[32];
  int n = snprintf(line, sizeof line, "%d\n", static_cast<int>(getpid()));
  if (write(pids, line, static_cast<size_t>(n)) != n || close(pids) != 0) _exit(1);
  if (write(ready[1], "", 1) != 1) _exit(1);
  close(ready[1]);
  for (;;) pause();
}
