// The selection: the due test of every job of the table, and job_array
// sorted in launch order.
#include "select/select.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "fd/fd.h"
#include "log/log.h"
#include "record/record.h"
#include "record/record_writer.h"
#include "settings/settings.h"
#include "stamp/stamp.h"
#include "table/table.h"

job_record** job_array = nullptr;
int njobs = 0;

namespace {

int compare_jobs(const void* a, const void* b) {
  return job_order(*static_cast<job_record* const*>(a), *static_cast<job_record* const*>(b));
}

// The due test of a normal run.  A selected job's record says so at once,
// with its planned start (the start of the run plus its delay, which -n
// does not wait for); one given up is recorded as skipped, with why.
int take_if_due(job_record* job) {
  int due = job_is_due(job);
  if (due == 1) {
    int64_t delay = settings.no_delays ? 0 : static_cast<int64_t>(job->delay_min) * 60;
    record_selected(job, started_at + delay);
    return 1;
  }
  if (locked_elsewhere) record_locked(job);
  if (due == -1) {
    char reason[error_text_limit];
    snprintf(reason, sizeof reason, "%s", last_error_text);
    report_job_skipped(job);
    record_skipped(job, reason, 0);
  }
  return 0;
}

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

}  // namespace

int job_order(const job_record* a, const job_record* b) {
  if (settings.no_delays && a->arg_index != b->arg_index)
    return a->arg_index < b->arg_index ? -1 : 1;
  if (a->delay_min != b->delay_min) return a->delay_min < b->delay_min ? -1 : 1;
  if (a->line_no != b->line_no) return a->line_no < b->line_no ? -1 : 1;
  return 0;
}

void select_jobs() {
  njobs = 0;
  int candidates = 0;
  // A shared timestamp file stays open until every line of its
  // identifier has been tested.
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    if (j->arg_index == -1) continue;
    candidates++;
    stamp_line_to_test(j);
  }
  if (!settings.update_only && !settings.testing_only)
    stamp_hold_at_most(stamps_to_hold(candidates));
  // An array of pointers, sized as such.
  job_array = static_cast<job_record**>(
      // NOLINTNEXTLINE(bugprone-sizeof-expression)
      arena_alloc(&table_arena, sizeof(job_record*) * (candidates + 1)));

  // Due tests, and so the locks, go in table order, before sorting.
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    if (j->arg_index == -1) continue;
    if (settings.update_only || settings.testing_only || take_if_due(j)) job_array[njobs++] = j;
  }
  if (!settings.update_only && !settings.testing_only) record_selection_done();
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  qsort(job_array, njobs, sizeof(job_record*), compare_jobs);
}
