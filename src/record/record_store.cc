// The store of the run records: the records directory and the trust of
// its files, the writers' lock, and the one way a record is written (the
// file read again under the lock, a slot written in turn).
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fd/fd.h"
#include "log/log.h"
#include "record/record.h"
#include "record/record_keeper.h"
#include "record/record_text.h"
#include "record/record_writer.h"
#include "settings/settings.h"
#include "table/table.h"

int record_dir_fd = -1;
uid_t scheduler_uid = 0;

namespace {

struct stat record_dir_st;
// How many record files may stay open at once, and how many do.
int hold_limit = 0;
int held = 0;
int failure_reported = 0;

}  // namespace

// Records are best effort: the first failure of a run is said, with the
// directory's name, and the rest pass in silence.
void record_failure() {
  if (failure_reported) return;
  failure_reported = 1;
  report_error_errno("Can't keep run records in %s", settings.recorddir);
}

namespace {

void refuse_dir(const char* why) {
  failure_reported = 1;
  report_error("Can't keep run records in %s: %s", settings.recorddir, why);
}

// A file that the scheduler's user made and alone can change; anything
// else under a job's name was planted, and is never read nor written.
int made_by_scheduler(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == scheduler_uid && st.st_nlink == 1 &&
         (st.st_mode & 022) == 0 && record_distrust(record_dir_st, &st) == nullptr;
}

constexpr int open_flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A record is 0644 so that an unprivileged monitoring agent can read the
// results; what a job printed is kept apart (record_keeper.h).  Opened
// as every file of the records directory is (open_reserved, fd.h):
// without the access time, since each write reads the record just after
// another write changed it (a file that refuses that is another user's,
// and is found not ours), and from the reserve of descriptors when no
// other is free (every running job holds its own), so that no record is
// lost to a run out of descriptors.
int open_record(const char* name, int flags) {
  return open_reserved(record_dir_fd, name, flags, 0644);
}

// The writers' lock of an identifier: a byte of the lock file picked by
// its name.  Two names on one byte only wait for each other.
off_t lock_byte(const char* name) {
  uint32_t h = record_sum(name, strlen(name));
  return static_cast<off_t>(h & 0x7fffffffu);
}

int set_writers_lock(const char* name, short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = lock_byte(name);
  lock.l_len = 1;
  return fcntl(writers_lock_fd, F_OFD_SETLK, &lock);
}

constexpr int lock_tries = 1000;  // of a millisecond each
// Once a wait has run out (a writer stopped while it held the lock), the
// rest of the run waits no more.
int lock_patience = 1;

}  // namespace

int lock_writers(const char* name) {
  if (writers_lock_fd == -1) return -1;
  for (int tries = 0;; tries++) {
    if (set_writers_lock(name, F_WRLCK) == 0) return 0;
    if (errno != EAGAIN && errno != EACCES) return -1;
    if (tries >= lock_tries * lock_patience) {
      lock_patience = 0;
      return -1;
    }
    timespec pause = {0, 1000000};
    if (nanosleep(&pause, nullptr) == -1) {
      // A signal: its flag is seen by the loop; this only tries again.
    }
  }
}

void unlock_writers(const char* name) {
  if (writers_lock_fd != -1 && set_writers_lock(name, F_UNLCK) == -1) record_failure();
}

