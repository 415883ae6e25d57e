#include <cstdint>

#include "exec/exec.h"
#include "select/select.h"
#include "table/table.h"

int running_jobs = 0;
int running_mailers = 0;
int started_jobs = 0;

namespace {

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

size_t slot_of(pid_t pid) {
  uint32_t h = static_cast<uint32_t>(pid) * 2654435761u;  // Knuth's multiplier
  size_t at = h & (nslots - 1);
  while (slots[at].pid != 0 && slots[at].pid != pid) at = (at + 1) & (nslots - 1);
  return at;
}

}  // namespace

void remember_child(pid_t pid, job_record* job) {
  if (slots == nullptr) {
    nslots = 16;
    while (nslots < 8 * static_cast<size_t>(njobs)) nslots *= 2;
    slots = static_cast<child_slot*>(arena_alloc(&table_arena, nslots * sizeof(child_slot)));
    for (size_t i = 0; i < nslots; i++) slots[i] = {0, nullptr};
  }
  slots[slot_of(pid)] = {pid, job};
}

job_record* child_owner(pid_t pid) {
  if (slots == nullptr) return nullptr;
  job_record* job = slots[slot_of(pid)].job;
  if (job == nullptr || (job->run_pid != pid && job->mail_pid != pid)) return nullptr;
  return job;
}
