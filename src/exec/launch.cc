#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.h"
#include "exec/exec.h"
#include "log/log.h"
#include "table/table.h"

namespace {

constexpr int name_attempts = 50;
constexpr const char* system_tmpdir = "/tmp";

int is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// A fresh candidate path for an output file: TMPDIR when it names a
// directory, else the system's temporary directory.  Returns 0 when no
// directory can be had.  The name only has to be unlikely to exist: the
// exclusive open decides.
int temp_candidate(char* path, size_t size) {
  const char* dir = getenv("TMPDIR");
  if (dir == nullptr || !is_directory(dir)) dir = system_tmpdir;
  if (!is_directory(dir)) return 0;

  static constexpr char letters[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char noise[6];
  if (getrandom(noise, sizeof noise, GRND_NONBLOCK) != sizeof noise) {
    // Without the kernel's randomness the pid and the clock still make
    // names that differ between instances; EEXIST retries do the rest.
    unsigned long mix = static_cast<unsigned long>(getpid()) * 2654435761u ^
                        static_cast<unsigned long>(time(nullptr));
    for (auto& b : noise) {
      b = static_cast<unsigned char>(mix);
      mix = mix * 6364136223846793005ul + 1442695040888963407ul;
    }
  }
  char suffix[7];
  for (int i = 0; i < 6; i++) suffix[i] = letters[noise[i] % 62];
  suffix[6] = '\0';
  int len = snprintf(path, size, "%s/file%s", dir, suffix);
  return len > 0 && static_cast<size_t>(len) < size;
}

void install_environment(job_record* job) {
  if (first_env_rec == nullptr || job->env_upto == nullptr) return;
  for (env_record* e = first_env_rec;; e = e->next_rec) {
    if (putenv(e->assignment) != 0)
      fail_exit_errno("Can't set the environment");
    if (e == job->env_upto) break;
  }
}

void write_header(job_record* job, const char* host) {
  int fd = job->out_fd;
  append_text(fd, "From: ");
  append_text(fd, "Oberlag <");
  append_text(fd, effective_user_name());
  append_text(fd, ">\n");
  append_text(fd, "To: ");
  append_text(fd, job->mail_to);
  append_text(fd, "\n");
  append_text(fd, "Subject: Oberlag job '");
  append_text(fd, job->name);
  append_text(fd, "' on ");
  append_text(fd, host);
  append_text(fd, "\n");
  append_text(fd, "Content-Type: text/plain; charset=");
  append_text(fd, mail_charset);
  append_text(fd, "\n");
  append_text(fd, "\n");
}

[[noreturn]] void run_shell(job_record* job) {
  // Until the output file is in place, nothing may be written onto the
  // descriptors being replaced: failures go to the system log alone.
  in_background = 1;
  must_close(1);
  must_close(2);
  if (dup2(job->out_fd, 1) != 1) fail_exit_errno("dup2() error");
  if (dup2(job->out_fd, 2) != 2) fail_exit_errno("dup2() error");
  // From here a failure also lands in the output file, and is mailed.
  in_background = 0;
  if (chdir("/") == -1) fail_exit_errno("Can't chdir to '/'");
  umask(old_umask);
  if (sigprocmask(SIG_SETMASK, &old_sigmask, nullptr) == -1)
    fail_exit_errno("sigprocmask error");
  release_log();
  execl(shell_path, shell_path, "-c", job->shell_command,
        static_cast<char*>(nullptr));
  fail_exit_errno("execl() error");
}

}  // namespace

const char* effective_user_name() {
  errno = 0;
  struct passwd* pw = getpwuid(geteuid());
  if (pw == nullptr) fail_exit_errno("getpwuid() error");
  return pw->pw_name;
}

void append_text(int fd, const char* text) {
  if (write(fd, text, strlen(text)) == -1)
    fail_exit_errno("Can't write to temporary file");
}

int64_t output_size(int fd) {
  struct stat st;
  if (fstat(fd, &st) == -1) fail_exit_errno("Can't fstat temporary file");
  return st.st_size;
}

int make_output_file() {
  char path[4096 + 32];
  int failures = 0;
  for (;;) {
    if (!temp_candidate(path, sizeof path))
      fail_exit("Can't find a unique temporary filename");
    int fd = open(path, O_RDWR | O_APPEND | O_CREAT | O_EXCL, 0600);
    if (fd != -1) {
      if (unlink(path) == -1) fail_exit_errno("Can't unlink temporary file");
      if (fcntl(fd, F_SETFD, FD_CLOEXEC) == -1) {
        // Not reported: it cannot fail on a descriptor just opened.
      }
      return fd;
    }
    failures++;
    if (errno != EEXIST || failures >= name_attempts)
      fail_exit_errno("Can't open temporary file");
  }
}

void start_job(job_record* job) {
  char host[512];
  if (gethostname(host, sizeof host) == -1)
    strcpy(host, "unknown machine");
  host[sizeof host - 1] = '\0';

  install_environment(job);
  const char* mailto = getenv("MAILTO");
  const char* recipient = mailto != nullptr ? mailto : effective_user_name();
  // The user database's buffer is overwritten by the next lookup.
  job->mail_to = arena_strdup(&table_arena, recipient, strlen(recipient));

  job->out_fd = make_output_file();
  write_header(job, host);
  job->header_len = static_cast<int>(output_size(job->out_fd));

  pid_t pid = must_fork();
  if (pid == 0) run_shell(job);
  notice("Job `%s' started", job->name);
  job->run_pid = pid;
  running_jobs++;
}
