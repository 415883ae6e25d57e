// The selection: the jobs that the patterns match, those that the due
// test takes, and job_array sorted in launch order.
#include "select/select.h"

#include <cstdlib>

#include "settings/settings.h"
#include "table/table.h"

job_record** job_array = nullptr;
int njobs = 0;

namespace {

int compare_jobs(const void* a, const void* b) {
  return job_order(*static_cast<job_record* const*>(a), *static_cast<job_record* const*>(b));
}

}  // namespace

int job_order(const job_record* a, const job_record* b) {
  if (settings.no_delays && a->arg_index != b->arg_index)
    return a->arg_index < b->arg_index ? -1 : 1;
  if (a->delay_min != b->delay_min) return a->delay_min < b->delay_min ? -1 : 1;
  if (a->line_no != b->line_no) return a->line_no < b->line_no ? -1 : 1;
  return 0;
}

void select_jobs(int (*take)(job_record* job)) {
  njobs = 0;
  // An array of pointers, sized as such.
  job_array = static_cast<job_record**>(
      // NOLINTNEXTLINE(bugprone-sizeof-expression)
      arena_alloc(&table_arena, sizeof(job_record*) * (matching_job_count() + 1)));
  // Due tests, and so the locks, go in table order, before sorting.
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    if (j->arg_index == -1) continue;
    if (take == nullptr || take(j)) job_array[njobs++] = j;
  }
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  qsort(job_array, njobs, sizeof(job_record*), compare_jobs);
}
