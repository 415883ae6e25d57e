// The scheduler's writer of run records: the records directory, one
// keeper per identifier, the lock of each write and the kept output.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "arena/arena.h"
#include "fd/fd.h"
#include "log/log.h"
#include "record/record.h"
#include "record/record_keeper.h"
#include "record/record_text.h"
#include "settings/settings.h"
#include "stamp/stamp.h"
#include "table/table.h"

int record_dir_fd = -1;
uid_t scheduler_uid = 0;

namespace {

struct stat record_dir_st;
// How many record files may stay open at once, and how many do.
int hold_limit = 0;
int held = 0;
int failure_reported = 0;
int selection_done = 0;
record_keeper* keepers = nullptr;
// Each job's keeper, the record, kept for its identifier's owner: with
// -r, once the job took part; else null.
job_slots<record_keeper*> job_keepers;

record_keeper** record_of(const job_record* owner) {
  return job_slot<record_keeper*>(&job_keepers, owner, nullptr);
}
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

int64_t now_s() { return static_cast<int64_t>(time(nullptr)); }

// A file that the scheduler's user made and alone can change; anything
// else under a job's name was planted, and is never read nor written.
int ours(const struct stat& st) {
  return S_ISREG(st.st_mode) && st.st_uid == scheduler_uid && st.st_nlink == 1 &&
         (st.st_mode & 022) == 0 && record_distrust(record_dir_st, &st) == nullptr;
}

constexpr int open_flags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// A record is 0644 so that an unprivileged monitoring agent can read the
// results; what a job printed is kept apart (record_keeper.h).
int open_record(const char* name, int flags) {
  return open_for_record(record_dir_fd, name, flags, 0644);
}

}  // namespace

// Without the access time, since each write reads the record just after
// another write changed it; a file that refuses that is another user's,
// and is found not ours.  From the reserve of descriptors when no other
// is free (every running job holds its own), so that no record is lost
// to a run out of descriptors.
int open_for_record(int dir_fd, const char* name, int flags, mode_t mode) {
  return open_reserved(dir_fd, name, flags, mode);
}

