#include <cstdint>
#include <cstring>

#include "table/table.h"

namespace {

uint64_t name_hash(const char* name) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++)
    h = (h ^ *p) * 1099511628211ull;
  return h;
}

}  // namespace

void link_same_names() {
  size_t count = 0;
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) count++;
  if (count == 0) return;
  // Open addressing, at most half full, so a probe ends quickly.
  size_t slots = 1;
  while (slots < 2 * count) slots *= 2;
  job_record** owners =
      // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
      static_cast<job_record**>(arena_alloc(&table_arena, slots * sizeof(job_record*)));
  for (size_t i = 0; i < slots; i++) owners[i] = nullptr;

  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    size_t at = name_hash(j->name) & (slots - 1);
    while (owners[at] != nullptr && strcmp(owners[at]->name, j->name) != 0)
      at = (at + 1) & (slots - 1);
    if (owners[at] == nullptr) owners[at] = j;
    j->stamp_owner = owners[at];
  }
}
