// The story of an identifier's run in its record: its keeper, the
// moments of the run as the scheduler tells them, the merge of its
// lines' ends and of another writer's newer record.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "arena/arena.h"
#include "calendar/calendar.h"
#include "record/record.h"
#include "record/record_keeper.h"
#include "record/record_writer.h"
#include "settings/settings.h"
#include "stamp/stamp.h"
#include "table/table.h"

namespace {

int selection_done = 0;
record_keeper* keepers = nullptr;
// Each job's keeper, the record, kept for its identifier's owner: with
// -r, once the job took part; else null.
job_slots<record_keeper*> job_keepers;

record_keeper** record_of(const job_record* owner) {
  return job_slot<record_keeper*>(&job_keepers, owner, nullptr);
}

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

}  // namespace

// What this run has to say, over the newer record d of another writer:
// the state and the times of the current run while they are this run's,
// the stamp when this run has read it since its last write, and the
// identifier's run once it has ended.
void merge_newer(record_keeper* k, const run_record& d) {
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

namespace {

void note_stamp(const job_record* owner, record_keeper* k);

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
  note_stamp(owner, k);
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
  k->held_fd = read_first(owner->name, k, for_write);
  if (k->held_fd == -1) {
    if (k->read_locked) unlock_writers(owner->name);
    record_failure();
    k->broken = 1;
    return -1;
  }
  if (hold_open(owner, k) == -1) {
    k->broken = 1;
    return -1;
  }
  k->now = k->before;
  if (k->lines > 0) apply_selection(owner, k);
  return 0;
}

// Keepers selected and not yet written, in the order of their selection.
record_keeper** unsaved = nullptr;
int nunsaved = 0;

// The keeper of the job's identifier, made when missing, its file not
// looked at; null while recording is off or after the file could not be
// had.
record_keeper* known_keeper(const job_record* job) {
  if (record_dir_fd == -1) return nullptr;
  const job_record* owner = job->stamp_owner;
  record_keeper* k = *record_of(owner);
  if (k == nullptr) k = new_keeper(owner);
  return k->broken ? nullptr : k;
}

}  // namespace

record_keeper* keeper_of(job_record* job, int for_write) {
  record_keeper* k = known_keeper(job);
  if (k != nullptr && !k->contacted && contact(k->owner, k, for_write) == -1) return nullptr;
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
void note_stamp(const job_record* owner, record_keeper* k) {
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
void end_run(const job_record* owner, record_keeper* k) {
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
  note_stamp(owner, k);
  write_record(owner, k);
}

// Nothing of this identifier started: the record says again what it said
// before the run, and that the run stopped before the job's start.
void stop_before_start(const job_record* owner, record_keeper* k) {
  k->done = 1;
  k->owns_run = 1;
  // Only the run's own values go back: what another writer put in the
  // record meanwhile stays.
  k->now.planned_start = k->before.planned_start;
  k->now.state = state_stopped;
  k->now.scheduler_pid = primary_pid;
  k->now.pid = 0;
  k->now.start = 0;
  note_stamp(owner, k);
  write_record(owner, k);
}

}  // namespace

void record_selected(job_record* job, int64_t planned_start) {
  record_keeper* k = known_keeper(job);
  if (k == nullptr) return;
  if (k->lines == 0 || planned_start < k->planned) k->planned = planned_start;
  k->lines++;
  // Contacted already (a line given up or locked before): the selection
  // goes over what the file said, as at a first contact.
  if (k->contacted) apply_selection(k->owner, k);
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
    write_record(k->owner, k);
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
  write_record(job->stamp_owner, k);
}

void record_ended(job_record* job, int status, int how, int64_t output_bytes, int mail) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  run_entry e{k->now.start, now_seconds(), result_ok, 0, output_bytes, mail, job->line_no, 0};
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
  if (--k->lines == 0) end_run(job->stamp_owner, k);
}

void record_skipped(job_record* job, const char* reason, int selected) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  if (k->now.first_seen == 0) k->now.first_seen = started_at;
  merge(k, {0, now_seconds(), result_skipped, 0, -1, mail_none, job->line_no, 0}, reason);
  if (selected) k->lines--;
  if (k->lines == 0 && selection_done) end_run(job->stamp_owner, k);
}

void record_selection_done() {
  selection_done = 1;
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    record_keeper* k = j->stamp_owner == j ? *record_of(j) : nullptr;
    if (k != nullptr && !k->broken && k->lines == 0 && k->has_result && !k->done) end_run(j, k);
  }
}

void record_not_started(job_record* job) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  if (--k->lines > 0) return;
  if (k->has_result)
    end_run(job->stamp_owner, k);
  else
    stop_before_start(job->stamp_owner, k);
}

void record_locked(job_record* job) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  run_record& r = k->now;
  if (r.state == state_selected || r.state == state_started) return;
  int64_t t = now_seconds();
  if (r.state != state_locked || r.locked_since == 0) r.locked_since = t;
  r.locked_at = t;
  r.state = state_locked;
  r.scheduler_pid = primary_pid;
  r.pid = 0;
  r.start = 0;
  if (stamp_date_read(job) != stamp_not_read) r.stamp = stamp_date_read(job);
  write_record(job->stamp_owner, k);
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
  write_record(job->stamp_owner, k);
}

void record_stamp_written(job_record* job) {
  record_keeper* k = keeper_of(job);
  if (k == nullptr) return;
  // A record of a job that has not run yet under this scheduler.
  if (k->now.state == state_none) k->now.state = state_ended;
  k->now.stamp = stamp_date_read(job);
  k->stamp_news = 1;
  write_record(job->stamp_owner, k);
}
