// The message log and the wrappers that end the process when a system
// call or a memory request fails.  Every message goes to the system log
// (facility cron, identity program_name, with the pid) and, while
// in_background is 0, to standard error.
#pragma once

#include <sys/types.h>

#include <cstdarg>
#include <cstddef>

// Error-level messages issued since start; "Aborted" counts too.
extern int complaints;

// 1 once the process has no terminal to write to (detached, or a child
// whose standard error is being replaced): nothing goes to standard
// error then.
extern int in_background;

// The status with which fail_exit and fail_exit_errno end the process:
// 1 unless a program sets another before its first fatal error.
extern int fatal_exit_status;

// The longest text a message keeps; a longer one is cut to its first
// 138 bytes followed by " (truncated)".
constexpr int message_limit = 150;

// The last error as the system log got it, with the system error text
// where there was one: what a run record gives as the reason a job was
// given up.
constexpr int error_text_limit = message_limit + 64;
extern char last_error_text[error_text_limit];

// When set, every message goes to this function instead of the system
// log and standard error: for tools that read the table without running
// anything.  reason is the system error text, or null.
extern void (*message_hook)(int level, const char* text, const char* reason);

// A notice: system log at LOG_NOTICE; "%s\n" on standard error unless
// quiet or in_background.
void notice(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// An error: system log at LOG_ERR, "program: message" on standard error
// unless in_background; then complaints grows by one.
void report_error(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// As report_error, with ": " and the text of the errno current on entry
// appended: a failure that costs one job its run, not the whole run.
void report_error_errno(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// A fatal error: logged as an error; in the process whose id is
// primary_pid it is followed by report_error("Aborted").  Exits with
// fatal_exit_status.
[[noreturn]] void fail_exit(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// As fail_exit, with ": " and the text of the errno current on entry
// appended.
[[noreturn]] void fail_exit_errno(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Closes the system log connection, if open; the next message reopens
// it.  Children call it just before they exec.
void release_log();

// fork(); ends the process with "Can't fork" on failure.
pid_t must_fork();

// open(path, flags) without creating anything.  With expected_fd >= 0
// any other result ends the process ("Can't open %s on file-descriptor
// %d"); otherwise only a failure does ("Can't open %s").
int must_open(int expected_fd, const char* path, int flags);

// close(fd); a failure is reported as "Can't close file descriptor %d"
// and counted, and -1 returned.  For descriptors whose close concerns one
// job only: the descriptor is gone either way.
int close_or_report(int fd);
// The same for a descriptor whose variable is then closed: returns -1,
// so that `fd = close_reporting(fd);` marks it in the same line.
int close_reporting(int fd);

// A block from the general allocator; "Memory exhausted" ends the
// process when there is none.  Only the arenas and the copy of the mail
// character set use it.
void* alloc_or_die(size_t size);
