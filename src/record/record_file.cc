#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "arena/arena.h"
#include "log/log.h"
#include "record/record.h"
#include "settings/settings.h"
#include "table/table.h"

// The record of one identifier during a run.  Its file stays open from
// the first contact to the identifier's end while descriptors are to
// spare; beyond that it is opened for each write, since every running job
// holds two descriptors of its own.
struct record_keeper {
  run_record now;     // what the next write puts in the file
  run_record before;  // what the file said when the run came to it
  uint64_t seq;       // of the newest slot in the file
  int next_slot;
  dev_t dev;  // the file made or kept at the first contact
  ino_t ino;
  int held_fd;  // open for the writes to come, or -1
  int fresh;    // the file was empty: the first write makes it whole
  int broken;   // it could not be written: no more tries in this run
  int lines;    // selected lines of the identifier not yet done with
  int started;
  int done;        // the identifier's run is in the history
  int has_result;  // run holds the end of at least one line
  run_entry run;   // the identifier's run: the worst result of its lines
  char reason[reason_size];
  int mails_pending, mails_sent, mails_failed;
  record_keeper* next;
};

namespace {

int record_dir_fd = -1;
uid_t scheduler_uid = 0;
// How many record files may stay open at once, and how many do.
int hold_limit = 0;
int held = 0;
int failure_reported = 0;
int selection_done = 0;
record_keeper* keepers = nullptr;

// Records are best effort: the first failure of a run is said, with the
// directory's name, and the rest pass in silence.
void record_failure() {
  if (failure_reported) return;
  failure_reported = 1;
  report_error_errno("Can't keep run records in %s", recorddir);
}

void refuse_dir(const char* why) {
  failure_reported = 1;
  report_error("Can't keep run records in %s: %s", recorddir, why);
}

int64_t now_s() { return static_cast<int64_t>(time(nullptr)); }

// A file that the scheduler's user made and alone can change; anything
// else under a job's name was planted, and is never read nor written.
int ours(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == scheduler_uid && st.st_nlink == 1 &&
         (st.st_mode & 022) == 0;
}

constexpr int open_flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The job's record file, made if missing, and what it says into k; its
// descriptor, or -1 after the failure was reported.
int first_open(const char* name, record_keeper* k) {
  int fd = openat(record_dir_fd, name, O_RDWR | O_CREAT | open_flags, 0644);
  struct stat st;
  if (fd != -1 && fstat(fd, &st) == -1) {
    int saved = errno;
    close_or_report(fd);
    errno = saved;
    fd = -1;
  }
  if (fd == -1 ? errno == ELOOP : !ours(st)) {
    if (fd != -1) close_or_report(fd);
    // The planted entry goes, and a file of our own takes its place; a
    // directory stays, and the record with it.
    if (unlinkat(record_dir_fd, name, 0) == -1) return -1;
    fd = openat(record_dir_fd, name, O_RDWR | O_CREAT | O_EXCL | open_flags, 0644);
    if (fd == -1 || fstat(fd, &st) == -1) return -1;
  }
  if (fd == -1) return -1;
  k->dev = st.st_dev;
  k->ino = st.st_ino;
  const char* why;
  int slot;
  if (read_record_fd(fd, &k->before, &k->seq, &slot, &why) == record_read) {
    // After a version-1 text the first write goes to the second slot, so
    // that the text stays whole until a slot is.
    k->next_slot = slot == -1 ? 1 : slot ^ 1;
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

// The file of the first contact again, for a later write; -1 when it is
// gone or another file stands in its place.
int open_again(const char* name, const record_keeper* k) {
  int fd = openat(record_dir_fd, name, O_WRONLY | open_flags);
  if (fd == -1) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_dev == k->dev && st.st_ino == k->ino && ours(st)) return fd;
  close_or_report(fd);
  errno = ESTALE;
  return -1;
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

void let_go(record_keeper* k) {
  if (k->held_fd == -1) return;
  close_or_report(k->held_fd);
  k->held_fd = -1;
  held--;
}

void save(const job_record* owner, record_keeper* k) {
  if (k->broken) return;
  int fd = k->held_fd != -1 ? k->held_fd : open_again(owner->name, k);
  int failed = fd == -1 || write_slot(fd, k) == -1;
  if (failed) record_failure();
  if (k->held_fd == -1 && fd != -1 && close_or_report(fd) == -1) failed = 1;
  // Nothing more is written once the run is over and its mail told.
  if (failed || (k->done && k->mails_pending == 0)) let_go(k);
  if (failed) k->broken = 1;
}

// The keeper of the job's identifier, made and filled from the file at
// the first contact of the run; null while recording is off or after the
// file could not be had.
record_keeper* keeper_of(job_record* job) {
  if (record_dir_fd == -1) return nullptr;
  job_record* owner = job->stamp_owner;
  if (owner->record != nullptr) return owner->record->broken ? nullptr : owner->record;
  auto* k = static_cast<record_keeper*>(arena_alloc(&table_arena, sizeof(record_keeper)));
  memset(k, 0, sizeof *k);
  k->next = keepers;
  keepers = k;
  owner->record = k;
  k->held_fd = first_open(owner->name, k);
  if (k->held_fd == -1) {
    record_failure();
    k->broken = 1;
    return nullptr;
  }
  if (held < hold_limit) {
    held++;
  } else if (close_or_report(k->held_fd) == -1) {
    k->held_fd = -1;
    k->broken = 1;
    return nullptr;
  } else {
    // Reopened for each write; the first write finds it by name again.
    k->held_fd = -1;
  }
  k->now = k->before;
  return k;
}

// How bad a line's end is for its identifier: any failure is the job's
// failure, and a line that never ran is the worst.
int severity(int result) {
  switch (result) {
    case result_ok:
      return 1;
    case result_exit:
      return 2;
    case result_signal:
      return 3;
    case result_time_limit:
      return 4;
    case result_skipped:
      return 5;
    default:
      return 0;
  }
}

void merge(record_keeper* k, const run_entry& e, const char* reason) {
  run_entry& r = k->run;
  if (!k->has_result) {
    r = e;
    snprintf(k->reason, sizeof k->reason, "%s", reason);
    k->has_result = 1;
    return;
  }
  if (severity(e.result) > severity(r.result)) {
    r.result = e.result;
    r.code = e.code;
    r.line = e.line;
    snprintf(k->reason, sizeof k->reason, "%s", reason);
  }
  if (e.start != 0 && (r.start == 0 || e.start < r.start)) r.start = e.start;
  if (e.end > r.end) r.end = e.end;
  r.output_bytes =
      r.output_bytes == -1 || e.output_bytes == -1 ? -1 : r.output_bytes + e.output_bytes;
}

int mail_state(const record_keeper* k) {
  if (k->mails_failed > 0) return mail_failed;
  if (k->mails_pending > 0) return mail_pending;
  if (k->mails_sent > 0) return mail_sent;
  return mail_none;
}

// The identifier's run is over: it becomes the last of its history.
void finish(const job_record* owner, record_keeper* k) {
  k->done = 1;
  run_record& r = k->now;
  run_entry e = k->run;
  e.mail = mail_state(k);
  r.state = state_ended;
  r.last_start = e.start;
  r.last_end = e.end;
  r.last_result = e.result;
  r.last_code = e.code;
  r.last_output_bytes = e.output_bytes;
  r.last_mail = e.mail;
  r.last_line = e.line;
  snprintf(r.last_reason, sizeof r.last_reason, "%s", e.result == result_skipped ? k->reason : "");
  if (e.result == result_ok) r.last_success = e.end;
  if (r.nhistory == history_size) r.nhistory--;
  memmove(&r.history[1], &r.history[0], sizeof(run_entry) * static_cast<size_t>(r.nhistory));
  r.history[0] = e;
  r.nhistory++;
  if (owner->stamp_last != stamp_not_read) r.stamp = owner->stamp_last;
  save(owner, k);
}

// Nothing of this identifier started: the record says again what it said
// before the run, and that the run stopped before the job's start.
void restore(const job_record* owner, record_keeper* k) {
  k->done = 1;
  int64_t first_seen = k->now.first_seen;
  k->now = k->before;
  k->now.first_seen = first_seen;
  k->now.state = state_stopped;
  k->now.scheduler_pid = primary_pid;
  k->now.pid = 0;
  k->now.start = 0;
  if (owner->stamp_last != stamp_not_read) k->now.stamp = owner->stamp_last;
  save(owner, k);
}

}  // namespace

void open_record_dir(int start_dir_fd) {
  record_dir_fd = openat(start_dir_fd, recorddir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (record_dir_fd == -1) {
    record_failure();
    return;
  }
  struct stat st;
  const char* refused = nullptr;
  if (fstat(record_dir_fd, &st) == -1) {
    record_failure();
    refused = "";
  } else if (st.st_uid != geteuid() && st.st_uid != 0) {
    refused = "owned by another user";
  } else if (st.st_mode & S_IWOTH) {
    refused = "others may write to it";
  }
  if (refused == nullptr) {
    scheduler_uid = geteuid();
    // Every job of the run holds its stamp and its output file, and a
    // few more are the program's own: what is left may hold records.
    int jobs = 0;
    for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) jobs += j->arg_index != -1;
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      long spare = static_cast<long>(files.rlim_cur) - 64 - 2L * jobs;
      hold_limit = spare > 0 ? static_cast<int>(spare < jobs ? spare : jobs) : 0;
    } else {
      hold_limit = jobs;
    }
    return;
  }
  if (*refused != '\0') refuse_dir(refused);
  close_or_report(record_dir_fd);
  record_dir_fd = -1;
}

void record_selected(job_record* job, int64_t planned_start) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  k->lines++;
  run_record& r = k->now;
  if (r.first_seen == 0) r.first_seen = started_at;
  if (k->lines > 1 && r.state == state_selected && r.planned_start <= planned_start) return;
  r.state = state_selected;
  r.scheduler_pid = primary_pid;
  r.planned_start =
      k->lines > 1 && r.planned_start < planned_start ? r.planned_start : planned_start;
  r.pid = 0;
  r.start = 0;
  if (job->stamp_owner->stamp_last != stamp_not_read) r.stamp = job->stamp_owner->stamp_last;
  save(job->stamp_owner, k);
}

