// How far a job's current run has come, from its record, its lock and
// whether its processes are alive, and the words the report gives it.

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>

#include "status/status.h"

int process_alive(pid_t pid) {
  if (pid <= 0) return 0;
  return kill(pid, 0) == 0 || errno == EPERM;
}

namespace {

int active_state(const run_record* r) {
  return r->state == state_selected ? run_waiting : run_running;
}

struct tm local_tm(int64_t t) {
  time_t tt = static_cast<time_t>(t);
  struct tm out {};
  if (localtime_r(&tt, &out) == nullptr) {
    // A time beyond the years that struct tm holds (a record gone bad)
    // shows as zeroes.
  }
  return out;
}

// "HH:MM", with the date in front when t is not of the report's day.
void format_clock(int64_t t, char* buf, int size) {
  struct tm at = local_tm(t);
  struct tm now = local_tm(report_time);
  if (at.tm_year == now.tm_year && at.tm_yday == now.tm_yday)
    snprintf(buf, size, "%02d:%02d", at.tm_hour, at.tm_min);
  else
    format_time(t, buf, size);
}

}  // namespace

int holds_the_lock(const stamp_probe* stamp, pid_t pid) {
  if (stamp->lock_pid != 0) return stamp->lock_pid == pid;
  for (int i = 0; i < stamp->nholders; i++)
    if (stamp->holders[i] == pid) return 1;
  return 0;
}

void format_holder(const stamp_probe* stamp, char* buf, int size) {
  if (stamp->lock_pid != 0) {
    snprintf(buf, size, "pid %d", stamp->lock_pid);
  } else if (stamp->nholders > 0) {
    int n = snprintf(buf, size, "pid %d", stamp->holders[0]);
    if (n > 0 && n < size && stamp->holder_command[0] != '\0')
      n += snprintf(buf + n, size - n, " (%s)", stamp->holder_command);
    if (n > 0 && n < size && stamp->more_holders > 0)
      snprintf(buf + n, size - n, " and %d more", stamp->more_holders);
  } else {
    buf[0] = '\0';
  }
}

int run_state_of(const stamp_probe* stamp, const run_record* r) {
  int active = r->state == state_selected || r->state == state_started;
  if (stamp->lock_known) {
    if (!stamp->locked) return active ? run_interrupted : run_idle;
    // A holder we cannot name (another PID namespace, another host, a
    // process we may not look at): the record's word is taken for it.
    // Holders found under /proc without the record's scheduler among
    // them are a job that outlived its killed scheduler, or what it left.
    if (active &&
        ((stamp->lock_pid == 0 && stamp->nholders == 0) || holds_the_lock(stamp, r->scheduler_pid)))
      return active_state(r);
    return run_locked;
  }
  if (r->state == state_none) return stamp->state == stamp_blocked ? run_idle : run_unknown;
  if (!active) return run_idle;
  return process_alive(r->scheduler_pid) ? active_state(r) : run_interrupted;
}

void format_state(const status_row* row, char* buf, int size) {
  const run_record* r = &row->record;
  char at[32];
  switch (row->state) {
    case run_waiting:
      if (r->planned_start == 0) {
        snprintf(buf, size, "waiting");
        return;
      }
      format_clock(r->planned_start, at, sizeof at);
      snprintf(buf, size, "waiting (starts %s)", at);
      return;
    case run_running: {
      if (r->start == 0) {
        snprintf(buf, size, "running");
        return;
      }
      format_clock(r->start, at, sizeof at);
      int64_t minutes = report_time > r->start ? (report_time - r->start) / 60 : 0;
      snprintf(buf, size, "running since %s (%lld min)", at, static_cast<long long>(minutes));
      return;
    }
    case run_interrupted:
      snprintf(buf, size, "interrupted");
      return;
    case run_locked: {
      char holder[96];
      format_holder(&row->stamp, holder, sizeof holder);
      if (holder[0] != '\0')
        snprintf(buf, size, "locked by %s", holder);
      else if (row->stamp.holders_looked && row->stamp.holders_hidden)
        snprintf(buf, size, "locked (holder not visible)");
      else
        snprintf(buf, size, "locked");
      return;
    }
    case run_unknown:
      snprintf(buf, size, "?");
      return;
    default:
      snprintf(buf, size, "idle");
      return;
  }
}

void format_result(const run_record* r, char* buf, int size) {
  format_outcome(r->last_result, r->last_code, buf, size);
}

void format_outcome(int result, int code, char* buf, int size) {
  switch (result) {
    case result_ok:
      snprintf(buf, size, "ok");
      return;
    case result_exit:
      snprintf(buf, size, "exit %d", code);
      return;
    case result_signal:
      snprintf(buf, size, "signal %d", code);
      return;
    case result_skipped:
      snprintf(buf, size, "skipped");
      return;
    case result_time_limit:
      snprintf(buf, size, "time limit");
      return;
    case result_stopped:
      snprintf(buf, size, "stopped");
      return;
    default:
      snprintf(buf, size, "-");
      return;
  }
}

int64_t last_duration(const run_record* r) {
  if (r->last_result == result_none || r->last_result == result_skipped || r->last_start == 0)
    return -1;
  return seconds_between(r->last_start, r->last_end);
}

void format_time(int64_t t, char* buf, int size) {
  struct tm at = local_tm(t);
  snprintf(buf, size, "%04d-%02d-%02d %02d:%02d", at.tm_year + 1900, at.tm_mon + 1, at.tm_mday,
           at.tm_hour, at.tm_min);
}
