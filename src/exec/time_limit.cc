// Time limits and a stop's grace: the running jobs that have a limit,
// the next deadline, and the SIGTERM and SIGKILL to a job's group when it
// comes.
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "arena/arena.h"
#include "calendar/calendar.h"
#include "exec/exec.h"
#include "exec/exec_inner.h"
#include "exec/exec_state.h"
#include "log/log.h"
#include "settings/settings.h"
#include "table/table.h"

int jobs_ended_by_stop = 0;

namespace {

// The running jobs that have a time limit, in no order: the loop's wake-ups
// cost what runs under a limit, not the length of the table.
job_record** limited = nullptr;
int nlimited = 0;

// The signal to the job's process group, which the job made for itself
// before its exec; a child that has not got there yet is signalled alone.
void signal_job(job_record* job, int sig) {
  exec_state* run = exec_of(job);
  if (kill(-run->run_pid, sig) == 0) return;
  if (errno == ESRCH && kill(run->run_pid, sig) == 0) return;
  if (errno != ESRCH) report_error_errno("Can't signal job `%s'", job->name);
}

// A stop's grace: when the running jobs get SIGTERM, and when SIGKILL;
// 0 for neither (no stop yet, no grace, or done).
int stop_begun = 0;
int64_t stop_term_at = 0;
int64_t stop_kill_at = 0;

// At the end of the grace: every job still running is ended, each named.
void end_running_jobs(int64_t now) {
  char grace[24];
  format_duration_unit(settings.stop_grace, grace, sizeof grace);
  job_record** jobs = running_job_list();
  for (int i = 0; i < running_jobs; i++) {
    job_record* job = jobs[i];
    exec_state* run = exec_of(job);
    // One that its time limit is ending already goes as the limit says.
    if (run->run_pid == 0 || run->ended_by_stop || run->kill_at != 0) continue;
    report_error("Job `%s' still running at the end of the stop's grace of %s - terminating",
                 job->name, grace);
    run->ended_by_stop = 1;
    jobs_ended_by_stop++;
    signal_job(job, SIGTERM);
  }
  stop_kill_at = now + stop_kill_after;
}

void kill_ended_jobs() {
  job_record** jobs = running_job_list();
  for (int i = 0; i < running_jobs; i++)
    if (exec_of(jobs[i])->ended_by_stop) signal_job(jobs[i], SIGKILL);
}

}  // namespace

int has_own_group(const job_record* job) { return job->time_limit > 0 || settings.stop_grace >= 0; }

void group_started(const job_record* job) {
  exec_state* run = exec_of(job);
  // Also the parent makes the group, so that it exists whichever of the
  // two runs first; once the child has executed its shell it is the
  // shell's, and the child's own call has made it.
  if (setpgid(run->run_pid, run->run_pid) == -1 && errno != EACCES && errno != ESRCH) {
    // The child's own setpgid says what is wrong, in the job's output.
  }
}

void limit_started(job_record* job) {
  exec_state* run = exec_of(job);
  if (limited == nullptr)
    limited = static_cast<job_record**>(
        // NOLINTNEXTLINE(bugprone-sizeof-expression): an array of pointers
        arena_alloc(&table_arena, sizeof(job_record*) * static_cast<size_t>(job_count + 1)));
  run->limit_at = now_seconds() + job->time_limit;
  run->kill_at = 0;
  limited[nlimited++] = job;
}

void limit_ended(job_record* job) {
  for (int i = 0; i < nlimited; i++)
    if (limited[i] == job) {
      limited[i] = limited[--nlimited];
      return;
    }
}

void group_ended(const job_record* job) {
  const exec_state* run = exec_of(job);
  // A job that its limit or a stop ended leaves nothing of its group
  // behind: what it started and what ignored the SIGTERM ends with it.
  if (run->kill_at == 0 && !run->ended_by_stop) return;
  if (kill(-run->run_pid, SIGKILL) == -1 && errno != ESRCH)
    report_error_errno("Can't signal job `%s'", job->name);
}

void begin_stop_grace(int64_t now) {
  if (stop_begun || settings.stop_grace < 0) return;
  stop_begun = 1;
  stop_term_at = now + settings.stop_grace;
}

int64_t next_limit_event() {
  int64_t next = stop_term_at != 0 ? stop_term_at : stop_kill_at;
  for (int i = 0; i < nlimited; i++) {
    const exec_state* run = exec_of(limited[i]);
    int64_t at = run->kill_at != 0 ? run->kill_at : run->limit_at;
    if (next == 0 || at < next) next = at;
  }
  return next;
}

void enforce_time_limits(int64_t now) {
  if (stop_term_at != 0 && now >= stop_term_at) {
    stop_term_at = 0;
    end_running_jobs(now);
  } else if (stop_kill_at != 0 && now >= stop_kill_at) {
    stop_kill_at = 0;
    kill_ended_jobs();
  }
  for (int i = 0; i < nlimited; i++) {
    job_record* job = limited[i];
    exec_state* run = exec_of(job);
    if (run->kill_at == 0 && now >= run->limit_at) {
      char limit[24];
      format_duration_unit(job->time_limit, limit, sizeof limit);
      report_error("Job `%s' exceeded its time limit of %s - terminating", job->name, limit);
      run->kill_at = now + time_limit_grace;
      signal_job(job, SIGTERM);
    } else if (run->kill_at != 0 && now >= run->kill_at) {
      // Once: the reaper takes the job out of the list when it has ended.
      run->kill_at = now + time_limit_grace;
      signal_job(job, SIGKILL);
    }
  }
}

void note_limit_in_output(const job_record* job) {
  exec_state* run = exec_of(job);
  if (run->kill_at == 0 && !run->ended_by_stop) return;
  int64_t size = output_size(run->out_fd);
  if (size == -1) return;
  char limit[24];
  format_duration_unit(run->ended_by_stop ? settings.stop_grace : job->time_limit, limit,
                       sizeof limit);
  // A line of its own, also after output without a last line feed.
  char last = '\n';
  if (size > run->header_len && pread(run->out_fd, &last, 1, size - 1) != 1) last = '\n';
  const char* pieces[] = {last == '\n' ? "" : "\n",
                          "oberlag: Job `",
                          job->name,
                          run->ended_by_stop ? "' was ended by a stop after a grace of "
                                             : "' exceeded its time limit of ",
                          limit,
                          "\n"};
  constexpr int npieces = sizeof pieces / sizeof pieces[0];
  iovec iov[npieces];
  for (int i = 0; i < npieces; i++) iov[i] = {const_cast<char*>(pieces[i]), strlen(pieces[i])};
  if (pwritev(run->out_fd, iov, npieces, static_cast<off_t>(size)) == -1)
    report_error_errno("Can't write to temporary file");
}
