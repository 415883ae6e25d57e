// The run loop: the signal flags and their handlers, the delays, the
// launches in order and the wait until every child has been reaped.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <ctime>

#include "driver/driver.h"
#include "exec/exec.h"
#include "life/life.h"
#include "log/log.h"
#include "select/select.h"
#include "settings/settings.h"
#include "table/table.h"

volatile sig_atomic_t alarm_pending = 0;
volatile sig_atomic_t child_pending = 0;
volatile sig_atomic_t usr1_pending = 0;

namespace {

volatile sig_atomic_t term_pending = 0;
volatile sig_atomic_t int_pending = 0;
volatile sig_atomic_t hup_pending = 0;

// A child that shares our memory until its exec runs these handlers too
// when a signal reaches it before then: only the scheduling process may
// set a flag.
void on_alarm(int) {
  if (getpid() == primary_pid) alarm_pending = 1;
}
void on_child(int) {
  if (getpid() == primary_pid) child_pending = 1;
}

// The signals that stop a run in order, each with its flag and its
// notice.  SIGUSR1 has always been the stop; SIGTERM (kill, the
// shutdown scripts of a system without systemd), SIGINT (Ctrl-C) and
// SIGHUP (a terminal's hang-up) would end the process at once, and with
// it every running job's stamp, mail and record: they stop it as SIGUSR1
// does.  One of these three that whoever started us ignores (nohup, a
// shell's background job) stays ignored, by us and by the jobs, which
// inherit that.
struct stop_signal {
  int sig;
  volatile sig_atomic_t* pending;
  const char* notice;
  int ignored_stays;
};
constexpr stop_signal stop_signals[] = {
    {SIGUSR1, &usr1_pending, "Received SIGUSR1", 0},
    {SIGTERM, &term_pending, "Received SIGTERM", 1},
    {SIGINT, &int_pending, "Received SIGINT", 1},
    {SIGHUP, &hup_pending, "Received SIGHUP", 1},
};

// The flag of stop signal sig raised: by its handler, or by a poll that
// took the signal while it was blocked.
void mark_stop(int sig) {
  for (const stop_signal& s : stop_signals)
    if (s.sig == sig) *s.pending = 1;
}

// The handler of every stop signal; as the two above, the scheduling
// process's alone.
void on_stop(int sig) {
  if (getpid() == primary_pid) mark_stop(sig);
}

sigset_t handled_signals;
// Those of stop_signals that this run handles.
sigset_t stop_set;

void announce_plans() {
  for (int i = 0; i < njobs; i++) {
    if (settings.no_delays)
      notice("Will run job `%s'", job_array[i]->name);
    else
      notice("Will run job `%s' in %d min.", job_array[i]->name, job_array[i]->delay_min);
  }
  if (settings.serialize && njobs > 0) notice("Jobs will be executed sequentially");
}

void install_handler(int sig, void (*handler)(int), int flags) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sa.sa_mask = handled_signals;
  sa.sa_flags = flags;
  if (sigaction(sig, &sa, nullptr) == -1) fail_exit_errno("sigaction error");
}

}  // namespace

// From here on the handled signals are blocked everywhere but inside
// await_signal, so a flag can never be set between its test and the
// sleep that follows: no signal is lost.
void install_signal_handlers() {
  alarm_pending = 0;
  child_pending = 0;
  for (const stop_signal& s : stop_signals) *s.pending = 0;
  if (sigemptyset(&handled_signals) == -1 || sigaddset(&handled_signals, SIGALRM) == -1 ||
      sigaddset(&handled_signals, SIGCHLD) == -1 || sigemptyset(&stop_set) == -1)
    fail_exit_errno("sigset error");
  for (const stop_signal& s : stop_signals) {
    struct sigaction was {};
    if (s.ignored_stays && sigaction(s.sig, nullptr, &was) == -1)
      fail_exit_errno("sigaction error");
    // Blocked, an ignored signal would be kept pending, and taken for a stop.
    if (s.ignored_stays && was.sa_handler == SIG_IGN) continue;
    if (sigaddset(&handled_signals, s.sig) == -1 || sigaddset(&stop_set, s.sig) == -1)
      fail_exit_errno("sigset error");
  }
  if (sigprocmask(SIG_BLOCK, &handled_signals, nullptr) == -1) fail_exit_errno("sigprocmask error");
  install_handler(SIGALRM, on_alarm, 0);
  install_handler(SIGCHLD, on_child, SA_NOCLDSTOP);
  for (const stop_signal& s : stop_signals) {
    int member = sigismember(&stop_set, s.sig);
    if (member == -1) fail_exit_errno("sigset error");
    if (member) install_handler(s.sig, on_stop, 0);
  }
}

