// The processes of this machine that hold a lock on a stamp.  The lock of
// an open file description, which the scheduler and its jobs take, names
// no process (F_GETLK gives -1); but every process that holds a
// descriptor of the file shows it under /proc/PID/fd, and the locks of
// that descriptor in /proc/PID/fdinfo.  A reader may look only at the
// processes it may trace: root at all of them, another user at its own.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arena/arena.h"
#include "status/status.h"

namespace {

// A descriptor of some process on a plain file of the spool's device.
struct open_file {
  ino_t ino;
  pid_t pid;
  int fd;
};

open_file* files = nullptr;
int nfiles = 0;
int files_room = 0;
int scanned = 0;
int scan_hidden = 0;    // a process could not be looked at
int scan_possible = 0;  // /proc is there, and of our PID namespace

int all_digits(const char* s) {
  if (*s == '\0') return 0;
  for (; *s != '\0'; s++)
    if (*s < '0' || *s > '9') return 0;
  return 1;
}

void keep(ino_t ino, pid_t pid, int fd) {
  if (nfiles == files_room) {
    int room = files_room == 0 ? 64 : files_room * 2;
    auto* grown = static_cast<open_file*>(
        arena_alloc(&status_arena, sizeof(open_file) * static_cast<size_t>(room)));
    if (nfiles > 0) memcpy(grown, files, sizeof(open_file) * static_cast<size_t>(nfiles));
    files = grown;
    files_room = room;
  }
  files[nfiles++] = {ino, pid, fd};
}

// A /proc mounted for another PID namespace (a reader started by
// unshare without a fresh /proc) would name processes by ids that mean
// nothing here.
int proc_is_ours() {
  char link[32];
  ssize_t n = readlink("/proc/self", link, sizeof link - 1);
  if (n <= 0) return 0;
  link[n] = '\0';
  return atoi(link) == getpid();
}

void scan_process(pid_t pid, dev_t dev) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fd", static_cast<int>(pid));
  int dir_fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd == -1) {
    // ENOENT: it has ended meanwhile.
    if (errno == EACCES || errno == EPERM) scan_hidden = 1;
    return;
  }
  DIR* fds = fdopendir(dir_fd);
  if (fds == nullptr) {
    if (close(dir_fd) == -1) {
      // A descriptor only read from.
    }
    return;
  }
  while (const dirent* f = readdir(fds)) {
    if (!all_digits(f->d_name)) continue;
    struct stat st;
    // Through the link to the file itself; one that has gone is passed.
    if (fstatat(dir_fd, f->d_name, &st, 0) == -1) continue;
    if (st.st_dev == dev && S_ISREG(st.st_mode)) keep(st.st_ino, pid, atoi(f->d_name));
  }
  if (closedir(fds) == -1) {
    // As above.
  }
}

// Every process's descriptors of plain files on dev, once per report.
void scan(dev_t dev) {
  scanned = 1;
  scan_possible = proc_is_ours();
  if (!scan_possible) return;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) {
    scan_possible = 0;
    return;
  }
  pid_t self = getpid();
  while (const dirent* d = readdir(proc)) {
    if (!all_digits(d->d_name)) continue;
    pid_t pid = atoi(d->d_name);
    if (pid != self) scan_process(pid, dev);
  }
  if (closedir(proc) == -1) {
    // A directory only read from.
  }
}

// Whether the process's descriptor holds a lock: its fdinfo lists the
// locks of its open file description, and the process's own record
// locks on the file.
int holds_lock(pid_t pid, int fd) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/fdinfo/%d", static_cast<int>(pid), fd);
  int info = open(path, O_RDONLY | O_CLOEXEC);
  if (info == -1) return 0;
  char buf[4096];
  ssize_t n = read(info, buf, sizeof buf - 1);
  if (close(info) == -1) {
    // Read from only.
  }
  if (n <= 0) return 0;
  buf[n] = '\0';
  return strncmp(buf, "lock:", 5) == 0 || strstr(buf, "\nlock:") != nullptr;
}

void command_of(pid_t pid, char* buf, size_t size) {
  buf[0] = '\0';
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/comm", static_cast<int>(pid));
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd == -1) return;
  ssize_t n = read(fd, buf, size - 1);
  if (close(fd) == -1) {
    // Read from only.
  }
  if (n <= 0) n = 0;
  buf[n] = '\0';
  buf[strcspn(buf, "\n")] = '\0';
  // Any process may name itself: what could move or recolour a terminal,
  // or is no plain ASCII, is shown as "?" in every format.
  for (char* c = buf; *c != '\0'; c++)
    if (static_cast<unsigned char>(*c) < 0x20 || static_cast<unsigned char>(*c) >= 0x7f) *c = '?';
}

// Keeps the lowest pids, ascending: a job's shell and the scheduler that
// started it come before what the job started, as a rule.  1 when the
// pid is new among them.
int add_holder(stamp_probe* out, pid_t pid) {
  for (int i = 0; i < out->nholders; i++)
    if (out->holders[i] == pid) return 0;
  if (out->nholders == max_lock_holders && pid > out->holders[max_lock_holders - 1]) return 1;
  if (out->nholders < max_lock_holders) out->nholders++;
  int i = out->nholders - 1;
  for (; i > 0 && out->holders[i - 1] > pid; i--) out->holders[i] = out->holders[i - 1];
  out->holders[i] = pid;
  return 1;
}

}  // namespace

void find_lock_holders(int fd, stamp_probe* out) {
  struct stat st;
  if (fstat(fd, &st) == -1) return;
  if (!scanned) scan(st.st_dev);
  out->holders_looked = scan_possible;
  out->holders_hidden = scan_hidden;
  int found = 0;
  for (int i = 0; i < nfiles; i++)
    if (files[i].ino == st.st_ino && holds_lock(files[i].pid, files[i].fd))
      found += add_holder(out, files[i].pid);
  if (found == 0) return;
  out->more_holders = found - 1;
  command_of(out->holders[0], out->holder_command, sizeof out->holder_command);
}
