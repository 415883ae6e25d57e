// Reading a record file: opened only when its owner could have written
// it, read until a slot is whole, and the output kept after the slots.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "fd/fd.h"
#include "record/record.h"
#include "record/record_text.h"

namespace {

// A version-1 record is well under 1 KiB; a version-2 one exactly 4096,
// and the output kept after its slots is not the record's.
constexpr int record_limit = record_file_size;
constexpr const char* too_long = "longer than 4096 bytes";
constexpr const char* not_ours = "not a record of version 1 or 2";
static_assert(record_limit == 4096 && record_version == 2, "the texts name both");

// A writer replaces one slot at a time, so a slot read in the middle of a
// write is whole again a moment later: a few tries tell that from a file
// that is no record.
constexpr int read_tries = 3;

constexpr char version_2_head[] = "oberlag-record 2 ";

// A version-1 text, alone in the file or, until the first version-2 write
// to the second slot is whole, in front of it: 1 with *out filled.
int version_1_text(char* bytes, int len, run_record* out) {
  bytes[len] = '\0';
  size_t text_len = strlen(bytes);
  int alone = text_len == static_cast<size_t>(len);
  int before_a_slot = len == record_file_size && text_len < static_cast<size_t>(record_slot_size);
  return (alone || before_a_slot) && parse_record_v1(bytes, out) == 0;
}

}  // namespace

int read_record_fd(int fd, run_record* out, uint64_t* seq, int* slot, const char** why) {
  clear_record(out);
  *why = nullptr;
  *seq = 0;
  *slot = -1;
  char bytes[record_limit + 2];
  int long_file = 0;
  for (int attempt = 0; attempt < read_tries; attempt++) {
    // One more byte than a record may have tells a longer file.
    int len = 0;
    while (len <= record_limit) {
      size_t wanted = static_cast<size_t>(record_limit + 1 - len);
      ssize_t n = pread(fd, bytes + len, wanted, len);
      if (n == -1) {
        *why = strerror(errno);
        return record_bad;
      }
      len += static_cast<int>(n);
      // A plain file gives what it has in one read: less than asked is
      // its end, and asking again would only say so.
      if (static_cast<size_t>(n) < wanted) break;
    }
    long_file = len > record_limit;
    if (long_file) {
      // The output kept after the slots; the slots alone are the record.
      if (parse_record_slots(bytes, record_limit, out, seq, slot) == 0) return record_read;
      if (strncmp(bytes, version_2_head, sizeof version_2_head - 1) == 0) continue;
      *why = too_long;
      return record_bad;
    }
    // Made, and not yet written: a writer creates the file first.
    if (len == 0) return record_absent;
    if (parse_record_slots(bytes, len, out, seq, slot) == 0) return record_read;
    if (version_1_text(bytes, len, out)) return record_read;
    if (strncmp(bytes, version_2_head, sizeof version_2_head - 1) != 0) {
      clear_record(out);
      *why = not_ours;
      return record_bad;
    }
  }
  clear_record(out);
  // Output is kept only behind a whole slot, and one slot is written at
  // a time: a longer file with none whole is no record of ours.
  if (long_file) {
    *why = too_long;
    return record_bad;
  }
  // Only the first slot ever written can be torn for good (by a crash in
  // the middle of its write): the state before it is no record at all.
  return record_absent;
}

int open_record_file(int dir_fd, const char* name, const char** why) {
  *why = nullptr;
  // O_NONBLOCK: a FIFO planted under the name cannot hold us up.
  int fd = openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd == -1) {
    if (errno != ENOENT) *why = errno == ELOOP ? "a symbolic link" : strerror(errno);
    return -1;
  }
  struct stat st;
  struct stat dir;
  if (fstat(fd, &st) == -1 || fstat(dir_fd, &dir) == -1) {
    *why = strerror(errno);
  } else if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
  } else if ((*why = record_distrust(dir, &st)) != nullptr) {
    // Not the directory owner's: anybody could have planted it.
  } else {
    return fd;
  }
  // Read-only: nothing of ours is lost.
  return close_keeping_errno(fd);
}

int read_record(int dir_fd, const char* name, run_record* out, const char** why) {
  clear_record(out);
  int fd = open_record_file(dir_fd, name, why);
  if (fd == -1) return *why == nullptr ? record_absent : record_bad;
  uint64_t seq;
  int slot;
  int rc = read_record_fd(fd, out, &seq, &slot, why);
  close_keeping_errno(fd);  // read-only: nothing of ours is lost
  return rc;
}

namespace {

// r's kept output from fd at `at`: 0 when all of it is there, its sum
// matching, else -1.
int read_copy(int fd, off_t at, const run_record* r, char* buf) {
  auto want = static_cast<size_t>(r->output_kept);
  size_t len = 0;
  while (len < want) {
    ssize_t n = pread(fd, buf + len, want - len, at + static_cast<off_t>(len));
    if (n <= 0) return -1;
    len += static_cast<size_t>(n);
  }
  return record_sum(buf, len) == r->output_sum ? 0 : -1;
}

// The private copy of the job named `name`: kept_read, kept_missing or
// kept_private with *owner.
int read_private_copy(int dir_fd, const char* name, const run_record* r, char* buf, uid_t* owner) {
  struct stat dir;
  if (fstat(dir_fd, &dir) == -1) return kept_missing;
  struct stat kept;
  if (fstatat(dir_fd, kept_output_dir, &kept, AT_SYMLINK_NOFOLLOW) == -1 || !S_ISDIR(kept.st_mode))
    return kept_missing;
  *owner = kept.st_uid;
  int kept_fd = openat(dir_fd, kept_output_dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (kept_fd == -1) return errno == EACCES ? kept_private : kept_missing;
  int rc = kept_missing;
  struct stat st;
  // Only what the records' owner could have put there.
  int fd = fstat(kept_fd, &kept) == 0 && record_distrust(dir, &kept) == nullptr
               ? openat(kept_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)
               : -1;
  if (fd == -1 && errno == EACCES) {
    rc = kept_private;
  } else if (fd != -1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
             record_distrust(dir, &st) == nullptr && read_copy(fd, 0, r, buf) == 0) {
    rc = kept_read;
  }
  close_keeping_errno(fd);  // read-only: nothing of ours is lost
  close_keeping_errno(kept_fd);
  return rc;
}

}  // namespace

int read_kept_output(int dir_fd, const char* name, int record_fd, const run_record* r, char* buf,
                     uid_t* owner) {
  int rc = read_private_copy(dir_fd, name, r, buf, owner);
  if (rc != kept_missing) return rc;
  // An earlier release kept it after the slots of the record file.
  return read_copy(record_fd, kept_output_at, r, buf) == 0 ? kept_read : kept_missing;
}