void record_started(job_record* job, int64_t start) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  run_record& r = k->now;
  if (!k->started) r.start = start;
  k->started = 1;
  r.state = state_started;
  r.pid = job->run_pid;
  save(job->stamp_owner, k);
}

void record_ended(job_record* job, int status, int64_t output_bytes, int mail) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  run_entry e{k->now.start, now_s(), result_ok, 0, output_bytes, mail, job->line_no};
  if (job->kill_at != 0) {
    // Ended at its time limit, however it went: by the SIGTERM, the
    // SIGKILL, or an end of its own in the grace.
    e.result = result_time_limit;
    e.code = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  } else if (WIFEXITED(status)) {
    e.code = WEXITSTATUS(status);
    e.result = e.code == 0 ? result_ok : result_exit;
  } else {
    e.code = WTERMSIG(status);
    e.result = result_signal;
  }
  if (mail == mail_pending) k->mails_pending++;
  merge(k, e, "");
  if (--k->lines == 0) finish(job->stamp_owner, k);
}

void record_skipped(job_record* job, const char* reason, int selected) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  if (k->now.first_seen == 0) k->now.first_seen = started_at;
  merge(k, {0, now_s(), result_skipped, 0, -1, mail_none, job->line_no}, reason);
  if (selected) k->lines--;
  if (k->lines == 0 && selection_done) finish(job->stamp_owner, k);
}

