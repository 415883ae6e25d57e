#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "record/record.h"

namespace {

// The scheduler writes well under 1 KiB; anything longer is no record.
constexpr int record_limit = 4096;
constexpr const char* too_long = "longer than 4096 bytes";
constexpr const char* not_ours = "not a record of version 1";
static_assert(record_limit == 4096 && record_version == 1, "the texts name both");

}  // namespace

int read_record(int dir_fd, const char* name, run_record* out, const char** why) {
  clear_record(out);
  *why = nullptr;
  // O_NONBLOCK: a FIFO planted under the name cannot hold us up.
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd == -1) {
    if (errno == ENOENT) return record_absent;
    *why = errno == ELOOP ? "a symbolic link" : strerror(errno);
    return record_bad;
  }
  char text[record_limit + 2];
  int len = 0;
  struct stat st;
  if (fstat(fd, &st) == -1) {
    *why = strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
  } else {
    // One more byte than a record may have tells a longer file.
    while (*why == nullptr && len <= record_limit) {
      ssize_t n = read(fd, text + len, static_cast<size_t>(record_limit + 1 - len));
      if (n == -1)
        *why = strerror(errno);
      else if (n == 0)
        break;
      else
        len += static_cast<int>(n);
    }
    if (*why == nullptr && len > record_limit) *why = too_long;
  }
  if (close(fd) == -1) {
    // Read-only: nothing of ours is lost.
  }
  if (*why != nullptr) return record_bad;
  text[len] = '\0';
  // A NUL byte would hide the rest of the text from the parser.
  if (strlen(text) != static_cast<size_t>(len) || parse_record(text, out) == -1) {
    *why = not_ours;
    return record_bad;
  }
  return record_read;
}
