#include <unistd.h>

#include "table/table.h"

namespace {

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
