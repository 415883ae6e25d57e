// The reaper: every ended job and mailer, the jobs in launch order, each
// one's event told.
#include <cstdlib>

#include "exec/exec.h"
#include "life/life.h"
#include "life/life_inner.h"
#include "select/select.h"

namespace {

// job_array is sorted by job_order; a job has one child at a time.
int in_launch_order(const void* a, const void* b) {
  return job_order(static_cast<const ended_child*>(a)->job,
                   static_cast<const ended_child*>(b)->job);
}

}  // namespace

void reap_children() {
  // Every ended child is collected first, then told in job_array order:
  // one pass costs what ended, not the length of the table.
  ended_child* ended;
  int n = collect_ended(&ended);
  qsort(ended, static_cast<size_t>(n), sizeof(ended_child), in_launch_order);
  // A mailer waiting for a free process may collect more children
  // meanwhile: they are told after these, in this pass.
  for (int i = 0; i < n; i++) {
    job_record* job = ended[i].job;
    life_facts f{};
    f.status = ended[i].status;
    if (ended[i].mailer) {
      live(ev_mail_ended, job, &f);
    } else {
      f.how = how_job_ended(job);
      f.size = job_output_size(job);
      f.mailed = output_wanted(job, f.size);
      live(ev_ended, job, &f);
    }
    n = ended_count();
  }
  forget_ended();
}
