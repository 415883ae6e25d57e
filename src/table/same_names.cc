// Lines that share an identifier: each job linked to the first of them.
#include <cstdint>
#include <cstring>

#include "table/table.h"
#include "table/table_inner.h"

uint64_t hash_bytes(const char* text, size_t len) {
  uint64_t h = 14695981039346656037ull;  // FNV-1a
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  for (size_t i = 0; i < len; i++) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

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
    size_t at = hash_bytes(j->name, strlen(j->name)) & (slots - 1);
    while (owners[at] != nullptr && strcmp(owners[at]->name, j->name) != 0)
      at = (at + 1) & (slots - 1);
    if (owners[at] == nullptr) owners[at] = j;
    j->stamp_owner = owners[at];
  }
}
