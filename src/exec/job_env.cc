// The jobs' environment as an array of our own: the environment the
// program was started with, then a place for each variable that only the
// table assigns.  A launch moves it from the previous launch's place in
// the table to its own, touching only the assignments in between, where
// putenv would search the whole environment for every assignment above
// the job, again at every launch.
#include <unistd.h>

#include <cstring>

#include "exec/exec.h"
#include "exec/exec_inner.h"
#include "table/table.h"

namespace {

char** places = nullptr;  // environ_slots + 1, null-terminated at used
size_t* lengths = nullptr;
int used = 0;      // the start environment and the names installed so far
size_t bytes = 0;  // of the strings in use, their NULs included
// Where the environment stands: every variable assigned at or above this
// assignment has its last value there.  Null: at no assignment yet.
const env_record* at = nullptr;

// The last move, to be taken back: the places it changed, with what they
// held, and what it started from.
struct change {
  int slot;
  char* text;
  size_t len;
};
change* changes = nullptr;  // room for every assignment of the table
int nchanges = 0;
int used_before = 0;
size_t bytes_before = 0;
const env_record* at_before = nullptr;

void start_environment() {
  size_t count = static_cast<size_t>(environ_slots) + 1;
  // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
  places = static_cast<char**>(arena_alloc(&table_arena, count * sizeof(char*)));
  lengths = static_cast<size_t*>(arena_alloc(&table_arena, count * sizeof(size_t)));
  used = start_environ_count;
  for (int i = 0; i < used; i++) {
    places[i] = start_environ[i];
    lengths[i] = strlen(start_environ[i]);
    bytes += lengths[i] + 1;
  }
  places[used] = nullptr;
  lengths[used] = 0;
  size_t assignments = env_list_tail != nullptr ? static_cast<size_t>(env_list_tail->ordinal) : 0;
  changes = static_cast<change*>(arena_alloc(&table_arena, (assignments + 1) * sizeof(change)));
  // From here on getenv, the jobs and the mailers all see this array.
  environ = places;
}

void install(const env_record* e) {
  // A name that no launch has installed yet takes the next place: every
  // assignment above the lowest one installed so far has been installed
  // once, so such names come in the order of their first assignments, as
  // their places do.
  changes[nchanges++] = {e->slot, places[e->slot], lengths[e->slot]};
  if (e->slot == used) {
    places[++used] = nullptr;
    lengths[used] = 0;
    bytes += 1;  // the new string's NUL
  }
  bytes += e->len;
  bytes -= lengths[e->slot];
  places[e->slot] = e->assignment;
  lengths[e->slot] = e->len;
}

int is_above(const env_record* a, const env_record* b) {
  return b == nullptr ? 0 : a == nullptr || a->ordinal < b->ordinal;
}

}  // namespace

void move_environment(const job_record* job) {
  if (places == nullptr) start_environment();
  nchanges = 0;
  used_before = used;
  bytes_before = bytes;
  at_before = at;
  const env_record* to = job->env_upto;
  // A job above every assignment installs nothing.
  if (to == nullptr || to == at) return;
  if (is_above(at, to)) {
    // Down the table: the assignments in between, in table order.
    for (const env_record* e = at != nullptr ? at->next_rec : first_env_rec;; e = e->next_rec) {
      install(e);
      if (e == to) break;
    }
  } else {
    // Up the table: a variable assigned in between gets back its last
    // value at or above the job's line, if it has one there; else it
    // keeps what it has, as when putenv installed everything again.
    for (const env_record* e = to->next_rec;; e = e->next_rec) {
      if (e->prev_same != nullptr && e->prev_same->ordinal <= to->ordinal) install(e->prev_same);
      if (e == at) break;
    }
  }
  at = to;
}

void undo_environment_move() {
  for (int i = nchanges - 1; i >= 0; i--) {
    places[changes[i].slot] = changes[i].text;
    lengths[changes[i].slot] = changes[i].len;
  }
  nchanges = 0;
  used = used_before;
  places[used] = nullptr;
  bytes = bytes_before;
  at = at_before;
}

size_t environment_bytes() { return bytes; }
size_t environment_count() { return static_cast<size_t>(used); }
