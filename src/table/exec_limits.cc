// Whether a job's shell, its command and an environment fit within what
// the kernel accepts for an exec.
#include <unistd.h>

#include <cstring>

#include "table/table.h"

namespace {

// The kernel's own bounds on the strings of an exec, whatever the stack
// limit: never less than its ARG_MAX (128 KiB, on any page size), never
// more than three quarters of its default stack limit of 8 MiB.
constexpr size_t least_exec_space = size_t{128} * 1024;
constexpr size_t most_exec_space = size_t{6} * 1024 * 1024;

size_t page_size() {
  long page = sysconf(_SC_PAGESIZE);
  return static_cast<size_t>(page > 0 ? page : 4096);
}

}  // namespace

size_t longest_exec_string() {
  static size_t longest = 0;
  if (longest == 0) longest = 32 * page_size() - 1;
  return longest;
}

size_t longest_table_line() { return 2 * (longest_exec_string() + 1); }

size_t exec_space() {
  static size_t space = 0;
  if (space == 0) {
    // A quarter of the soft stack limit, as the kernel reckons it; the
    // limit stays as it is for every child.
    long quarter = sysconf(_SC_ARG_MAX);
    space = quarter > 0 ? static_cast<size_t>(quarter) : least_exec_space;
    if (space > most_exec_space) space = most_exec_space;
    if (space < least_exec_space) space = least_exec_space;
  }
  return space;
}

size_t exec_bytes(const exec_size* s) { return s->string_bytes + s->pointers * sizeof(char*); }

int exec_fits(const exec_size* s) {
  size_t pointer_bytes = s->pointers * sizeof(char*);
  return pointer_bytes < exec_space() && s->string_bytes <= exec_space() - pointer_bytes;
}

exec_size shell_exec_size(const job_record* job, size_t env_bytes, size_t env_count) {
  size_t path = strlen(shell_path) + 1;
  // The kernel keeps its own copy of the path besides argv[0].
  exec_size s = {path + path + sizeof "-c" + strlen(job->shell_command) + 1 + env_bytes,
                 3 + env_count};
  return s;
}
