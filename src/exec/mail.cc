// Everything about mailing a job's output: the character set and the
// header that start the output file, the decision to mail, and the
// mailer's start and end.
#include <langinfo.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>

#include <cerrno>
#include <clocale>
#include <cstring>

#include "arena/arena.h"
#include "exec/exec.h"
#include "exec/exec_inner.h"
#include "exec/exec_state.h"
#include "log/log.h"
#include "settings/settings.h"
#include "table/table.h"

namespace {

// Ten waits of 10 ms doubling up to a second: about 4 s at most.
constexpr int mailer_fork_tries = 10;

int is_control(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }

// A header value never holds a control character: a line break in a
// host name or a recipient would start a header line of its own.  The
// rare text that holds one is copied with each replaced by "?".
const char* header_safe(const char* text) {
  size_t len = strlen(text);
  size_t at = 0;
  while (at < len && !is_control(text[at])) at++;
  if (at == len) return text;
  char* copy = arena_strdup(&table_arena, text, len);
  for (; at < len; at++)
    if (is_control(copy[at])) copy[at] = '?';
  return copy;
}

// A recipient with a line break in it would reach the mailer as a
// header line of its own (its header copy has "?" in its place).
int holds_line_break(const char* text) { return strpbrk(text, "\r\n") != nullptr; }

}  // namespace

// The mail header names the character set of the invoking locale; after
// that everything (patterns, regular expressions) runs in "C".
void name_mail_charset() {
  setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || *codeset == '\0' || strcmp(codeset, "ANSI_X3.4-1968") == 0) {
    mail_charset = "US-ASCII";
  } else {
    // The next setlocale may reuse the text nl_langinfo returned.
    size_t size = strlen(codeset) + 1;
    char* copy = static_cast<char*>(alloc_or_die(size));
    memcpy(copy, codeset, size);
    mail_charset = copy;
  }
  setlocale(LC_CTYPE, "C");
}

int64_t write_mail_header(job_record* job, const char* user, const char* host) {
  const char* pieces[] = {
      "From: ",
      "Oberlag <",
      header_safe(user),
      ">\n",
      "To: ",
      header_safe(exec_of(job)->mail_to),
      "\n",
      "Subject: Oberlag job '",
      header_safe(job->name),
      "' on ",
      header_safe(host),
      "\n",
      "Content-Type: text/plain; charset=",
      header_safe(mail_charset),
      "\n",
      "\n",
  };
  constexpr int npieces = sizeof pieces / sizeof pieces[0];
  iovec iov[npieces];
  for (int i = 0; i < npieces; i++) iov[i] = {const_cast<char*>(pieces[i]), strlen(pieces[i])};
  // The whole header in one write.
  ssize_t written = writev(exec_of(job)->out_fd, iov, npieces);
  if (written == -1) report_error_errno("Can't write to temporary file");
  return written;
}

int output_wanted(const job_record* job, int64_t size) {
  // An empty MAILTO says "no mail", as in a crontab.
  if (exec_of(job)->mail_to[0] == '\0') return 0;
  // Output whose size cannot be told is mailed: better a mail too many
  // than output lost.
  return size == -1 || size > exec_of(job)->header_len;
}

int start_mailer(job_record* job, int kept) {
  exec_state* run = exec_of(job);
  struct stat st;
  if (stat(mailer_path, &st) == -1) {
    // A machine without a mail system is normal: what its run record
    // keeps is the output's place then.
    if (kept) {
      notice("Job `%s' output kept in its run record (no mail system)", job->name);
      return mailing_none;
    }
    report_error("Can't find sendmail at %s, not mailing output", mailer_path);
    return mailing_failed;
  }
  if (holds_line_break(run->mail_to)) {
    report_error("Can't mail output of job `%s': its recipient holds a line break", job->name);
    return mailing_failed;
  }
  // -oi: a line holding a lone "." is part of the output, not its end.
  child_plan plan = {.kind = child_mailer,
                     .out_fd = run->out_fd,
                     .argv = {mailer_path, "-FOberlag", "-odi", "-oi", run->mail_to, nullptr}};
  pid_t pid = spawn_child(&plan);
  // A limit of processes reached for a moment (many jobs at once) is
  // waited out rather than the output dropped: until a child of ours has
  // ended, which frees its place, or for a short while, a few times.
  int wait_ms = 10;
  for (int tries = 0; pid == -1 && errno == EAGAIN && tries < mailer_fork_tries; tries++) {
    if (tries == 0)
      notice("Can't fork the mailer of job `%s' now (%s), trying again", job->name,
             strerror(errno));
    await_ended_child(wait_ms);
    if (wait_ms < 1000) wait_ms = wait_ms * 2 < 1000 ? wait_ms * 2 : 1000;
    pid = spawn_child(&plan);
  }
  if (pid == -1) {
    report_error_errno("Can't fork");
    report_error("Can't mail output of job `%s'", job->name);
    return mailing_failed;
  }
  run->mail_pid = pid;
  remember_child(pid, job);
  running_mailers++;
  return mailing_started;
}

int mailer_ended(job_record* job, int status) {
  if (WIFEXITED(status)) {
    // "ststus" is spelled so in every log that readers match: keep it.
    if (WEXITSTATUS(status) != 0)
      report_error(
          "Tried to mail output of job `%s', but mailer process (%s) exited "
          "with ststus %d",
          job->name, mailer_path, WEXITSTATUS(status));
  } else {
    report_error(
        "Tried to mail output of job `%s', but mailer process (%s) got "
        "signal %d",
        job->name, mailer_path, WTERMSIG(status));
  }
  exec_of(job)->mail_pid = 0;
  running_mailers--;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? mailing_sent : mailing_failed;
}
