// Job execution, the mechanics alone: a job's shell started on its output
// file (which begins with a mail header) and on the descriptor of its
// lock, the children collected as they end, with how they ended, time
// limits and a stop's grace as signals to a job's process group, and the
// mailer started on a job's output.  What each of these means for the
// job's timestamp, its run record and the run is the life module's
// (life/life.h); nothing here touches a stamp or a record.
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
// the first launch and waits until both are 0 again; spawn_job,
// start_mailer and the ends below raise and lower them.
extern int running_jobs;
extern int running_mailers;

// Once per normal run, before the first launch: room for the n jobs of
// the run (their children and their ends).
void exec_setup(int n);

// A launch, in this order.  Each step that can fail for want of a
// descriptor says so, with may_wait, as exec_short unreported: the launch
// is to be made again once a running job has ended; any other failure is
// reported.
constexpr int exec_short = -2;
// The environment brought to the job's place in the table, its mail
// recipient, and its output file with the mail header: 0, -1 after a
// reported failure, or exec_short (the output file closed again).
int prepare_launch(job_record* job, int may_wait);
// The job's shell, started on its output file and on lock_fd, the read
// lock that its processes hold (the timestamp's, from stamp.h), in a
// process group of its own when it has a time limit or the run a stop
// grace: its pid, counted in running_jobs, or -1 after "Can't fork".
pid_t spawn_job(job_record* job, int lock_fd);
// Closes the job's output file, when it has one: a launch given up or
// put off, or an ended job's once its mail has it.
void drop_output(job_record* job);

// The children that have ended, collected without blocking in one pass:
// collect_ended fills *ended with them, in no order, and returns how
// many; the list is valid until forget_ended.  A mailer that waits for a
// free process meanwhile (start_mailer) may collect more, which the next
// call of collect_ended gives.
struct ended_child {
  job_record* job;
  pid_t pid;
  int status;
  int mailer;  // 1: the job's mailer, else its shell
};
int collect_ended(ended_child** ended);
// How many the list holds now, the later ones too.
int ended_count();
void forget_ended();

// An ended job's shell, as the reaper finds it: how it ended (by itself,
// at its time limit, or by a stop at the end of its grace)
constexpr int ended_by_itself = 0;
constexpr int ended_at_limit = 1;
constexpr int ended_by_stop = 2;
int how_job_ended(const job_record* job);
// its output (header included; -1 after a reported failure), the
// output file and the header's length,
int64_t job_output_size(const job_record* job);
int job_output_fd(const job_record* job);
int64_t job_header_len(const job_record* job);
// whether that output is to be mailed: something after the header, and a
// recipient (an empty MAILTO mails nothing); output whose size cannot be
// told is mailed,
int output_wanted(const job_record* job, int64_t size);
// and the end of its processes: what its group left is killed when its
// limit or a stop ended it, its mail (when mailed) says that, and it is
// no longer counted as running.
void job_ended(job_record* job, int mailed);

// What became of a job's mail.
constexpr int mailing_none = 0;  // nothing mailed: no mail system, the output kept
constexpr int mailing_started = 1;
constexpr int mailing_sent = 2;
constexpr int mailing_failed = 3;  // reported
// Starts the mailer on the ended job's output file, if the mail system is
// there and the recipient can be named in a header (kept: the output is
// kept in the job's record, which makes a missing mail system no failure,
// a notice).  A limit of processes met for a moment is waited out.
int start_mailer(job_record* job, int kept);
// The job's mailer has ended with status: a failure is reported;
// mailing_sent or mailing_failed.
int mailer_ended(job_record* job, int status);

// Time limits (time_limit.cc): a job with a time limit runs in a process
// group of its own, which gets SIGTERM at the limit and SIGKILL after a
// grace.  The earliest moment, in seconds since the epoch, at which a
// running job's limit or a stop's grace asks for something; 0 when none.
int64_t next_limit_event();
// Does what the limits and the grace ask for at `now`.
void enforce_time_limits(int64_t now);

// A stop was asked for at `now`: with a stop grace (settings.stop_grace),
// when it is over every job still running gets SIGTERM to its process
// group, with an error that names it, and SIGKILL stop_kill_after seconds
// later; how_job_ended then says ended_by_stop.  The first call counts;
// next_limit_event and enforce_time_limits see to the moments.  Nothing
// without a grace.
void begin_stop_grace(int64_t now);
// How many jobs the stop's grace has ended so far.
extern int jobs_ended_by_stop;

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
