// Job execution: launching a job with its environment and an output
// file that begins with a mail header, collecting ended jobs and
// mailers, and mailing non-empty output.
#pragma once

#include <cstdint>

struct job_record;

constexpr const char* shell_path = "/bin/sh";
constexpr const char* mailer_path = "/usr/sbin/sendmail";

// Installs the job's environment, creates its output file with the mail
// header and forks the job's shell.  Returns in the scheduling process
// with run_pid set and running_jobs raised.
void start_job(job_record* job);

// A new unnamed output file (created exclusively, mode 0600, unlinked
// at once), close-on-exec; its descriptor.
int make_output_file();

// One write of text without its NUL; an error ends the program.
void append_text(int fd, const char* text);

// Size of the open file; an error ends the program.
int64_t output_size(int fd);

// Login name of the effective user, looked up anew at each call.
const char* effective_user_name();

// Collects, without blocking, every ended job and mailer of job_array:
// stamps and unlocks ended jobs, reports them and mails their output.
void reap_children();

// Starts /usr/sbin/sendmail on the job's output file, if it exists.
void start_mailer(job_record* job);
