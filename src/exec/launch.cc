// Launching a job: its environment, its output file with the mail header,
// and the start of its shell on that file and on its lock.
#include <fcntl.h>
#include <pwd.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "exec/exec.h"
#include "exec/exec_inner.h"
#include "exec/exec_state.h"
#include "fd/fd.h"
#include "log/log.h"
#include "table/table.h"

namespace {

constexpr int name_attempts = 50;
constexpr const char* system_tmpdir = "/tmp";

int is_directory(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

constexpr int output_flags = O_RDWR | O_APPEND | O_CLOEXEC;

// A file that never has a name, in the directory of the output files:
// TMPDIR when it names a directory, else the system's temporary
// directory.  Its descriptor; else -1 with errno from the open, and *dir
// the directory, or null when there is none.  The open itself tells that
// a directory is one, so only a failed open asks.
int open_unnamed(const char** dir) {
  const char* tried[] = {getenv("TMPDIR"), system_tmpdir};
  for (const char* d : tried) {
    if (d == nullptr) continue;
    // The copy of the records and the mailer read the file just after the
    // job wrote it.
    int fd = open_without_atime(AT_FDCWD, d, O_TMPFILE | output_flags, 0600);
    if (fd != -1) return fd;
    int open_errno = errno;
    if (is_directory(d)) {
      *dir = d;
      errno = open_errno;
      return -1;
    }
  }
  *dir = nullptr;
  return -1;
}

// A fresh candidate path for an output file in dir.  The name only has to
// be unlikely to exist: the exclusive open decides.
int temp_candidate(const char* dir, char* path, size_t size) {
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

// The user and the host do not change during a run: each is asked for
// once, at the first launch that needs it.
const char* run_user = nullptr;
const char* run_host = nullptr;

// Login name of the effective user, or null after reporting the failure
// (the next launch asks again), or null with *short_of 1 unreported (with
// may_wait) when the user database could not be opened for want of a
// descriptor.
const char* effective_user_name(int may_wait, int* short_of) {
  if (run_user != nullptr) return run_user;
  errno = 0;
  struct passwd* pw = getpwuid(geteuid());
  if (pw == nullptr && may_wait && out_of_descriptors(errno)) {
    *short_of = 1;
    return nullptr;
  }
  if (pw == nullptr) {
    report_error_errno("getpwuid() error");
    return nullptr;
  }
  run_user = arena_strdup(&table_arena, pw->pw_name, strlen(pw->pw_name));
  return run_user;
}

const char* host_name() {
  if (run_host != nullptr) return run_host;
  char host[512];
  if (gethostname(host, sizeof host) == -1) strcpy(host, "unknown machine");
  host[sizeof host - 1] = '\0';
  run_host = arena_strdup(&table_arena, host, strlen(host));
  return run_host;
}

// A new unnamed output file (created exclusively, mode 0600, unlinked
// at once), close-on-exec; its descriptor, or -1 after reporting, or
// exec_short (with may_wait).
int make_output_file(int may_wait) {
  // A file that never has a name: one call, and nothing to remove.
  const char* dir;
  int fd = open_unnamed(&dir);
  if (fd != -1) return fd;
  if (may_wait && out_of_descriptors(errno)) return exec_short;
  if (dir == nullptr) {
    report_error("Can't find a unique temporary filename");
    return -1;
  }
  // EOPNOTSUPP: a file system without such files; EISDIR: a kernel that
  // does not know them.  Either way a named one is made and unlinked.
  if (errno != EOPNOTSUPP && errno != EISDIR) {
    report_error_errno("Can't open temporary file");
    return -1;
  }
  char path[4096 + 32];
  int failures = 0;
  for (;;) {
    if (!temp_candidate(dir, path, sizeof path)) {
      report_error("Can't find a unique temporary filename");
      return -1;
    }
    fd = open(path, output_flags | O_CREAT | O_EXCL, 0600);
    if (fd == -1 && may_wait && out_of_descriptors(errno)) return exec_short;
    if (fd != -1) {
      if (unlink(path) == -1) {
        report_error_errno("Can't unlink temporary file");
        close_or_report(fd);
        return -1;
      }
      return fd;
    }
    failures++;
    if (errno != EEXIST || failures >= name_attempts) {
      report_error_errno("Can't open temporary file");
      return -1;
    }
  }
}

// Whether the kernel could execute the job's shell with its command and
// the environment as it stands; if not, says why.
int can_be_executed(const job_record* job) {
  size_t len = strlen(job->shell_command);
  if (len > longest_exec_string()) {
    report_error("Command of job `%s' too long to execute (%zu bytes, at most %zu)", job->name, len,
                 longest_exec_string());
    return 0;
  }
  exec_size size = shell_exec_size(job, environment_bytes(), environment_count());
  if (exec_fits(&size)) return 1;
  report_error(
      "Environment of job `%s' too large to execute (%zu bytes with the command, at most %zu)",
      job->name, exec_bytes(&size), exec_space());
  return 0;
}

}  // namespace

int prepare_launch(job_record* job, int may_wait) {
  exec_state* run = exec_of(job);
  run->out_fd = -1;
  move_environment(job);
  if (!can_be_executed(job)) {
    // A job that could only fail in its exec is not started, and leaves
    // the environment of the jobs and mailers after it as it found it.
    undo_environment_move();
    return -1;
  }
  // One lookup serves the sender and the default recipient.
  int short_of = 0;
  const char* user = effective_user_name(may_wait, &short_of);
  if (short_of) return exec_short;
  if (user == nullptr) return -1;
  const char* mailto = getenv("MAILTO");
  // The value of MAILTO stays where it is, also when a later assignment
  // replaces the variable.
  run->mail_to = mailto != nullptr ? mailto : user;

  int fd = make_output_file(may_wait);
  if (fd == exec_short) return exec_short;
  run->out_fd = fd;
  if (run->out_fd == -1) return -1;
  // The file is new and empty, so what the header wrote is its size.
  int64_t size = write_mail_header(job, user, host_name());
  if (size == -1) return -1;
  run->header_len = static_cast<int>(size);
  return 0;
}

int64_t output_size(int fd) {
  struct stat st;
  if (fstat(fd, &st) == -1) {
    report_error_errno("Can't fstat temporary file");
    return -1;
  }
  return st.st_size;
}

pid_t spawn_job(job_record* job, int lock_fd) {
  exec_state* run = exec_of(job);
  child_plan plan = {.kind = child_job,
                     .out_fd = run->out_fd,
                     .argv = {shell_path, "-c", job->shell_command, nullptr},
                     .lock_fd = lock_fd,
                     .own_group = has_own_group(job)};
  pid_t pid = spawn_child(&plan);
  if (pid == -1) {
    report_error_errno("Can't fork");
    return -1;
  }
  run->run_pid = pid;
  remember_child(pid, job);
  if (has_own_group(job)) group_started(job);
  if (job->time_limit > 0) limit_started(job);
  job_running(job);
  return pid;
}

void drop_output(job_record* job) {
  exec_state* run = exec_of(job);
  if (run->out_fd == -1) return;
  run->out_fd = close_reporting(run->out_fd);
}
