// The events of a job's life as one table: each row lists, in order, the
// steps that an event takes on the job's timestamp, its run record, its
// processes and the log.  A step that fails ends its row.
#include <sys/wait.h>

#include <ctime>

#include "exec/exec.h"
#include "fd/fd.h"
#include "life/life.h"
#include "life/life_inner.h"
#include "log/log.h"
#include "record/record.h"
#include "record/record_writer.h"
#include "settings/settings.h"
#include "stamp/stamp.h"
#include "table/table.h"

int job_failures = 0;
int started_jobs = 0;
int jobs_ended_badly = 0;

namespace {

// A step: 0 to go on with the row, -1 to end it there.
using life_step = int (*)(job_record* job, life_facts* f);

// ---- the timestamp ----

// A line that will not run in this run: every line of its identifier
// keeps the old date, so that all of them run again.
int stamp_not_run(job_record* job, life_facts*) {
  stamp_line_done(job, 0);
  return 0;
}

// A line has ended: once every line of its identifier has, and each of
// them ran, the file is written and synced.  One that a stop ended did
// not finish, and runs again.
int stamp_ran(job_record* job, life_facts* f) {
  if (stamp_line_done(job, f->how != ended_by_stop) && write_stamp(job) == -1) {
    report_error("Job `%s' ran, but its timestamp could not be written", job->name);
    job_failures++;
  }
  return 0;
}

int stamp_let_go(job_record* job, life_facts*) {
  release_lock(job);
  return 0;
}

int stamp_updated(job_record* job, life_facts*) { return stamp_without_running(job); }

// ---- the run record ----

int record_found_due(job_record* job, life_facts* f) {
  record_selected(job, f->planned_start);
  return 0;
}

int record_lock_seen(job_record* job, life_facts*) {
  record_locked(job);
  return 0;
}

int record_given_up_at_due_test(job_record* job, life_facts* f) {
  record_skipped(job, f->reason, 0);
  return 0;
}

int record_given_up_at_launch(job_record* job, life_facts* f) {
  record_skipped(job, f->reason, 1);
  return 0;
}

int record_start(job_record* job, life_facts* f) {
  record_started(job, f->start, f->pid);
  return 0;
}

int record_not_run(job_record* job, life_facts*) {
  record_not_started(job);
  return 0;
}

int record_kept_output(job_record* job, life_facts* f) {
  f->kept = record_output(job, job_output_fd(job), job_header_len(job), f->size);
  return 0;
}

// Recorded while the lock is still held: a reader that finds the lock
// gone finds the end recorded, and never takes the job for interrupted.
int record_end(job_record* job, life_facts* f) {
  int how = f->how == ended_by_stop    ? end_by_stop
            : f->how == ended_at_limit ? end_at_limit
                                       : end_own;
  int64_t size = f->size == -1 ? -1 : f->size - job_header_len(job);
  record_ended(job, f->status, how, size, f->mailed ? mail_pending : mail_none);
  return 0;
}

// Output to mail whose mailer did not start: its mail is told at once.
int record_mail_not_started(job_record* job, life_facts* f) {
  if (f->mailed && f->mail != mail_pending) record_mail_end(job, f->mail);
  return 0;
}

int record_mail(job_record* job, life_facts* f) {
  record_mail_end(job, f->mail);
  return 0;
}

int record_stamp(job_record* job, life_facts*) {
  record_stamp_written(job);
  return 0;
}

// ---- the processes and the output ----

int output_dropped(job_record* job, life_facts*) {
  drop_output(job);
  // What the end's writes took of the descriptors' reserve, before
  // another launch.
  keep_reserve();
  return 0;
}

int processes_ended(job_record* job, life_facts* f) {
  job_ended(job, f->mailed);
  return 0;
}

int mailer_started(job_record* job, life_facts* f) {
  if (!f->mailed) {
    f->mail = mail_none;
    return 0;
  }
  int got = start_mailer(job, f->kept);
  if (got == mailing_failed) job_failures++;
  f->mail = got == mailing_started ? mail_pending : got == mailing_none ? mail_none : mail_failed;
  return 0;
}

int mailer_finished(job_record* job, life_facts* f) {
  int got = mailer_ended(job, f->status);
  if (got == mailing_failed) job_failures++;
  f->mail = got == mailing_sent ? mail_sent : mail_failed;
  return 0;
}

// ---- the log, and the run's counts ----

int log_given_up(job_record* job, life_facts*) {
  report_error("Job `%s' skipped after an error", job->name);
  job_failures++;
  return 0;
}

// Whoever reads the notice finds the record already saying so.
int log_start(job_record* job, life_facts*) {
  notice("Job `%s' started", job->name);
  started_jobs++;
  return 0;
}

int log_end(job_record* job, life_facts* f) {
  const char* suffix = f->mailed ? " (mailing output)" : "";
  int status = f->status;
  if (f->how != ended_by_itself || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    jobs_ended_badly++;
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0)
      notice("Job `%s' terminated%s", job->name, suffix);
    else
      notice("Job `%s' terminated (exit status: %d)%s", job->name, WEXITSTATUS(status), suffix);
  } else {
    report_error("Job `%s' terminated due to signal %d%s", job->name, WTERMSIG(status), suffix);
  }
  return 0;
}

int log_updated(job_record* job, life_facts*) {
  notice("Updated timestamp for job `%s' to %04d-%02d-%02d", job->name, year, month, day_of_month);
  return 0;
}

// ---- the table ----

constexpr int most_steps = 10;

struct life_row {
  life_event event;
  life_step steps[most_steps];  // in order, up to the first null
};

// A due test's lock and the lock notice are the stamp's own (job_is_due),
// as is the relock that tells whether another instance took the job.
constexpr life_row life_table[] = {
    {ev_selected, {record_found_due}},
    {ev_locked_elsewhere, {record_lock_seen}},
    {ev_given_up_at_selection, {log_given_up, record_given_up_at_due_test}},
    {ev_launched, {record_start, log_start}},
    {ev_given_up_at_launch,
     {output_dropped, stamp_not_run, record_given_up_at_launch, stamp_let_go, log_given_up}},
    {ev_taken_meanwhile, {stamp_not_run, record_not_run, stamp_let_go}},
    {ev_ended,
     {stamp_ran, record_kept_output, record_end, stamp_let_go, log_end, processes_ended,
      mailer_started, record_mail_not_started, output_dropped}},
    {ev_mail_ended, {mailer_finished, record_mail}},
    {ev_stopped_before_start, {stamp_not_run, record_not_run}},
    {ev_updated, {stamp_updated, record_stamp, log_updated}},
};
static_assert(sizeof life_table / sizeof life_table[0] == nlife_events);

}  // namespace

int live(life_event event, job_record* job, life_facts* facts) {
  const life_row& row = life_table[event];
  for (life_step step : row.steps) {
    if (step == nullptr) return 0;
    if (step(job, facts) == -1) return -1;
  }
  return 0;
}