namespace {

// The job's record file, made if missing, and what it says into k; its
// descriptor, or -1 after the failure was reported.  With lock, the file
// is read under its lock, which stays for the write that follows.
int first_open(const char* name, record_keeper* k, int lock) {
  int fd = open_record(name, O_RDWR | O_CREAT | open_flags);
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

// The file of the first contact again, for a later write (which reads it
// first); -1 when it is gone or another file stands in its place.
int open_again(const char* name, const record_keeper* k) {
  // Readable too: each write reads the newest slot first.
  int fd = open_record(name, O_RDWR | open_flags);
  if (fd == -1) return -1;
  struct stat st;
  if (fstat(fd, &st) == 0 && st.st_dev == k->dev && st.st_ino == k->ino && ours(st)) return fd;
  close_or_report(fd);
  errno = ESTALE;
  return -1;
}

// ---- one writer at a time ------------------------------------------------
// A write is a read-modify-write, and others may write the same record
// meanwhile: a -u, a scheduler of another spool on the same directory.
// Each write takes the writers' lock of the record (record_keeper.h),
// reads the newest slot again and, when another writer has written since,
// lays what this run has to say over what that writer said: no run is
// lost, and the sequence numbers go on from the newest.

// What the last run said: the last_ keys, from its history entry, and
// the output that k kept of it.
void put_last(run_record* r, const run_entry& e, const record_keeper* k) {
  r->last_start = e.start;
  r->last_end = e.end;
  r->last_result = e.result;
  r->last_code = e.code;
  r->last_output_bytes = e.output_bytes;
  r->last_mail = e.mail;
  r->last_line = e.line;
  r->output_kept = e.kept;
  r->output_sum = k->kept_sum;
  snprintf(r->last_reason, sizeof r->last_reason, "%s",
           e.result == result_skipped ? k->reason : "");
}

int mail_state(const record_keeper* k);

}  // namespace

int same_run(const run_entry& a, const run_entry& b) {
  return a.start == b.start && a.end == b.end && a.result == b.result && a.code == b.code &&
         a.line == b.line && a.output_bytes == b.output_bytes;
}

namespace {

// The identifier's run in m's history, at the place of its end among
// the others' runs, newest first; once written, only its mail changes.
void place_run(run_record* m, const record_keeper* k) {
  run_entry e = k->run;
  e.mail = mail_state(k);
  int at = 0;
  if (k->run_written) {
    while (at < m->nhistory && !same_run(m->history[at], e)) at++;
    if (at == m->nhistory) return;  // pushed out by newer runs
    m->history[at].mail = e.mail;
    if (at == 0) m->last_mail = e.mail;
    return;
  }
  while (at < m->nhistory && m->history[at].end > e.end) at++;
  if (at == history_size) return;
  int kept = m->nhistory == history_size ? history_size - 1 : m->nhistory;
  memmove(&m->history[at + 1], &m->history[at], sizeof(run_entry) * static_cast<size_t>(kept - at));
  m->history[at] = e;
  m->nhistory = kept + 1;
  if (e.result == result_ok && e.end > m->last_success) m->last_success = e.end;
  if (at == 0) put_last(m, e, k);
}

// What this run has to say, over the newer record d of another writer:
// the state and the times of the current run while they are this run's,
// the stamp when this run has read it since its last write, and the
// identifier's run once it has ended.
void lay_over(record_keeper* k, const run_record& d) {
  run_record& n = k->now;
  run_record m = d;
  if (k->owns_run) {
    m.state = n.state;
    m.scheduler_pid = n.scheduler_pid;
    m.planned_start = n.planned_start;
    m.pid = n.pid;
    m.start = n.start;
  } else if (m.state == state_none) {
    m.state = n.state;
  }
  if (k->stamp_news) m.stamp = n.stamp;
  if (n.first_seen != 0 && (m.first_seen == 0 || n.first_seen < m.first_seen))
    m.first_seen = n.first_seen;
  if (k->done && k->has_result) place_run(&m, k);
  n = m;
}

// Reads the file again, under its lock: when another writer has written
// since this run last did, its record is the ground of the next write.
void take_newer(int fd, record_keeper* k) {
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
  lay_over(k, disk);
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
  if (!k->read_locked) take_newer(fd, k);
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

void let_go(record_keeper* k) {
  // A copy that no write put in place is not wanted any more.
  k->kept_fd = close_keeping_errno(k->kept_fd);
  if (k->held_fd == -1) return;
  close_or_report(k->held_fd);
  k->held_fd = -1;
  held--;
}

void save(const job_record* owner, record_keeper* k) {
  if (k->broken) return;
  int fd = k->held_fd != -1 ? k->held_fd : open_again(owner->name, k);
  int failed = fd == -1 || write_in_turn(owner, fd, k) == -1;
  if (failed) record_failure();
  if (k->held_fd == -1 && fd != -1 && close_or_report(fd) == -1) failed = 1;
  keep_reserve();
  // Nothing more is written once the run is over and its mail told.
  if (failed || (k->done && k->mails_pending == 0)) let_go(k);
  if (failed) k->broken = 1;
}

}  // namespace

namespace {

void told_stamp(const job_record* owner, record_keeper* k);

// The selection that the file does not say yet: what the first contact
// puts over what the file said.
void apply_selection(const job_record* owner, record_keeper* k) {
  run_record& r = k->now;
  if (r.first_seen == 0) r.first_seen = started_at;
  r.state = state_selected;
  r.scheduler_pid = primary_pid;
  r.planned_start = k->planned;
  r.pid = 0;
  r.start = 0;
  k->owns_run = 1;
  told_stamp(owner, k);
}

// The keeper of an identifier, made without a look at its file.
record_keeper* new_keeper(const job_record* owner) {
  auto* k = static_cast<record_keeper*>(arena_alloc(&table_arena, sizeof(record_keeper)));
  memset(k, 0, sizeof *k);
  k->kept_fd = -1;
  k->owner = owner;
  k->next = keepers;
  keepers = k;
  *record_of(owner) = k;
  return k;
}

// The first contact of the run: the file made or opened and read into
// k, what this run knows already laid over it.  0, or -1 (reported).
int contact(const job_record* owner, record_keeper* k, int for_write) {
  k->contacted = 1;
  k->held_fd = first_open(owner->name, k, for_write);
  if (k->held_fd == -1) {
    if (k->read_locked) unlock_writers(owner->name);
    record_failure();
    k->broken = 1;
    return -1;
  }
  if (held < hold_limit) {
    held++;
  } else {
    // Reopened for each write; the first write finds it by name again,
    // and reads it again under its lock.
    if (k->read_locked) unlock_writers(owner->name);
    k->read_locked = 0;
    int closed = close_or_report(k->held_fd);
    k->held_fd = -1;
    if (closed == -1) {
      k->broken = 1;
      return -1;
    }
  }
  k->now = k->before;
  if (k->lines > 0) apply_selection(owner, k);
  return 0;
}

// Keepers selected and not yet written, in the order of their selection.
record_keeper** unsaved = nullptr;
int nunsaved = 0;

}  // namespace

record_keeper* keeper_of(job_record* job, int for_write) {
  if (record_dir_fd == -1) return nullptr;
  job_record* owner = job->stamp_owner;
  record_keeper* k = *record_of(owner);
  if (k == nullptr) k = new_keeper(owner);
  if (k->broken) return nullptr;
  if (!k->contacted && contact(owner, k, for_write) == -1) return nullptr;
  return k;
}

namespace {

// How bad a line's end is for its identifier: any failure is the job's
// failure, and a line that never ran is the worst.
int severity(int result) {
  switch (result) {
    case result_ok:
      return 1;
    case result_stopped:  // cut short, not failed: it runs again
      return 2;
    case result_exit:
      return 3;
    case result_signal:
      return 4;
    case result_time_limit:
      return 5;
    case result_skipped:
      return 6;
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

// The date the timestamp holds, when it was read.
void told_stamp(const job_record* owner, record_keeper* k) {
  if (stamp_date_read(owner) == stamp_not_read) return;
  k->now.stamp = stamp_date_read(owner);
  k->stamp_news = 1;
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
  k->owns_run = 1;
  k->run.kept = k->kept_lost ? 0 : k->kept;
  run_record& r = k->now;
  run_entry e = k->run;
  e.mail = mail_state(k);
  r.state = state_ended;
  put_last(&r, e, k);
  if (e.result == result_ok) r.last_success = e.end;
  if (r.nhistory == history_size) r.nhistory--;
  memmove(&r.history[1], &r.history[0], sizeof(run_entry) * static_cast<size_t>(r.nhistory));
  r.history[0] = e;
  r.nhistory++;
  told_stamp(owner, k);
  save(owner, k);
}

// Nothing of this identifier started: the record says again what it said
// before the run, and that the run stopped before the job's start.
void restore(const job_record* owner, record_keeper* k) {
  k->done = 1;
  k->owns_run = 1;
  // Only the run's own values go back: what another writer put in the
  // record meanwhile stays.
  k->now.planned_start = k->before.planned_start;
  k->now.state = state_stopped;
  k->now.scheduler_pid = primary_pid;
  k->now.pid = 0;
  k->now.start = 0;
  told_stamp(owner, k);
  save(owner, k);
}

}  // namespace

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
  close_or_report(record_dir_fd);
  record_dir_fd = -1;
}

void record_selected(job_record* job, int64_t planned_start) {
  if (record_dir_fd == -1) return;
  job_record* owner = job->stamp_owner;
  record_keeper* k = *record_of(owner);
  if (k == nullptr) k = new_keeper(owner);
  if (k->broken) return;
  if (k->lines == 0 || planned_start < k->planned) k->planned = planned_start;
  k->lines++;
  // Contacted already (a line given up or locked before): the selection
  // goes over what the file said, as at a first contact.
  if (k->contacted) apply_selection(owner, k);
  if (k->unsaved) return;
  k->unsaved = 1;
  if (unsaved == nullptr)
    unsaved = static_cast<record_keeper**>(
        // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
        arena_alloc(&table_arena, sizeof(record_keeper*) * static_cast<size_t>(job_count + 1)));
  unsaved[nunsaved++] = k;
}

void record_selections() {
  for (int i = 0; i < nunsaved; i++) {
    record_keeper* k = unsaved[i];
    if (!k->unsaved || k->broken) continue;
    k->unsaved = 0;
    if (!k->contacted && contact(k->owner, k, 1) == -1) continue;
    save(k->owner, k);
  }
  nunsaved = 0;
}

void record_started(job_record* job, int64_t start, pid_t pid) {
  // The first contact of a job started in the pass that selected it reads
  // under the lock of this write, which also says the selection.
  record_keeper* k = keeper_of(job, 1);
  if (k == nullptr) return;
  k->unsaved = 0;
  run_record& r = k->now;
  if (!k->started) r.start = start;
  k->started = 1;
  k->owns_run = 1;
  r.state = state_started;
  r.pid = pid;
  save(job->stamp_owner, k);
}

void record_ended(job_record* job, int status, int how, int64_t output_bytes, int mail) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  run_entry e{k->now.start, now_s(), result_ok, 0, output_bytes, mail, job->line_no, 0};
  if (how != end_own) {
    // Ended at its time limit, or by the stop, however it went: by the
    // SIGTERM, the SIGKILL, or an end of its own in the grace.
    e.result = how == end_by_stop ? result_stopped : result_time_limit;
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
  merge(k, {0, now_s(), result_skipped, 0, -1, mail_none, job->line_no, 0}, reason);
  if (selected) k->lines--;
  if (k->lines == 0 && selection_done) finish(job->stamp_owner, k);
}

void record_selection_done() {
  selection_done = 1;
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    record_keeper* k = j->stamp_owner == j ? *record_of(j) : nullptr;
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
  if (stamp_date_read(job) != stamp_not_read) r.stamp = stamp_date_read(job);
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
  k->now.stamp = stamp_date_read(job);
  k->stamp_news = 1;
  save(job->stamp_owner, k);
}
