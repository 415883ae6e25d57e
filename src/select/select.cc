#include "select/select.h"

#include <cstdlib>

#include "settings/settings.h"
#include "stamp/stamp.h"
#include "table/table.h"

job_record** job_array = nullptr;
int njobs = 0;

namespace {

int compare_jobs(const void* a, const void* b) {
  return job_order(*static_cast<job_record* const*>(a), *static_cast<job_record* const*>(b));
}

}  // namespace

int job_order(const job_record* a, const job_record* b) {
  if (now && a->arg_index != b->arg_index) return a->arg_index < b->arg_index ? -1 : 1;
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
    j->stamp_owner->stamp_checks_left++;
  }
  // An array of pointers, sized as such.
  job_array = static_cast<job_record**>(
      // NOLINTNEXTLINE(bugprone-sizeof-expression)
      arena_alloc(&table_arena, sizeof(job_record*) * (candidates + 1)));

  // Due tests, and so the locks, go in table order, before sorting.
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    if (j->arg_index == -1) continue;
    if (update_only || testing_only || job_is_due(j)) job_array[njobs++] = j;
  }
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  qsort(job_array, njobs, sizeof(job_record*), compare_jobs);
}
