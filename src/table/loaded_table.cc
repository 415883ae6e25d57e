// The loaded table: its lists of jobs and assignments, the arenas that
// hold them, and how many jobs the patterns match.
#include "table/table.h"
#include "table/table_inner.h"

job_record* first_job_rec = nullptr;
job_record* job_list_tail = nullptr;
env_record* first_env_rec = nullptr;
env_record* env_list_tail = nullptr;
int job_count = 0;
int table_loads = 0;
arena table_arena;
arena line_arena;

int matching_job_count() {
  int count = 0;
  for (const job_record* j = first_job_rec; j != nullptr; j = j->next_rec)
    count += j->arg_index != -1;
  return count;
}
