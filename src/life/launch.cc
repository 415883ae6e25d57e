// A job's launch: its stamp's lock, its output file and its shell, and
// the event that the launch was.
#include <cstdio>
#include <ctime>

#include "exec/exec.h"
#include "life/life.h"
#include "life/life_inner.h"
#include "log/log.h"
#include "stamp/stamp.h"
#include "table/table.h"

int start_job(job_record* job) {
  life_facts f{};
  // Descriptors short now are freed by a running job's end.
  int may_wait = running_jobs > 0;
  int locked = relock_given_back(job, may_wait);
  if (locked == stamp_short) return launch_later;
  if (locked == 0) {
    live(ev_taken_meanwhile, job, &f);
    return launch_not_started;
  }
  // Every descriptor of the job's life in hand before its shell starts:
  // its output file and its own of the stamp (ours it holds already).
  int set_up = locked == 1 ? prepare_launch(job, may_wait) : -1;
  int lock_fd = set_up == 0 ? lock_for_job(job, may_wait) : -1;
  if (set_up == exec_short || lock_fd == stamp_short) {
    // A new file, empty but for its header: nothing is lost.
    drop_output(job);
    return launch_later;
  }
  pid_t pid = set_up == 0 && lock_fd != -1 ? spawn_job(job, lock_fd) : -1;
  if (pid == -1) {
    char reason[error_text_limit];
    snprintf(reason, sizeof reason, "%s", last_error_text);
    f.reason = reason;
    live(ev_given_up_at_launch, job, &f);
    return launch_not_started;
  }
  f.pid = pid;
  f.start = static_cast<int64_t>(time(nullptr));
  live(ev_launched, job, &f);
  return launch_started;
}
