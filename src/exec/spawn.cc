// Starting a child that sets itself up and executes a job's shell or the
// mailer.  The set-up is one list of steps per kind of child, and it runs
// in one of two ways:
//   - by clone, sharing our memory and descriptor table while we wait for
//     its exec (as vfork does).  Its first step gives it a private table of
//     descriptors 0 to the lock slot alone, so the locked timestamp files
//     above it are never copied into it nor closed by its exec.  It makes
//     system calls only: it may not log, change a global or call exit.  On
//     a failure it leaves the step and errno in its plan and _exits;
//   - by fork, as the classic child that reports its own failures through
//     the message log (into the job's output file once that is in place).
// A clone child's failure is reported by a forked child that redoes the
// steps before it and fails at the same step with the same errno, so that
// both ways look the same from outside.
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "exec/exec.h"
#include "exec/exec_inner.h"
#include "fd/fd.h"
#include "log/log.h"

mode_t old_umask = 0;
sigset_t old_sigmask;
rlimit old_nofile_limit = {0, 0};
int nofile_raised = 0;
int sigpipe_was_ignored = 0;
int fork_launch_only = 0;

namespace {

// What a clone child leaves in failed_step besides a step's index.
constexpr int no_failure = -2;
constexpr int unshare_failed = -1;

// What spawn_by_clone returns when this run has to go on by fork.
constexpr pid_t go_on_by_fork = -2;

enum step_op {
  op_group,   // a process group of its own, when the plan asks for one
  op_close,   // close(arg)
  op_dup,     // dup2(the output file, arg)
  op_lock,    // the job's timestamp file, locked, onto job_lock_fd
  op_rewind,  // lseek(arg, 0, SEEK_SET)
  op_chdir_root,
  op_umask,
  op_sigpipe,  // SIGPIPE as the program found it
  op_nofile,   // the open-file limit as the program found it
  op_sigmask,
  op_exec,
};

// What a forked child does to its own memory before a step: a clone
// child shares ours, and does nothing of the kind.
constexpr int first_nothing = 0;
constexpr int first_foreground = 1;   // in_background = 0: failures now
                                      // reach the output file
constexpr int first_release_log = 2;  // the job inherits no log connection

struct child_step {
  step_op op;
  int arg;
  // For a failure: a fixed text; for op_close that of a failed close, and
  // for op_exec the text followed by the program's path.
  const char* message;
  int first;
};

// The order of the steps is the order the children have always taken.
// The texts are those that logs and mailed output have always shown
// ("execl() error" although execve runs): keep them as they are.
constexpr child_step job_steps[] = {
    {op_group, 0, "setpgid() error", first_nothing},
    {op_close, 1, nullptr, first_nothing},
    {op_close, 2, nullptr, first_nothing},
    {op_dup, 1, "dup2() error", first_nothing},
    {op_dup, 2, "dup2() error", first_nothing},
    {op_lock, 0, "Can't hand its lock to the job", first_nothing},
    {op_chdir_root, 0, "Can't chdir to '/'", first_foreground},
    {op_umask, 0, nullptr, first_nothing},
    {op_sigpipe, 0, "sigaction error", first_nothing},
    {op_nofile, 0, "setrlimit() error", first_nothing},
    {op_sigmask, 0, "sigprocmask error", first_nothing},
    {op_exec, 0, "execl() error", first_release_log},
};

constexpr child_step mailer_steps[] = {
    {op_close, 0, nullptr, first_nothing},
    {op_dup, 0, "Can't dup2()", first_nothing},
    {op_rewind, 0, "Can't lseek()", first_nothing},
    {op_umask, 0, nullptr, first_nothing},
    {op_sigpipe, 0, "sigaction error", first_nothing},
    {op_nofile, 0, "setrlimit() error", first_nothing},
    {op_sigmask, 0, "sigprocmask error", first_nothing},
    {op_exec, 0, "Can't exec", first_release_log},
};

// Where each step list ends: the steps are searched up to it.
template <int N>
constexpr const child_step* end_of(const child_step (&steps)[N]) {
  return steps + N;
}

const child_step* first_step(const child_plan* p) {
  return p->kind == child_job ? job_steps : mailer_steps;
}
const child_step* last_step(const child_plan* p) {
  return p->kind == child_job ? end_of(job_steps) : end_of(mailer_steps);
}

// The slot that holds a launch's output file while a clone child starts,
// the lowest free when the run began that has a free one above it, which
// holds the job's timestamp file; -1: fork only.
int launch_slot = -1;
int lock_slot() { return launch_slot + 1; }
// A launch has put its descriptors there since they were last cleared.
int slots_used = 0;
char* clone_stack_top = nullptr;
constexpr size_t clone_stack_size = size_t{64} * 1024;

// The job's descriptor of its locked timestamp file, dup2'ed from lock_fd
// (or lock_fd itself with close-on-exec cleared); 0 or -1 with errno.
int hand_over_lock(int lock_fd) {
  if (lock_fd == job_lock_fd) return fcntl(lock_fd, F_SETFD, 0);
  return dup_onto(lock_fd, job_lock_fd, 0);
}

// One step as system calls only: 0, or -1 with errno set.  Steps that
// change nothing but our own memory are done by the forked child alone.
// source_fd and lock_fd are where the output file and the timestamp file
// stand in the child.
int do_step(const child_plan* p, const child_step* s, int source_fd, int lock_fd) {
  switch (s->op) {
    case op_group:
      return p->own_group ? setpgid(0, 0) : 0;
    case op_close:
      return close(s->arg);
    case op_dup:
      return dup_onto(source_fd, s->arg, 0);
    case op_lock:
      return hand_over_lock(lock_fd);
    case op_rewind:
      return lseek(s->arg, 0, SEEK_SET) == 0 ? 0 : -1;
    case op_chdir_root:
      return chdir("/");
    case op_umask:
      umask(old_umask);
      return 0;
    case op_sigpipe: {
      if (sigpipe_was_ignored) return 0;
      struct sigaction by_default {};
      by_default.sa_handler = SIG_DFL;
      if (sigemptyset(&by_default.sa_mask) == -1) return -1;
      return sigaction(SIGPIPE, &by_default, nullptr);
    }
    case op_nofile:
      return nofile_raised ? setrlimit(RLIMIT_NOFILE, &old_nofile_limit) : 0;
    case op_sigmask:
      return sigprocmask(SIG_SETMASK, &old_sigmask, nullptr);
    case op_exec:
      execve(p->argv[0], const_cast<char* const*>(p->argv), environ);
      return -1;
  }
  return 0;
}

[[noreturn]] void fail_step(const child_plan* p, const child_step* s) {
  if (s->op == op_close) fail_exit_errno("Can't close file descriptor %d", s->arg);
  // The job's shell has always been named by its "execl() error" alone.
  if (s->op == op_exec && p->kind == child_mailer) fail_exit_errno("%s %s", s->message, p->argv[0]);
  fail_exit_errno("%s", s->message);
}

// The classic child, after fork.  With `failed` set it makes no call for
// that step but fails there with the errno a clone child met.
[[noreturn]] void run_forked(const child_plan* p, const child_step* failed, int failed_errno) {
  // Until the output file is in place, nothing may be written onto the
  // descriptors being replaced: failures go to the system log alone.
  in_background = 1;
  for (const child_step* s = first_step(p); s != last_step(p); s++) {
    // From the foreground on a failure also lands in the output file,
    // and is mailed.
    if (s->first == first_foreground) in_background = 0;
    if (s->first == first_release_log) release_log();
    if (s == failed) {
      errno = failed_errno;
      fail_step(p, s);
    }
    if (do_step(p, s, p->out_fd, p->lock_fd) == -1) fail_step(p, s);
  }
  // The exec step returns only when it failed, and fail_step never does.
  abort();
}

int run_cloned(void* arg) {
  auto* p = static_cast<child_plan*>(arg);
  if (close_range(static_cast<unsigned>(lock_slot()) + 1, ~0u, CLOSE_RANGE_UNSHARE) == -1) {
    p->failed_errno = errno;
    p->failed_step = unshare_failed;
    _exit(1);
  }
  for (const child_step* s = first_step(p); s != last_step(p); s++) {
    if (do_step(p, s, launch_slot, lock_slot()) == -1) {
      p->failed_errno = errno;
      p->failed_step = static_cast<int>(s - first_step(p));
      _exit(1);
    }
  }
  _exit(1);
}

pid_t spawn_by_fork(const child_plan* p, const child_step* failed, int failed_errno) {
  pid_t pid = fork();
  if (pid == 0) run_forked(p, failed, failed_errno);
  return pid;
}

// Puts standard input (/dev/null) back into both slots.  Should that
// fail, no later launch may use them, and the lock slot is closed, since
// it would keep the job's lock after the job.
void clear_slots() {
  if (dup_onto(0, launch_slot, O_CLOEXEC) == 0 && dup_onto(0, lock_slot(), O_CLOEXEC) == 0) return;
  // Only EBADF is possible here: the slot holds nothing then.
  close_keeping_errno(lock_slot());
  launch_slot = -1;
}

// The clone of one launch; -1 with errno from clone, or go_on_by_fork
// (the caller then forks).
pid_t spawn_by_clone(child_plan* p) {
  if (dup_onto(p->out_fd, launch_slot, O_CLOEXEC) != 0) return go_on_by_fork;
  if (p->lock_fd != -1 && dup_onto(p->lock_fd, lock_slot(), O_CLOEXEC) != 0) {
    clear_slots();
    return go_on_by_fork;
  }
  p->failed_step = no_failure;
  pid_t pid = clone(run_cloned, clone_stack_top, CLONE_VM | CLONE_VFORK | CLONE_FILES | SIGCHLD, p);
  int clone_errno = errno;
  // The child has its own table by now: the copies in the slots are ours
  // alone, and stay until the next launch or wait.
  slots_used = 1;
  if (pid == -1) {
    clear_slots();
    if (clone_errno == EAGAIN || clone_errno == ENOMEM) {
      errno = clone_errno;
      return -1;
    }
    launch_slot = -1;  // EPERM, ENOSYS, EINVAL: this system wants fork
    return go_on_by_fork;
  }
  if (p->failed_step == no_failure) return pid;

  // It failed before its exec and has _exited: collect it here, unseen by
  // the reaper, and let a forked child tell what happened.
  int status;
  while (waitpid(pid, &status, 0) == -1)
    if (errno != EINTR) fail_exit_errno("waitpid() error");
  if (p->failed_step == unshare_failed) {
    launch_slot = -1;  // no private descriptor table here: fork from now on
    return go_on_by_fork;
  }
  return spawn_by_fork(p, first_step(p) + p->failed_step, p->failed_errno);
}

// Takes the lowest two neighbouring free descriptors for the slots, each
// a copy of standard input; the lower of them, or -1.  Low, because a
// clone child's private table is a copy of every descriptor below its
// first closed one: the timestamp and output files opened later then
// lie above the slots, and a launch copies none of them, however many
// jobs are running.
int take_lowest_pair() {
  int low = fcntl(0, F_DUPFD_CLOEXEC, 3);
  while (low != -1) {
    int high = fcntl(0, F_DUPFD_CLOEXEC, low + 1);
    if (high == low + 1) return low;
    // A copy of standard input that was just made: nothing to lose.
    close_keeping_errno(low);
    low = high;
  }
  return -1;
}

}  // namespace

void reserve_clone_slot() {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own bookkeeping does not survive a child that shares
  // our memory.
  fork_launch_only = 1;
#endif
  if (fork_launch_only) return;
  void* stack = mmap(nullptr, clone_stack_size, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return;
  // A guard page below the stack: running past it is a crash, not damage.
  int slot = -1;
  if (mprotect(stack, 4096, PROT_NONE) == -1 || (slot = take_lowest_pair()) == -1) {
    if (munmap(stack, clone_stack_size) == -1) {
      // Only address space is lost; the run goes on by fork.
    }
    return;
  }
  launch_slot = slot;
  clone_stack_top = static_cast<char*>(stack) + clone_stack_size;
}

void clear_launch_slots() {
  if (launch_slot == -1 || !slots_used) return;
  slots_used = 0;
  clear_slots();
}

pid_t spawn_child(child_plan* p) {
  if (launch_slot != -1) {
    pid_t pid = spawn_by_clone(p);
    if (pid != go_on_by_fork) return pid;
  }
  return spawn_by_fork(p, nullptr, 0);
}