// The job's record file, made if missing, and what it says into k; its
// descriptor, or -1 after the failure was reported.  With lock, the file
// is read under its lock, which stays for the write that follows.
int read_first(const char* name, record_keeper* k, int lock) {
  int fd = open_record(name, O_RDWR | O_CREAT | open_flags);
  struct stat st;
  if (fd != -1 && fstat(fd, &st) == -1) {
    int saved = errno;
    close_or_report(fd);
    errno = saved;
    fd = -1;
  }
  if (fd == -1 ? errno == ELOOP : !made_by_scheduler(st)) {
    if (fd != -1) close_or_report(fd);
    // The planted entry goes, and a file of our own takes its place; a
    // directory stays, and the record with it.
    if (unlinkat(record_dir_fd, name, 0) == -1) return -1;
    fd = open_record(name, O_RDWR | O_CREAT | O_EXCL | open_flags);
    if (fd == -1 || fstat(fd, &st) == -1) return -1;
  }
  if (fd == -1) return -1;
  k->dev = st.st_dev;
  k->ino = st.st_ino;
  k->read_locked = lock && lock_writers(name) == 0;
  const char* why;
  int slot;
  if (read_record_fd(fd, &k->before, &k->seq, &slot, &why) == record_read) {
    // After a version-1 text the first write goes to the second slot, so
    // that the text stays whole until a slot is.
    k->next_slot = slot == -1 ? 1 : slot ^ 1;
    // An earlier release kept the output after the slots, readable by all.
    k->legacy_tail = st.st_size > record_file_size;
  } else {
    clear_record(&k->before);
    k->seq = 0;
    k->next_slot = 0;
    k->fresh = 1;
    // Whatever was there is no record: it must not outlast the slots.
    if (st.st_size > 0 && ftruncate(fd, 0) == -1) {
      int saved = errno;
      close_or_report(fd);
      errno = saved;
      return -1;
    }
  }
  return fd;
}

namespace {

// The file of the first contact again, for a later write (which reads it
// first); -1 when it is gone or another file stands in its place.
int open_again(const char* name, const record_keeper* k) {
  // Readable too: each write reads the newest slot first.
  int fd = open_record(name, O_RDWR | open_flags);
  if (fd == -1) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_dev == k->dev && st.st_ino == k->ino && made_by_scheduler(st))
    return fd;
  close_or_report(fd);
  errno = ESTALE;
  return -1;
}

}  // namespace

// The file of a first contact stays open for the writes to come while
// descriptors are to spare; else it is closed, with the lock under which
// it was read, and opened again for each write.  0, or -1 when the close
// failed.
int hold_open(const job_record* owner, record_keeper* k) {
  if (held < hold_limit) {
    held++;
    return 0;
  }
  if (k->read_locked) unlock_writers(owner->name);
  k->read_locked = 0;
  int closed = close_or_report(k->held_fd);
  k->held_fd = -1;
  return closed;
}

// ---- one writer at a time ------------------------------------------------
// A write is a read-modify-write, and others may write the same record
// meanwhile: a -u, a scheduler of another spool on the same directory.
// Each write takes the writers' lock of the record (record_keeper.h),
// reads the newest slot again and, when another writer has written since,
// lays what this run has to say over what that writer said: no run is
// lost, and the sequence numbers go on from the newest.

