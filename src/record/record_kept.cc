// The scheduler's copy of what each job printed in its last run, in a
// directory of the records that only its user may enter, where the
// writers' lock lies too.
#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fd/fd.h"
#include "record/record.h"
#include "record/record_keeper.h"
#include "record/record_text.h"
#include "record/record_writer.h"
#include "table/table.h"

int writers_lock_fd = -1;

namespace {

int kept_dir_fd = -1;

// A copy is put in place under this name first, then renamed over the
// last one: a reader finds the one or the other, whole.
constexpr const char* placing_suffix = " new";

void placing_name(const char* name, char* buf, size_t size) {
  snprintf(buf, size, "%s%s", name, placing_suffix);
}

}  // namespace

void open_kept_dir() {
  // Only the scheduler's user may enter it: what the jobs printed is
  // theirs to read, and the lock theirs to take.
  if (mkdirat(record_dir_fd, kept_dir_name, 0700) == -1 && errno != EEXIST) {
    record_failure();
    return;
  }
  int fd = openat(record_dir_fd, kept_dir_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st;
  if (fd == -1 || fstat(fd, &st) == -1) {
    record_failure();
    fd = close_keeping_errno(fd);  // read-only: nothing of ours is lost
    return;
  }
  // Of our making, or of nobody's that we could trust: a directory of
  // another user's in our records would be a plant.
  if (st.st_uid != scheduler_uid) {
    errno = EPERM;
    record_failure();
    close_keeping_errno(fd);
    return;
  }
  if ((st.st_mode & 07777) != 0700 && fchmod(fd, 0700) == -1) {
    record_failure();
    close_keeping_errno(fd);
    return;
  }
  int lock_fd = openat(fd, writers_lock_name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (lock_fd == -1) {
    record_failure();
    close_keeping_errno(fd);
    return;
  }
  kept_dir_fd = fd;
  writers_lock_fd = lock_fd;
}

namespace {

// A new copy, without a name until it is put in place: a copy cut short
// by a crash leaves nothing behind.  A file system without such files
// gets one named as the placing name, made afresh.
int open_copy(const char* name) {
  int fd = open_reserved(kept_dir_fd, ".", O_RDWR | O_TMPFILE | O_CLOEXEC, 0600);
  if (fd != -1 || (errno != EOPNOTSUPP && errno != EISDIR)) return fd;
  char placing[4096];
  placing_name(name, placing, sizeof placing);
  if (unlinkat(kept_dir_fd, placing, 0) == -1 && errno != ENOENT) return -1;
  return open_reserved(kept_dir_fd, placing, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600);
}

// Gives the unnamed copy the placing name: through the process's own
// view of the descriptor where /proc is mounted, else as a privileged
// process may.  A named copy has it already.  0, or -1 with errno.
int name_copy(int fd, const char* placing) {
  struct stat st;
  if (fstat(fd, &st) == -1) return -1;
  if (st.st_nlink > 0) return 0;
  if (unlinkat(kept_dir_fd, placing, 0) == -1 && errno != ENOENT) return -1;
  char self[32];
  snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (linkat(AT_FDCWD, self, kept_dir_fd, placing, AT_SYMLINK_FOLLOW) == 0) return 0;
  return linkat(fd, "", kept_dir_fd, placing, AT_EMPTY_PATH);
}

// The copy in place of the last one under the identifier's name.
int place_copy(int fd, const char* name) {
  char placing[4096];
  placing_name(name, placing, sizeof placing);
  if (name_copy(fd, placing) == -1) return -1;
  return renameat(kept_dir_fd, placing, kept_dir_fd, name);
}

// copy_file_range refuses some pairs of file systems (the output file's
// TMPDIR is often a tmpfs); sendfile takes them, at the price of moving
// the copy's offset.  Refused once, it is not asked again.
int copy_range_refused = 0;

// len bytes of from_fd at from to to_fd at to, copied by the kernel: 0,
// or -1 with errno.
int kernel_copy(int from_fd, off_t from, int to_fd, off_t to, size_t len) {
  while (len > 0) {
    ssize_t n = -1;
    if (!copy_range_refused) {
      n = copy_file_range(from_fd, &from, to_fd, &to, len, 0);
      if (n == -1 && errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
        return -1;
      copy_range_refused = n == -1;
    }
    if (copy_range_refused) {
      if (lseek(to_fd, to, SEEK_SET) == -1) return -1;
      n = sendfile(to_fd, from_fd, &from, len);
      if (n == -1) return -1;
      to += n;
    }
    // The output file is shorter than its size said a moment ago.
    if (n == 0) {
      errno = EIO;
      return -1;
    }
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// The sum goes over the bytes as the output file holds them, a piece at a
// time; *last becomes the last of them.  The output file is appended to
// only, past them.
int sum_of_range(int fd, off_t at, size_t len, uint32_t* sum, char* last) {
  char buf[16 * 1024];
  while (len > 0) {
    ssize_t n = pread(fd, buf, len < sizeof buf ? len : sizeof buf, at);
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return -1;
    }
    *sum = record_sum_more(*sum, buf, static_cast<size_t>(n));
    *last = buf[n - 1];
    at += n;
    len -= static_cast<size_t>(n);
  }
  return 0;
}

// Bytes [from, from + len) of the output file, at the end of the copy.
int keep_piece(int out_fd, int64_t from, int64_t len, record_keeper* k, char* last) {
  auto n = static_cast<size_t>(len);
  if (kernel_copy(out_fd, from, k->kept_fd, k->kept, n) == -1 ||
      sum_of_range(out_fd, from, n, &k->kept_sum, last) == -1)
    return -1;
  k->kept += len;
  return 0;
}

// The line that stands for what was left out between the head and the
// tail, on a line of its own.
int keep_marker(record_keeper* k, int64_t left_out, char last) {
  char text[80];
  int n = snprintf(text, sizeof text, "%s[... %" PRId64 " bytes left out ...]\n",
                   last == '\n' ? "" : "\n", left_out);
  if (n < 0 || n >= static_cast<int>(sizeof text)) return -1;
  ssize_t written = pwrite(k->kept_fd, text, static_cast<size_t>(n), k->kept);
  if (written != n) {
    if (written != -1) errno = EIO;
    return -1;
  }
  k->kept_sum = record_sum_more(k->kept_sum, text, static_cast<size_t>(n));
  k->kept += n;
  return 0;
}

// The most that keeping a line's output of len bytes adds.
int64_t kept_size_at_most(int64_t len) {
  return len <= kept_whole_limit ? len : kept_head_size + kept_tail_size + 80;
}

}  // namespace

int record_output(job_record* job, int out_fd, int64_t header_len, int64_t size) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return 0;
  if (k->kept_lines++ == 0) {
    k->kept = 0;
    k->kept_sum = record_sum("", 0);
  }
  // Output whose size is not known cannot be cut to size.
  int64_t len = size == -1 ? 0 : size - header_len;
  if (len <= 0 || k->kept_lost || k->kept + kept_size_at_most(len) > kept_total_limit) return 0;
  if (k->kept_fd == -1) k->kept_fd = open_copy(job->stamp_owner->name);
  int failed = k->kept_fd == -1;
  char last = '\n';
  if (!failed && len <= kept_whole_limit) {
    failed = keep_piece(out_fd, header_len, len, k, &last) == -1;
  } else if (!failed) {
    int64_t tail_from = size - kept_tail_size;
    failed = keep_piece(out_fd, header_len, kept_head_size, k, &last) == -1 ||
             keep_marker(k, len - kept_head_size - kept_tail_size, last) == -1 ||
             keep_piece(out_fd, tail_from, kept_tail_size, k, &last) == -1;
  }
  // The open may have taken one of the reserve: a launch must not have
  // its place.
  keep_reserve();
  if (failed) {
    record_failure();
    k->kept_lost = 1;
  }
  return !failed;
}

void place_kept_output(const job_record* owner, record_keeper* k) {
  if (k->kept_placed) return;
  k->kept_placed = 1;
  run_record& r = k->now;
  // Another writer's run that ended after ours is the record's last run,
  // and its copy stays.
  int newest = r.nhistory > 0 && same_run(r.history[0], k->run);
  int failed = 0;
  if (newest && k->kept_fd != -1 && k->run.kept > 0) {
    failed = place_copy(k->kept_fd, owner->name) == -1;
  } else if (newest && kept_dir_fd != -1 && k->before.output_kept > 0) {
    // Nothing kept of this run: the last run's copy goes.  A copy that no
    // slot names (a crash's) is never shown, and the next copy replaces it.
    failed = unlinkat(kept_dir_fd, owner->name, 0) == -1 && errno != ENOENT;
  }
  if (failed) {
    record_failure();
    r.output_kept = 0;
    r.output_sum = 0;
    r.history[0].kept = 0;
  }
  if (k->kept_fd != -1) {
    // A copy in place, or one not wanted: nothing of ours is lost either way.
    k->kept_fd = close_keeping_errno(k->kept_fd);
  }
}

int move_legacy_tail(const job_record* owner, int fd, record_keeper* k) {
  k->legacy_tail = 0;
  // Another writer may have moved it since this run first read the file.
  struct stat st;
  if (fstat(fd, &st) == -1) return -1;
  if (st.st_size <= record_file_size) return 0;
  run_record& r = k->now;
  int moved = r.output_kept == 0;
  // A copy that this run's end is about to put in place needs no older one.
  if (!moved && k->done) moved = 1;
  if (!moved && kept_dir_fd != -1) {
    int copy = open_copy(owner->name);
    uint32_t sum = record_sum("", 0);
    char last;
    moved =
        copy != -1 &&
        sum_of_range(fd, kept_output_at, static_cast<size_t>(r.output_kept), &sum, &last) == 0 &&
        sum == r.output_sum &&
        kernel_copy(fd, kept_output_at, copy, 0, static_cast<size_t>(r.output_kept)) == 0 &&
        place_copy(copy, owner->name) == 0;
    copy = close_keeping_errno(copy);  // in place, or not wanted
    keep_reserve();
  }
  if (!moved) {
    // A copy cut short, or one that could not be moved: the record no
    // longer names one.
    r.output_kept = 0;
    r.output_sum = 0;
  }
  if (ftruncate(fd, record_file_size) == -1) return -1;
  return 0;
}
