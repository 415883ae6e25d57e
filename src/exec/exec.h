// Job execution: launching a job with its environment and an output
// file that begins with a mail header, collecting ended jobs and
// mailers, and mailing non-empty output.  A failure that concerns one
// job is reported and counted, and costs that job alone its run or its
// mail; every job that was started is still reaped, stamped and mailed.
#pragma once

#include <cstdint>

struct job_record;

constexpr const char* shell_path = "/bin/sh";
constexpr const char* mailer_path = "/usr/sbin/sendmail";

// Installs the job's environment, creates its output file with the mail
// header and forks the job's shell.  Returns in the scheduling process
// with run_pid set and running_jobs and started_jobs raised, or, when a
// failure (reported) gave the job up, with run_pid 0, its lock released
// and its timestamp kept.
void start_job(job_record* job);

// A new unnamed output file (created exclusively, mode 0600, unlinked
// at once), close-on-exec; its descriptor, or -1 after reporting.
int make_output_file();

// Size of the open file, or -1 after reporting the failure.
int64_t output_size(int fd);

// Login name of the effective user, or null after reporting the failure.
const char* effective_user_name();

// Collects, without blocking, every ended job and mailer of job_array:
// stamps and unlocks ended jobs, reports them and mails their output.
void reap_children();

// Starts /usr/sbin/sendmail on the job's output file, if it exists and
// the recipient can be named in a header: 1 when it was started, 0 when a
// reported failure kept it from that.
int start_mailer(job_record* job);

// In a child, before it executes a job or the mailer: the open-file
// limit and the disposition of SIGPIPE the program was started with.
// Ends the child on failure.
void restore_start_state();