namespace {

// Reads the file again, under its lock: when another writer has written
// since this run last did, its record is the ground of the next write.
void reread_newest(int fd, record_keeper* k) {
  char bytes[record_file_size];
  ssize_t n = pread(fd, bytes, sizeof bytes, 0);
  if (n == 0 && k->fresh) return;
  if (n == record_file_size) {
    // A writer that came in between has raised one of the two.
    uint64_t a = 0, b = 0;
    slot_head_seq(bytes, &a);
    slot_head_seq(bytes + record_slot_size, &b);
    if ((a > b ? a : b) == k->seq) return;
  }
  run_record disk;
  uint64_t seq;
  int slot;
  const char* why;
  if (read_record_fd(fd, &disk, &seq, &slot, &why) != record_read || seq == k->seq) return;
  merge_newer(k, disk);
  k->seq = seq;
  k->next_slot = slot == -1 ? 1 : slot ^ 1;
  k->fresh = 0;
}

int write_slot(int fd, record_keeper* k);

// The one way a record is written: under its lock, over the newest state,
// with the kept output that the slot names in place first.
int write_in_turn(const job_record* owner, int fd, record_keeper* k) {
  // A first contact made for this write read the file under the lock.
  int locked = k->read_locked || lock_writers(owner->name) == 0;
  if (!k->read_locked) reread_newest(fd, k);
  k->read_locked = 0;
  int rc = k->legacy_tail ? move_legacy_tail(owner, fd, k) : 0;
  if (k->done) place_kept_output(owner, k);
  if (rc == 0) rc = write_slot(fd, k);
  int saved = errno;
  if (locked) unlock_writers(owner->name);
  errno = saved;
  if (rc == 0) {
    k->stamp_news = 0;
    // Once the run's end is written, later writes (its mail) touch its
    // history entry alone: the state may be another run's by then.
    if (k->done) {
      k->run_written = k->has_result;
      k->owns_run = 0;
    }
  }
  return rc;
}

// One slot, the one not holding the newest state, so that a write cut
// short leaves that state readable.
int write_slot(int fd, record_keeper* k) {
  // A new file gets its whole size at once, the second slot blank: no
  // later write makes it grow.
  char bytes[record_file_size];
  size_t size = k->fresh ? record_file_size : record_slot_size;
  if (format_record_slot(&k->now, k->seq + 1, bytes) == -1) {
    errno = EOVERFLOW;
    return -1;
  }
  if (k->fresh) memset(bytes + record_slot_size, '\n', record_slot_size);
  off_t at = k->fresh ? 0 : static_cast<off_t>(k->next_slot) * record_slot_size;
  ssize_t n = pwrite(fd, bytes, size, at);
  if (n != static_cast<ssize_t>(size)) {
    if (n != -1) errno = EIO;
    return -1;
  }
  k->fresh = 0;
  k->seq++;
  k->next_slot ^= 1;
  return 0;
}

}  // namespace

namespace {

// The record's file, when it is held, and a copy that no write put in
// place, which is not wanted any more.
void close_record(record_keeper* k) {
  k->kept_fd = close_keeping_errno(k->kept_fd);
  if (k->held_fd == -1) return;
  k->held_fd = close_reporting(k->held_fd);
  held--;
}

}  // namespace

void write_record(const job_record* owner, record_keeper* k) {
  if (k->broken) return;
  int fd = k->held_fd != -1 ? k->held_fd : open_again(owner->name, k);
  int failed = fd == -1 || write_in_turn(owner, fd, k) == -1;
  if (failed) record_failure();
  if (k->held_fd == -1 && fd != -1 && close_or_report(fd) == -1) failed = 1;
  keep_reserve();
  // Nothing more is written once the run is over and its mail told.
  if (failed || (k->done && k->mails_pending == 0)) close_record(k);
  if (failed) k->broken = 1;
}

void open_record_dir(int start_dir_fd, int spool_dir_fd) {
  record_dir_fd =
      openat(start_dir_fd, settings.recorddir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (record_dir_fd == -1) {
    refuse_dir(why_not_opened(start_dir_fd, settings.recorddir, errno));
    return;
  }
  struct stat st;
  const char* refused = nullptr;
  if (fstat(record_dir_fd, &st) == -1) {
    record_failure();
    refused = "";
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    refused = "owned by another user";
  } else {
    refused = record_distrust(st, nullptr);
    // Records there would take the place of the stamps.
    struct stat spool;
    if (refused == nullptr && fstat(spool_dir_fd, &spool) == 0 && spool.st_dev == st.st_dev &&
        spool.st_ino == st.st_ino)
      refused = "it is the spool directory";
  }
  if (refused == nullptr) {
    scheduler_uid = geteuid();
    record_dir_st = st;
    open_kept_dir();
    // Every running job holds its stamp twice (ours and its own) and its
    // output file, and a few more are the program's own: what is left may
    // hold records.
    int jobs = matching_job_count();
    long per_job = 3;
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      long spare = static_cast<long>(files.rlim_cur) - 64 - per_job * jobs;
      hold_limit = spare > 0 ? static_cast<int>(spare < jobs ? spare : jobs) : 0;
    } else {
      hold_limit = jobs;
    }
    return;
  }
  if (*refused != '\0') refuse_dir(refused);
  record_dir_fd = close_reporting(record_dir_fd);
}
