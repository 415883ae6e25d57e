// Job execution: launching a job with its environment and an output
// file that begins with a mail header, collecting ended jobs and
// mailers, and mailing non-empty output.  A failure that concerns one
// job is reported and counted, and costs that job alone its run or its
// mail; every job that was started is still reaped, stamped and mailed.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <csignal>
#include <cstdint>

struct job_record;

// What the program was started with and changes for itself, saved at
// start-up: every child sets it back before it executes a job or the
// mailer.  The soft limit of open files is raised to the hard one
// (nofile_raised then 1), and SIGPIPE is ignored, so that a reader of
// standard error going away cannot end the run.
extern mode_t old_umask;
extern sigset_t old_sigmask;
extern rlimit old_nofile_limit;
extern int nofile_raised;
extern int sigpipe_was_ignored;

// The children of the run.  The run loop sets both counts to 0 before
// the first launch and waits until both are 0 again; start_job and the
// reaper raise and lower them.
extern int running_jobs;
extern int running_mailers;
extern int started_jobs;  // launched in this run; a job given up is not
// Jobs of this run that ended with an exit status other than 0, by a
// signal, or at their time limit: what -e makes the run's exit status say.
extern int jobs_ended_badly;

// Installs the job's environment, creates its output file with the mail
// header and forks the job's shell, once every descriptor of the job's
// life is in hand.  launch_started: run_pid is set, running_jobs and
// started_jobs raised.  launch_not_started: a failure (reported) gave the
// job up, or another instance took it meanwhile, with run_pid 0, its lock
// released and its timestamp kept.  launch_later: while jobs run, the
// descriptors it needs are not free; nothing is changed, and the job is
// to be started again once a running job has ended.
constexpr int launch_started = 0;
constexpr int launch_not_started = 1;
constexpr int launch_later = 2;
int start_job(job_record* job);

// Time limits (time_limit.cc): a job with a time limit runs in a process
// group of its own, which gets SIGTERM at the limit and SIGKILL after a
// grace (exec_inner.h).  The earliest moment, in seconds since the epoch, at which a running
// job's time limit asks for something; 0 when no running job has one.
int64_t next_limit_event();
// Does what the limits ask for at `now`.
void enforce_time_limits(int64_t now);

// A stop was asked for at `now`: with a stop grace (settings.stop_grace),
// when it is over every job still running gets SIGTERM to its process
// group, with an error that names it, and SIGKILL stop_kill_after seconds
// later; such a job's end is recorded as the stop's, its output mailed
// and kept, and it keeps its old timestamp, so that it runs again.  The
// first call counts; next_limit_event and enforce_time_limits see to the
// moments.  Nothing without a grace.
void begin_stop_grace(int64_t now);
// How many jobs the stop's grace has ended so far.
extern int jobs_ended_by_stop;

// A selected job that the orderly stop keeps from starting: it keeps its
// old timestamp, as every line of its identifier does, and its lock until
// the scheduling process exits.
void leave_unstarted(job_record* job);

// Collects, without blocking, every ended job and mailer of job_array:
// stamps and unlocks ended jobs, reports them and mails their output.
void reap_children();

// Mail (mail.cc).  The codeset of the invoking locale, for the header:
// sets mail_charset, and leaves the character-type category "C".
void name_mail_charset();

// Once per normal run, before any timestamp file is opened: reserves the
// descriptor slot and the stack that let a child start without copying
// our descriptors.  Without them every child is forked.
void reserve_clone_slot();

// Before the run loop waits: a launch leaves its descriptors in the slot,
// where the next one puts its own, and they go here, once for all the
// launches since the last wait.
void clear_launch_slots();

// Set before start-up by a build that must test the fork path alone.
extern int fork_launch_only;