void record_selection_done() {
  selection_done = 1;
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    record_keeper* k = j->stamp_owner == j ? j->record : nullptr;
    if (k != nullptr && !k->broken && k->lines == 0 && k->has_result && !k->done) finish(j, k);
  }
}

void record_not_started(job_record* job) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  if (--k->lines > 0) return;
  if (k->has_result)
    finish(job->stamp_owner, k);
  else
    restore(job->stamp_owner, k);
}

void record_locked(job_record* job) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  run_record& r = k->now;
  if (r.state == state_selected || r.state == state_started) return;
  int64_t t = now_s();
  if (r.state != state_locked || r.locked_since == 0) r.locked_since = t;
  r.locked_at = t;
  r.state = state_locked;
  r.scheduler_pid = primary_pid;
  r.pid = 0;
  r.start = 0;
  if (job->stamp_owner->stamp_last != stamp_not_read) r.stamp = job->stamp_owner->stamp_last;
  save(job->stamp_owner, k);
}

void record_mail_end(job_record* job, int mail) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  if (k->mails_pending > 0) k->mails_pending--;
  if (mail == mail_failed) k->mails_failed++;
  if (mail == mail_sent) k->mails_sent++;
  if (!k->done) return;
  k->now.last_mail = mail_state(k);
  if (k->now.nhistory > 0) k->now.history[0].mail = k->now.last_mail;
  save(job->stamp_owner, k);
}

void record_stamp_written(job_record* job) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  // A record of a job that has not run yet under this scheduler.
  if (k->now.state == state_none) k->now.state = state_ended;
  k->now.stamp = job->stamp_owner->stamp_last;
  save(job->stamp_owner, k);
}
