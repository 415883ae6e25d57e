// The children of the run: their counts, the jobs running, the job each
// pid belongs to, and the ended ones collected but not yet handled.
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <ctime>

#include "exec/exec.h"
#include "exec/exec_inner.h"
#include "exec/exec_state.h"
#include "log/log.h"
#include "table/table.h"

int running_jobs = 0;
int running_mailers = 0;

namespace {

// The jobs of the run, as exec_setup was told.
int run_jobs_count = 0;

// The jobs whose shells run, in no order: a stop's end of them costs what
// runs, not the length of the table.
job_record** running = nullptr;

// Open addressing keyed by pid, at most a quarter full: a run starts at
// most one job and one mailer per job, and entries are only replaced (a
// pid used again), never removed.  An entry whose job has another child
// by now is stale, and child_owner says so.
struct child_slot {
  pid_t pid;  // 0 empty
  job_record* job;
};
child_slot* slots = nullptr;
size_t nslots = 0;

// The children collected in this pass, and still to be handled: room for
// a job and a mailer of every job, taken once.
ended_child* ended = nullptr;
int nended = 0;
// Children remembered and not yet collected.
int children_alive = 0;

size_t slot_of(pid_t pid) {
  uint32_t h = static_cast<uint32_t>(pid) * 2654435761u;  // Knuth's multiplier
  size_t at = h & (nslots - 1);
  while (slots[at].pid != 0 && slots[at].pid != pid) at = (at + 1) & (nslots - 1);
  return at;
}

}  // namespace

void exec_setup(int n) {
  run_jobs_count = n;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  running = static_cast<job_record**>(arena_alloc(&table_arena, sizeof(job_record*) * (n + 1)));
}

void job_running(job_record* job) {
  exec_of(job)->running_at = running_jobs;
  running[running_jobs++] = job;
}

void job_not_running(const job_record* job) {
  // The last one takes its place: a job's end costs the same however
  // many run.
  int at = exec_of(job)->running_at;
  if (at < 0 || at >= running_jobs || running[at] != job) return;
  job_record* last = running[--running_jobs];
  running[at] = last;
  exec_of(last)->running_at = at;
  exec_of(job)->running_at = -1;
}

job_record** running_job_list() { return running; }

void remember_child(pid_t pid, job_record* job) {
  if (slots == nullptr) {
    nslots = 16;
    while (nslots < 8 * static_cast<size_t>(run_jobs_count)) nslots *= 2;
    slots = static_cast<child_slot*>(arena_alloc(&table_arena, nslots * sizeof(child_slot)));
    for (size_t i = 0; i < nslots; i++) slots[i] = {0, nullptr};
  }
  slots[slot_of(pid)] = {pid, job};
  children_alive++;
}

job_record* child_owner(pid_t pid) {
  if (slots == nullptr) return nullptr;
  job_record* job = slots[slot_of(pid)].job;
  if (job == nullptr || (exec_of(job)->run_pid != pid && exec_of(job)->mail_pid != pid))
    return nullptr;
  return job;
}

void collect_ended_children() {
  if (ended == nullptr)
    ended = static_cast<ended_child*>(
        arena_alloc(&table_arena, sizeof(ended_child) * (2 * run_jobs_count + 1)));
  for (;;) {
    // Once every child that was started has been collected there is
    // nothing more to ask for.
    if (children_alive == 0) return;
    int status;
    pid_t pid = waitpid(-1, &status, WNOHANG);
    if (pid == 0 || (pid == -1 && errno == ECHILD)) return;
    if (pid == -1) fail_exit_errno("waitpid() error");
    job_record* job = child_owner(pid);
    // Every child of ours is a job or a mailer; a clone child that failed
    // before its exec was collected where it was started.
    if (job == nullptr) continue;
    children_alive--;
    ended[nended++] = {job, pid, status, pid == exec_of(job)->mail_pid};
  }
}

int collect_ended(ended_child** list) {
  collect_ended_children();
  *list = ended;
  return nended;
}

int ended_count() { return nended; }

void forget_ended() { nended = 0; }

int await_ended_child(int ms) {
  int before = nended;
  collect_ended_children();
  if (nended > before) return 1;
  sigset_t child;
  if (sigemptyset(&child) == -1 || sigaddset(&child, SIGCHLD) == -1)
    fail_exit_errno("sigset error");
  // SIGCHLD is blocked here, so it waits without its handler; a child
  // whose signal it takes is collected right after.
  timespec wait = {ms / 1000, static_cast<long>(ms % 1000) * 1000000};
  if (sigtimedwait(&child, nullptr, &wait) == -1) {
    // The time is over (EAGAIN) or another signal came (EINTR): either
    // way the children are looked at once more.
  }
  collect_ended_children();
  return nended > before;
}
