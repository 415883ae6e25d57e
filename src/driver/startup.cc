#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <langinfo.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.h"
#include "log/log.h"
#include "stamp/stamp.h"
#include "table/table.h"

namespace {

const char* base_name(const char* invocation) {
  const char* slash = strrchr(invocation, '/');
  return slash != nullptr ? slash + 1 : invocation;
}

// The mail header names the character set of the invoking locale; after
// that everything (patterns, regular expressions) runs in "C".
void name_mail_charset() {
  setlocale(LC_CTYPE, "");
  const char* codeset = nl_langinfo(CODESET);
  if (codeset == nullptr || *codeset == '\0' ||
      strcmp(codeset, "ANSI_X3.4-1968") == 0)
    mail_charset = "US-ASCII";
  else
    mail_charset = copy_text(codeset);
  setlocale(LC_CTYPE, "C");
}

void detach_from_terminal() {
  if (close(1) == -1) fail_exit_errno("Can't close stdout");
  must_open(1, "/dev/null", O_WRONLY);
  if (close(2) == -1) fail_exit_errno("Can't close stderr");
  must_open(2, "/dev/null", O_WRONLY);
  if (must_fork() != 0) exit(0);
  primary_pid = getpid();
  if (setsid() == -1) fail_exit_errno("setsid() error");
  in_background = 1;
}

void record_start_date() {
  time_t t = time(nullptr);
  started_at = t;
  struct tm start {};
  localtime_r(&t, &start);
  year = start.tm_year + 1900;
  month = start.tm_mon + 1;
  day_of_month = start.tm_mday;
  day_now = serial_day(year, month, day_of_month);
  if (day_now == -1) fail_exit("Invalid date (this is really embarrassing)");
}

[[noreturn]] void update_timestamps() {
  for (int i = 0; i < njobs; i++) {
    stamp_without_running(job_array[i]);
    notice("Updated timestamp for job `%s' to %04d-%02d-%02d",
           job_array[i]->name, year, month, day_of_month);
  }
  exit(0);
}

}  // namespace

void oberlag_main(int argc, char** argv) {
  program_name = base_name(argv[0]);
  name_mail_charset();
  parse_options(argc, argv);

  int start_dir = open("./", O_RDONLY);
  if (start_dir == -1) fail_exit_errno("Can't save current directory");
  in_background = 0;
  if (chdir(spooldir) == -1) fail_exit_errno("Can't chdir to %s", spooldir);
  old_umask = umask(0);
  if (sigprocmask(SIG_BLOCK, nullptr, &old_sigmask) == -1)
    fail_exit_errno("sigset error");
  if (close(0) == -1) fail_exit_errno("Can't close stdin");
  must_open(0, "/dev/null", O_RDONLY);

  if (no_daemon || testing_only)
    primary_pid = getpid();
  else
    detach_from_terminal();

  record_start_date();
  if (!update_only && !testing_only)
    notice("Oberlag 2.3 started on %04d-%02d-%02d", year, month,
           day_of_month);

  load_table(start_dir);
  // Nothing depends on the start directory any more, so a failed close
  // changes nothing that follows.
  close(start_dir);
  select_jobs();

  if (testing_only) exit(complaints != 0 ? 1 : 0);
  if (update_only) update_timestamps();
  run_jobs();
}