namespace {

// What the alarm is set for, in seconds since the epoch; 0: nothing.
int64_t alarm_at = 0;

// Sets the alarm for `at` (0: none), unless it is set for it already and
// has not rung: a delay without a time limit beside it costs its one
// alarm.  A moment already past rings in a second.
void set_alarm(int64_t at, int64_t t) {
  if (at == alarm_at) return;
  alarm_at = at;
  alarm(at == 0 ? 0u : static_cast<unsigned>(at > t ? at - t : 1));
}

// The one wait of the run loop.  First does what the time limits of the
// running jobs ask for by now, then sets the alarm for the nearest
// deadline, `wake` (0: none) or what those limits ask for next, and
// sleeps until one of the three signals comes.  The handlers only set
// their flags, and the signals are unblocked only inside sigsuspend:
// whatever the caller tested before the call cannot change unseen.
void await_signal(int64_t wake) {
  clear_launch_slots();
  int64_t t = static_cast<int64_t>(time(nullptr));
  if (next_limit_event() != 0) enforce_time_limits(t);
  int64_t next = next_limit_event();
  set_alarm(next != 0 && (wake == 0 || next < wake) ? next : wake, t);
  sigset_t mask;
  if (sigprocmask(SIG_BLOCK, nullptr, &mask) == -1) fail_exit_errno("sigprocmask error");
  if (sigdelset(&mask, SIGALRM) == -1 || sigdelset(&mask, SIGCHLD) == -1)
    fail_exit_errno("sigset error");
  for (const stop_signal& s : stop_signals)
    if (sigismember(&stop_set, s.sig) == 1 && sigdelset(&mask, s.sig) == -1)
      fail_exit_errno("sigset error");
  // It always returns -1 with EINTR once a handler has run.
  sigsuspend(&mask);
  if (alarm_pending) alarm_at = 0;
  alarm_pending = 0;
}

// A run that gave up a job, or could not stamp or mail one, failed.  With
// -e a job's own failure is the run's too, with a status of its own, so
// that a service manager marks the run failed and a watcher can tell the
// two apart.
int run_status() {
  if (job_failures > 0) return 1;
  return settings.job_failure_status && jobs_ended_badly > 0 ? 2 : 0;
}

// The jobs of job_array from here on have not been started.
int next_launch = 0;
// 1 once a stop signal has ended the launches: the run ends "Exited".
int stopped = 0;

// Whether a stop signal has come since its flags were last cleared.
int stop_pending() {
  for (const stop_signal& s : stop_signals)
    if (*s.pending) return 1;
  return 0;
}

// Each stop signal that came is named, once, and its flag cleared; the
// first of the run starts the stop's grace, if there is one.
void take_stop_signals() {
  if (!stop_pending()) return;
  begin_stop_grace(static_cast<int64_t>(time(nullptr)));
  for (const stop_signal& s : stop_signals)
    if (*s.pending) {
      notice("%s", s.notice);
      *s.pending = 0;
    }
}

void stop_launches() {
  take_stop_signals();
  // Nothing went wrong with the jobs that will not start now: their
  // records say so, and they run next time.
  for (int i = next_launch; i < njobs; i++) stopped_before_start(job_array[i]);
  next_launch = njobs;
  stopped = 1;
}

// Whether a stop was asked for and not yet seen: a flag, or a stop signal
// pending while blocked, taken here without its handler.  Launches that
// need no wait (a delay over, -n) never reach await_signal, and would
// otherwise start every job of a run that was told to stop.  One call:
// a signal that comes after it is seen at the next launch or wait.
int stop_requested() {
  if (stop_pending()) return 1;
  timespec no_wait = {0, 0};
  mark_stop(sigtimedwait(&stop_set, nullptr, &no_wait));
  return stop_pending();
}

// The moment the delay of job_array[next_launch] ends, in seconds since
// the epoch, or 0 when it has ended already or no job is left.  The
// wake-up time is kept in 32 bits and wraps as such: a delay that
// overflows gives a shorter wait, or none.
int64_t next_delay_end() {
  if (settings.no_delays || next_launch == njobs) return 0;
  const job_record* job = job_array[next_launch];
  uint32_t n = static_cast<uint32_t>(time(nullptr));
  uint32_t w = static_cast<uint32_t>(job->delay_min) * 60u + static_cast<uint32_t>(started_at);
  if (n >= w) return 0;
  return static_cast<int64_t>(time(nullptr)) + (w - n);
}

// 1 while job_array[next_launch] waits for a running job to end and free
// the descriptors that its launch needs.
int short_of_descriptors = 0;

// Whether job_array[next_launch] may start: its delay is over, with -s
// the job before it has ended, and the descriptors it needs may be free.
// `wake` is its delay's end (0: over).
int may_launch(int64_t* wake) {
  if (*wake != 0 && static_cast<int64_t>(time(nullptr)) >= *wake) *wake = 0;
  return *wake == 0 && !(settings.serialize && running_jobs > 0) && !short_of_descriptors;
}

}  // namespace

// One loop: launch what may start, else wait for the next signal, until
// every job is launched (or SIGUSR1 has stopped the launches) and every
// child has been reaped.
void run_jobs() {
  announce_plans();
  running_mailers = 0;
  running_jobs = 0;
  exec_setup(njobs);
  next_launch = 0;
  int64_t wake = next_delay_end();
  for (;;) {
    if (next_launch < njobs && may_launch(&wake)) {
      if (stop_requested()) {
        stop_launches();
        continue;
      }
      if (start_job(job_array[next_launch]) == launch_later) {
        short_of_descriptors = 1;
        continue;
      }
      next_launch++;
      wake = next_delay_end();
      continue;
    }
    if (next_launch == njobs) {
      wake = 0;  // no delay is left to wait for after a stop
      if (running_jobs == 0 && running_mailers == 0) break;
    }
    // What waits has its records say that it was selected.
    if (next_launch < njobs) before_wait();
    await_signal(wake);
    if (child_pending) {
      reap_children();
      // An ended job has let go of its descriptors.
      short_of_descriptors = 0;
    }
    child_pending = 0;
    if (stop_pending() && next_launch < njobs) stop_launches();
    take_stop_signals();
  }
  // A run whose stop ended jobs did not come to its normal end either.
  if (stopped || jobs_ended_by_stop > 0)
    notice("Exited");
  else
    notice("Normal exit (%d job%s run)", started_jobs, started_jobs == 1 ? "" : "s");
  exit(run_status());
}
