// The process-wide settings fixed at start-up, and the run loop.
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/resource.h>
#include <sys/types.h>

// Settings from the command line; fixed before anything else runs.
extern const char* oberlagtab;
extern const char* spooldir;
extern int serialize;
extern int force;
extern int now;
extern int no_daemon;
extern int quiet;
extern int update_only;
extern int testing_only;
extern char** args;  // job-name patterns, or the one pattern "*"
extern int nargs;

// Fixed during start-up.
extern const char* mail_charset;
extern const char* program_name;
extern mode_t old_umask;
extern sigset_t old_sigmask;
extern pid_t primary_pid;  // the scheduling process; 0 until known
// What the program was started with and changes for itself: every child
// sets both back before it executes a job or the mailer.  The soft limit
// of open files is raised to the hard one (nofile_raised then 1), and
// SIGPIPE is ignored, so that a reader of standard error going away
// cannot end the run.
extern rlimit old_nofile_limit;
extern int nofile_raised;
extern int sigpipe_was_ignored;
extern int in_background;  // set by each process once it has no terminal

// The start date, local time, and its serial day number.
extern int year;
extern int month;
extern int day_of_month;
extern int day_now;
extern int64_t started_at;

constexpr const char* program_version = "Oberlag 2.3";

// A private copy of a start-up text, held until exit.
char* copy_text(const char* text);

// Parses the command line into the settings above.  Exits 0 after -V
// or -h, and 1 after an invalid option or a missing argument.
void parse_options(int argc, char** argv);

// Copies the last -t and -S arguments (null when not given) into
// oberlagtab and spooldir, or their defaults, and makes the operands from
// argv[first] on the job patterns (the one pattern "*" when there are none).
void settle_paths_and_patterns(const char* table_arg, const char* spool_arg,
                               int argc, char** argv, int first);

// The whole program: start-up, then the flow that the options choose.
[[noreturn]] void oberlag_main(int argc, char** argv);

// The run loop.  Both counters are raised and lowered by the job
// execution code; the flags are set only by the signal handlers.
extern volatile sig_atomic_t alarm_pending;
extern volatile sig_atomic_t child_pending;
extern volatile sig_atomic_t usr1_pending;
extern int running_jobs;
extern int running_mailers;
extern int started_jobs;  // launched in this run; a job given up is not

// Announces, launches every job of job_array after its delay, drains
// the children and exits 0, or stops in order after SIGUSR1.
[[noreturn]] void run_jobs();
