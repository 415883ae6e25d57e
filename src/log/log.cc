// The message log: formatting, the 150-byte limit, the system log and
// standard error, and the fatal-error functions.
#include "log/log.h"

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log_inner.h"
#include "settings/settings.h"

int complaints = 0;
int in_background = 0;
int fatal_exit_status = 1;
char message_text[message_limit + 1];
char last_error_text[error_text_limit];
void (*message_hook)(int, const char*, const char*) = nullptr;

namespace {

int syslog_opened = 0;

constexpr char truncation_mark[] = " (truncated)";
constexpr int truncation_at = message_limit - static_cast<int>(sizeof truncation_mark - 1);

// 1 when standard error is the journal's stream (JOURNAL_STREAM, set by
// systemd for a service, names its device and inode) and the system log
// socket is the journal's own: a message written to both would be in
// the journal twice, so standard error gets none.  Decided at the first
// message; -1 until then.
int stderr_is_journal = -1;

int decide_stderr_is_journal() {
  const char* stream = getenv("JOURNAL_STREAM");
  if (stream == nullptr) return 0;
  unsigned long long dev = 0, ino = 0;
  int end = 0;
  if (sscanf(stream, "%llu:%llu%n", &dev, &ino, &end) != 2 || stream[end] != '\0') return 0;
  struct stat err;
  if (fstat(STDERR_FILENO, &err) == -1) return 0;
  if (err.st_dev != dev || err.st_ino != ino) return 0;
  struct stat log, journal;
  if (stat("/dev/log", &log) == -1) return 0;
  if (stat("/run/systemd/journal/dev-log", &journal) == -1) return 0;
  return log.st_dev == journal.st_dev && log.st_ino == journal.st_ino;
}

int stderr_wanted() {
  if (in_background) return 0;
  if (stderr_is_journal == -1) stderr_is_journal = decide_stderr_is_journal();
  return !stderr_is_journal;
}

void ensure_log_open() {
  openlog(program_name, LOG_PID, LOG_CRON);
  syslog_opened = 1;
}

void vlog_plain(int level, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));

void vlog_plain(int level, const char* fmt, va_list ap) {
  format_message(fmt, ap);
  if (level == LOG_ERR) snprintf(last_error_text, sizeof last_error_text, "%s", message_text);
  if (message_hook != nullptr) {
    message_hook(level, message_text, nullptr);
    return;
  }
  if (!syslog_opened) ensure_log_open();
  syslog(level, "%s", message_text);
  if (!stderr_wanted()) return;
  if (level == LOG_NOTICE) {
    if (!settings.quiet) fprintf(stderr, "%s\n", message_text);
  } else {
    fprintf(stderr, "%s: %s\n", program_name, message_text);
  }
}

void vlog_with_errno(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));

void vlog_with_errno(const char* fmt, va_list ap) {
  int saved_errno = errno;
  format_message(fmt, ap);
  const char* reason = strerror(saved_errno);
  snprintf(last_error_text, sizeof last_error_text, "%s: %s", message_text, reason);
  if (message_hook != nullptr) {
    message_hook(LOG_ERR, message_text, reason);
    return;
  }
  if (!syslog_opened) ensure_log_open();
  syslog(LOG_ERR, "%s: %s", message_text, reason);
  if (stderr_wanted()) fprintf(stderr, "%s: %s: %s\n", program_name, message_text, reason);
}

[[noreturn]] void end_fatally() {
  if (getpid() == primary_pid) report_error("Aborted");
  exit(fatal_exit_status);
}

}  // namespace

void format_message(const char* fmt, va_list ap) {
  int len = vsnprintf(message_text, sizeof message_text, fmt, ap);
  // A text of exactly 150 bytes would fit, but it is marked all the
  // same: log readers rely on the mark appearing from 150 bytes on.
  if (len < 0 || len > message_limit - 1)
    memcpy(message_text + truncation_at, truncation_mark, sizeof truncation_mark);
}

void notice(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_plain(LOG_NOTICE, fmt, ap);
  va_end(ap);
}

void report_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_plain(LOG_ERR, fmt, ap);
  va_end(ap);
  complaints++;
}

void report_error_errno(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_with_errno(fmt, ap);
  va_end(ap);
  complaints++;
}

void fail_exit(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_plain(LOG_ERR, fmt, ap);
  va_end(ap);
  end_fatally();
}

void fail_exit_errno(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vlog_with_errno(fmt, ap);
  va_end(ap);
  end_fatally();
}

void release_log() {
  if (!syslog_opened) return;
  closelog();
  syslog_opened = 0;
}
