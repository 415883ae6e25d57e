// The names of the jobs' environment: the start environment's and the
// table's assignments, each with its slot, and the weight they add to a job.
#include <unistd.h>

#include <cstring>

#include "table/table.h"
#include "table/table_inner.h"

char** start_environ = nullptr;
int start_environ_count = 0;
int environ_slots = 0;
size_t env_bytes_above = 0;
size_t env_count_above = 0;

namespace {

// A variable of the jobs' environment, by name: open addressing, at most
// half full.  The name is compared as putenv and getenv compare it, up
// to its "=".
struct env_name {
  const char* text;  // null: an empty place
  size_t len;
  int slot;
  size_t string_len;  // of the string now in the slot
  env_record* last;   // the last assignment so far, or none
};
env_name* names = nullptr;
size_t names_size = 0;  // a power of two
size_t names_used = 0;

env_name* place_of(env_name* table, size_t size, const char* text, size_t len) {
  size_t at = hash_bytes(text, len) & (size - 1);
  while (table[at].text != nullptr &&
         (table[at].len != len || memcmp(table[at].text, text, len) != 0))
    at = (at + 1) & (size - 1);
  return &table[at];
}

env_name* new_table(size_t size) {
  auto* table = static_cast<env_name*>(arena_alloc(&table_arena, size * sizeof(env_name)));
  for (size_t i = 0; i < size; i++) table[i] = {nullptr, 0, 0, 0, nullptr};
  return table;
}

void grow_names() {
  size_t size = names_size * 2;
  env_name* table = new_table(size);
  for (size_t i = 0; i < names_size; i++)
    if (names[i].text != nullptr) *place_of(table, size, names[i].text, names[i].len) = names[i];
  names = table;
  names_size = size;
}

// The place of the name, new and empty if the name has none yet.
env_name* find_name(const char* text, size_t len) {
  if (2 * (names_used + 1) > names_size) grow_names();
  return place_of(names, names_size, text, len);
}

void add_name(env_name* place, const char* text, size_t len, int slot, size_t string_len) {
  *place = {text, len, slot, string_len, nullptr};
  names_used++;
}

}  // namespace

void start_env_names() {
  int count = 0;
  while (environ != nullptr && environ[count] != nullptr) count++;
  start_environ_count = count;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  start_environ = static_cast<char**>(arena_alloc(&table_arena, sizeof(char*) * (count + 1)));
  names_size = 16;
  while (names_size < 2 * static_cast<size_t>(count) + 2) names_size *= 2;
  names = new_table(names_size);
  names_used = 0;
  env_bytes_above = 0;
  env_count_above = static_cast<size_t>(count);
  for (int i = 0; i < count; i++) {
    char* entry = environ[i];
    start_environ[i] = entry;
    size_t len = strlen(entry);
    env_bytes_above += len + 1;
    // An entry without "=" is passed on, but no name ever replaces it;
    // of two entries of one name the first is the one that counts.
    const char* eq = strchr(entry, '=');
    env_name* place = eq != nullptr ? find_name(entry, static_cast<size_t>(eq - entry)) : nullptr;
    if (place != nullptr && place->text == nullptr)
      add_name(place, entry, static_cast<size_t>(eq - entry), i, len);
  }
  start_environ[count] = nullptr;
  environ_slots = count;
}

void name_assignment(env_record* e, size_t name_len) {
  env_name* place = find_name(e->assignment, name_len);
  if (place->text == nullptr) {
    add_name(place, e->assignment, name_len, environ_slots++, 0);
    env_count_above++;
    env_bytes_above += 1;  // the NUL of a string that is new
  }
  env_bytes_above += e->len;
  env_bytes_above -= place->string_len;
  place->string_len = e->len;
  e->slot = place->slot;
  e->prev_same = place->last;
  place->last = e;
}
