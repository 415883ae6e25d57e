// What the files of exec use of each other, and no other module: the
// environment's moves, the time limits' steps, the mail of one job, the
// start of a child and the list of the children that ended.  exec.h is
// what the rest of the program may use.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "exec/exec.h"

struct job_record;

constexpr const char* mailer_path = "/usr/sbin/sendmail";

// The environment of the jobs and the mailers (job_env.cc): the one the
// program was started with, and the table's assignments, installed
// launch by launch and never undone.  From the first launch on it is the
// process's own environment, so getenv (MAILTO, TMPDIR), the jobs and the
// mailers all see it.
// Brings it to the job's place in the table: afterwards every variable
// assigned at or above the job's line has its last value there, and the
// others keep what earlier launches gave them.  The work is in proportion
// to the assignments between the previous launch's place and this one's.
void move_environment(const job_record* job);
// Takes the last move back, for a job that is not launched after all.
void undo_environment_move();
// Its strings with their NULs, and their number.
size_t environment_bytes();
size_t environment_count();

// Time limits (time_limit.cc).  A job with a time limit runs in a process
// group of its own, so that what it starts can be ended with it.  At its
// limit it and its group get SIGTERM, with an error, and SIGKILL when the
// grace has passed or the job's shell has ended, whichever comes first;
// its end is then recorded as its time limit's.
constexpr int time_limit_grace = 60;  // seconds
// Whether the job runs in a process group of its own: under a time limit,
// or in a run whose stop may end its jobs (a stop grace).
int has_own_group(const job_record* job);
// Such a job has started: its group is made from our side too.
void group_started(const job_record* job);
// A job's shell has ended: when its time limit or a stop ended it,
// nothing of its group is left.
void group_ended(const job_record* job);
// A job with a time limit has started (its limit_at is set).
void limit_started(job_record* job);
// It has ended: its limit is watched no more.
void limit_ended(job_record* job);
// A job that ended at its limit and whose output is mailed: its mail
// ends with the line
// "oberlag: Job `NAME' exceeded its time limit of D", since the mail is
// often all that its reader sees; one that a stop ended, with
// "oberlag: Job `NAME' was ended by a stop after a grace of D".  Nothing
// for any other job.
void note_limit_in_output(const job_record* job);
// The stop's grace (time_limit.cc): SIGTERM at its end, SIGKILL this
// many seconds later, to each running job's group.
constexpr int stop_kill_after = 10;

// Size of the open file, or -1 after reporting the failure.
int64_t output_size(int fd);

// Writes the mail header into the job's new output file, from the sender
// user and the host name: its length, or -1 after reporting the failure.
int64_t write_mail_header(job_record* job, const char* user, const char* host);

// A child to start: a job's shell or the mailer, with its output file
// (standard output and error of the one, standard input of the other).
// A job also gets lock_fd, its read-only and read-locked description of
// its timestamp file (lock_for_job), as job_lock_fd, not close-on-exec:
// the lock is an open file description's, so it lasts while any process
// of the job keeps that descriptor, also after the scheduling process has
// gone, until the reaper unlocks it at the end of the job's shell.  A
// running job costs two descriptors: that one and its output file.
constexpr int child_job = 0;
constexpr int child_mailer = 1;
constexpr int job_lock_fd = 3;
// A plan names its kind, out_fd and argv; what it leaves out is none.
struct child_plan {
  int kind;
  int out_fd;
  const char* argv[6];  // the program's path first, null-terminated
  int failed_step = 0;  // left by a child that shares our memory
  int failed_errno = 0;
  int lock_fd = -1;   // the job's stamp_job_fd; -1 for the mailer
  int own_group = 0;  // 1: the child leads a process group of its own
};

// Starts the child, which restores what the program was started with
// (umask, signal mask, SIGPIPE, open-file limit) and executes argv; its
// pid, or -1 with errno when no process could be made.  A failure of the
// child before its exec ends it with status 1 after it has logged it.
pid_t spawn_child(child_plan* p);

// The job whose job or mailer child pid is, or null; and remembering it.
job_record* child_owner(pid_t pid);
void remember_child(pid_t pid, job_record* job);

// The children (children.cc).  A job's shell has started, and is counted
// as running; it has ended.  The jobs running, running_jobs of them.
void job_running(job_record* job);
void job_not_running(const job_record* job);
job_record** running_job_list();
// Collects, without blocking, every child of ours that has ended, for
// collect_ended (exec.h) to give.
void collect_ended_children();

// Within a pass of the reaper, with SIGCHLD blocked: waits up to ms
// milliseconds for a child of ours to end, and collects every one that
// has, to be handled later in the same pass.  1 when any was collected.
int await_ended_child(int ms);
