// The due tests of a normal run and the stamps of -u, each job's event
// told.
#include <cstdint>
#include <cstdio>

#include "fd/fd.h"
#include "life/life.h"
#include "life/life_inner.h"
#include "log/log.h"
#include "record/record_writer.h"
#include "select/select.h"
#include "settings/settings.h"
#include "stamp/stamp.h"
#include "table/table.h"

namespace {

// A selected job keeps its stamp open and locked from its due test to
// its end, and a running one holds two descriptors more (its own of the
// stamp, its output file).  When the descriptors left cannot give every
// candidate all three at once, half of them hold stamps and the other
// half run the jobs, a few at a time; the stamps beyond are locked again
// at their launch.  A few stay free for the program's own opens.
int stamps_to_hold(int candidates) {
  constexpr long own = 8;
  long left = free_descriptors();
  if (left == -1 || left >= own + 3L * candidates) return candidates;
  long half = (left - own) / 2;
  return half > 1 ? static_cast<int>(half) : 1;
}

// The due test of a normal run: the job's event, and whether it runs.
int take_if_due(job_record* job) {
  int due = job_is_due(job);
  life_facts f{};
  if (due == 1) {
    // Its planned start is the start of the run plus its delay, which -n
    // does not wait for.
    int64_t delay = settings.no_delays ? 0 : static_cast<int64_t>(job->delay_min) * 60;
    f.planned_start = started_at + delay;
    live(ev_selected, job, &f);
    return 1;
  }
  if (locked_elsewhere) live(ev_locked_elsewhere, job, &f);
  if (due == -1) {
    char reason[error_text_limit];
    snprintf(reason, sizeof reason, "%s", last_error_text);
    f.reason = reason;
    live(ev_given_up_at_selection, job, &f);
  }
  return 0;
}

}  // namespace

void select_due_jobs() {
  // A shared timestamp file stays open until every line of its
  // identifier has been tested.
  int candidates = 0;
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    if (j->arg_index == -1) continue;
    candidates++;
    stamp_line_to_test(j);
  }
  stamp_hold_at_most(stamps_to_hold(candidates));
  select_jobs(take_if_due);
  record_selection_done();
}

int update_timestamps() {
  int failed = 0;
  // A stamp that cannot be written is reported and the others are still
  // written; the exit status tells that one failed.
  for (int i = 0; i < njobs; i++) {
    life_facts f{};
    if (live(ev_updated, job_array[i], &f) == -1) failed = 1;
  }
  return failed;
}

void stopped_before_start(job_record* job) {
  life_facts f{};
  live(ev_stopped_before_start, job, &f);
}

void before_wait() { record_selections(); }
