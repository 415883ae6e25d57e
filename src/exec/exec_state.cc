// Exec's state of each job of the table, made at the first use after a
// load.
#include "exec/exec_state.h"

#include "table/table.h"

namespace {

job_slots<exec_state> exec_states;

}  // namespace

exec_state* exec_of(const job_record* job) {
  constexpr exec_state blank = {.out_fd = -1,
                                .header_len = 0,
                                .mail_to = nullptr,
                                .run_pid = 0,
                                .mail_pid = 0,
                                .running_at = -1,
                                .limit_at = 0,
                                .kill_at = 0,
                                .ended_by_stop = 0};
  return job_slot(&exec_states, job, blank);
}
