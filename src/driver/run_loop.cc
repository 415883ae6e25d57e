// The run loop: the signal flags and their handlers, the delays, the
// launches in order and the wait until every child has been reaped.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "driver/driver.h"
#include "exec/exec.h"
#include "log/log.h"
#include "record/record.h"
#include "select/select.h"
#include "settings/settings.h"
#include "table/table.h"

volatile sig_atomic_t alarm_pending = 0;
volatile sig_atomic_t child_pending = 0;
volatile sig_atomic_t usr1_pending = 0;

namespace {

sigset_t handled_signals;

// A child that shares our memory until its exec runs these handlers too
// when a signal reaches it before then: only the scheduling process may
// set a flag.
void on_alarm(int) {
  if (getpid() == primary_pid) alarm_pending = 1;
}
void on_child(int) {
  if (getpid() == primary_pid) child_pending = 1;
}
void on_usr1(int) {
  if (getpid() == primary_pid) usr1_pending = 1;
}

void announce_plans() {
  for (int i = 0; i < njobs; i++) {
    if (no_delays)
      notice("Will run job `%s'", job_array[i]->name);
    else
      notice("Will run job `%s' in %d min.", job_array[i]->name, job_array[i]->delay_min);
  }
  if (serialize && njobs > 0) notice("Jobs will be executed sequentially");
}

void install_handler(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_mask = handled_signals;
  sa.sa_flags = flags;
  if (sigaction(sig, &sa, nullptr) == -1) fail_exit_errno("sigaction error");
}

}  // namespace

// From here on the three signals are blocked everywhere but inside
// await_signal, so a flag can never be set between its test and the
// sleep that follows: no signal is lost.
void install_signal_handlers() {
  alarm_pending = 0;
  child_pending = 0;
  usr1_pending = 0;
  if (sigemptyset(&handled_signals) == -1 || sigaddset(&handled_signals, SIGALRM) == -1 ||
      sigaddset(&handled_signals, SIGCHLD) == -1 || sigaddset(&handled_signals, SIGUSR1) == -1)
    fail_exit_errno("sigset error");
  if (sigprocmask(SIG_BLOCK, &handled_signals, nullptr) == -1) fail_exit_errno("sigprocmask error");
  install_handler(SIGALRM, on_alarm, 0);
  install_handler(SIGCHLD, on_child, SA_NOCLDSTOP);
  install_handler(SIGUSR1, on_usr1, 0);
}

namespace {

void await_signal() {
  sigset_t mask;
  if (sigprocmask(SIG_BLOCK, nullptr, &mask) == -1) fail_exit_errno("sigprocmask error");
  if (sigdelset(&mask, SIGALRM) == -1 || sigdelset(&mask, SIGCHLD) == -1 ||
      sigdelset(&mask, SIGUSR1) == -1)
    fail_exit_errno("sigset error");
  // It always returns -1 with EINTR once a handler has run.
  sigsuspend(&mask);
}

// Time limits.  Before each sleep the loop does what the limits of the
// running jobs ask for by now, and sets the alarm for what they ask next,
// or for `wake` when that comes first (0: nothing else to wake for).  1
// when the alarm is set for a limit.  Without a job under a limit nothing
// of this happens, and a delay costs its one alarm as it always has.
int arm_for_limits(int64_t wake) {
  int64_t t = static_cast<int64_t>(time(nullptr));
  enforce_time_limits(t);
  int64_t next = next_limit_event();
  int for_limit = next != 0 && (wake == 0 || next < wake);
  int64_t at = for_limit ? next : wake;
  if (at == 0) return 0;
  alarm(static_cast<unsigned>(at > t ? at - t : 1));
  return for_limit;
}

void drain_children() {
  while (running_jobs > 0 || running_mailers > 0) {
    if (next_limit_event() != 0) {
      arm_for_limits(0);
      alarm_pending = 0;
    }
    await_signal();
    if (child_pending) reap_children();
    child_pending = 0;
    if (usr1_pending) notice("Received SIGUSR1");
    usr1_pending = 0;
  }
}

// A run that gave up a job, or could not stamp or mail one, failed.
int run_status() { return job_failures > 0 ? 1 : 0; }

// The jobs of job_array from here on have not been started.
int next_launch = 0;

[[noreturn]] void shutdown_on_usr1() {
  notice("Received SIGUSR1");
  usr1_pending = 0;
  // Nothing went wrong with the jobs that will not start now: their
  // records say so, and they run next time.
  for (int i = next_launch; i < njobs; i++) leave_unstarted(job_array[i]);
  drain_children();
  notice("Exited");
  exit(run_status());
}

void handle_pending_signals() {
  if (next_limit_event() != 0) {
    arm_for_limits(0);
    alarm_pending = 0;
  }
  await_signal();
  if (child_pending) reap_children();
  child_pending = 0;
  if (usr1_pending) shutdown_on_usr1();
}

// Whether a stop was asked for and not yet seen: the flag, or SIGUSR1
// pending while blocked, taken here without its handler.  Launches that
// need no wait (a delay over, -n) never reach await_signal, and would
// otherwise start every job of a run that was told to stop.  One call:
// a signal that comes after it is seen at the next launch or wait.
int stop_requested() {
  if (usr1_pending) return 1;
  sigset_t usr1;
  if (sigemptyset(&usr1) == -1 || sigaddset(&usr1, SIGUSR1) == -1) fail_exit_errno("sigset error");
  timespec no_wait = {0, 0};
  if (sigtimedwait(&usr1, nullptr, &no_wait) == SIGUSR1) usr1_pending = 1;
  return usr1_pending;
}

// The wake-up time is kept in 32 bits and wraps as such: a delay that
// overflows gives a shorter wait, or none.
void wait_for_delay(const job_record* job) {
  uint32_t n = static_cast<uint32_t>(time(nullptr));
  uint32_t w = static_cast<uint32_t>(job->delay_min) * 60u + static_cast<uint32_t>(started_at);
  if (n >= w) return;
  // The moment the delay's alarm rings, for the time limits' arithmetic.
  int64_t wake = static_cast<int64_t>(time(nullptr)) + (w - n);
  alarm(w - n);
  int for_limit = 0;  // the alarm is set for a time limit, not the delay
  for (;;) {
    if (for_limit || next_limit_event() != 0) {
      if (static_cast<int64_t>(time(nullptr)) >= wake) return;
      for_limit = arm_for_limits(wake);
    }
    await_signal();
    if (child_pending) reap_children();
    child_pending = 0;
    if (usr1_pending) shutdown_on_usr1();
    if (alarm_pending) {
      alarm_pending = 0;
      if (!for_limit) return;
    }
  }
}

}  // namespace

void run_jobs() {
  announce_plans();
  running_mailers = 0;
  running_jobs = 0;
  for (next_launch = 0; next_launch < njobs; next_launch++) {
    job_record* job = job_array[next_launch];
    if (!no_delays) wait_for_delay(job);
    if (serialize)
      while (running_jobs > 0) handle_pending_signals();
    if (stop_requested()) shutdown_on_usr1();
    start_job(job);
  }
  drain_children();
  notice("Normal exit (%d job%s run)", started_jobs, started_jobs == 1 ? "" : "s");
  exit(run_status());
}
