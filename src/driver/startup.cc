// The scheduler's main: the start-up (descriptors, limits, detaching, the
// start date, the table and the selection), then -T, -u or the run.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "calendar/calendar.h"
#include "driver/driver.h"
#include "exec/exec.h"
#include "fd/fd.h"
#include "life/life.h"
#include "log/log.h"
#include "record/record.h"
#include "record/record_writer.h"
#include "select/select.h"
#include "settings/settings.h"
#include "stamp/stamp.h"
#include "table/table.h"

namespace {

const char* base_name(const char* invocation) {
  const char* slash = strrchr(invocation, '/');
  return slash != nullptr ? slash + 1 : invocation;
}

void mark_close_on_exec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  // A number that is no open descriptor is nothing to mark.
  if (flags == -1 || (flags & FD_CLOEXEC)) return;
  if (fcntl(fd, F_SETFD, flags | FD_CLOEXEC) == -1)
    fail_exit_errno("Can't set close-on-exec on descriptor %d", fd);
}

// Every descriptor above 2 that /proc lists; -1 when it cannot be read.
int mark_listed_on_exec() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    int fd = atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != own) mark_close_on_exec(fd);
  }
  if (closedir(d) == -1) {
    // The list was read whole; only its own descriptor is at stake.
  }
  return 0;
}

// A descriptor that whoever started us left open (on a secret, say) must
// not reach the jobs and the mailer; here it stays open.
void close_inherited_on_exec() {
  if (close_range(3, ~0u, CLOSE_RANGE_CLOEXEC) == 0) return;
  // Kernels before 5.11 know no such flag: one descriptor at a time.  An
  // inherited descriptor may lie above the soft limit of open files (which
  // is raised only later), so the limit tells nothing: /proc lists them
  // all, and without it every number below the hard limit is tried.
  if (mark_listed_on_exec() == 0) return;
  rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == -1) fail_exit_errno("getrlimit() error");
  rlim_t most = files.rlim_max > files.rlim_cur ? files.rlim_max : files.rlim_cur;
  if (most > static_cast<rlim_t>(INT_MAX)) most = INT_MAX;
  for (rlim_t fd = 3; fd < most; fd++) mark_close_on_exec(static_cast<int>(fd));
}

// About two descriptors a running job; the soft limit that a service
// manager sets (1024 under systemd) would cap a run at a few hundred jobs
// in parallel.  Without the change the run still goes as far as it can.
void raise_descriptor_limit() {
  if (getrlimit(RLIMIT_NOFILE, &old_nofile_limit) == -1) return;
  if (old_nofile_limit.rlim_cur >= old_nofile_limit.rlim_max) return;
  rlimit raised = {old_nofile_limit.rlim_max, old_nofile_limit.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &raised) == 0) nofile_raised = 1;
}

// A failed write to standard error is ignored; the signal of a reader
// that went away must not end the run either.
void ignore_sigpipe() {
  struct sigaction ignore {};
  struct sigaction was {};
  ignore.sa_handler = SIG_IGN;
  if (sigemptyset(&ignore.sa_mask) == -1 || sigaction(SIGPIPE, &ignore, &was) == -1)
    fail_exit_errno("sigaction error");
  sigpipe_was_ignored = was.sa_handler == SIG_IGN;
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

// The spool directory, where the process stands from now on, as a
// descriptor that every file of it is opened through (a stamp made in a
// spool that may be entered but not read cannot be synced with it, which
// the run reports).
int open_spool() {
  int fd = open_current_dir();
  if (fd == -1) fail_exit_errno("Can't open %s", settings.spooldir);
  return fd;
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
  // The wording is the one administrators have always grepped for.
  if (day_now == -1) fail_exit("Invalid date (this is really embarrassing)");
}

}  // namespace

void oberlag_main(int argc, char** argv) {
  program_name = base_name(argv[0]);
  name_mail_charset();
  parse_options(argc, argv);
  close_inherited_on_exec();
  raise_descriptor_limit();
  ignore_sigpipe();

  int start_dir = open("./", O_RDONLY);
  if (start_dir == -1) fail_exit_errno("Can't save current directory");
  in_background = 0;
  if (chdir(settings.spooldir) == -1) fail_exit_errno("Can't chdir to %s", settings.spooldir);
  int spool_dir = open_spool();
  old_umask = umask(0);
  if (sigprocmask(SIG_BLOCK, nullptr, &old_sigmask) == -1)
    fail_exit_errno("sigset error");  // so named, although the mask is read
  if (close(0) == -1) fail_exit_errno("Can't close stdin");
  must_open(0, "/dev/null", O_RDONLY);

  if (settings.no_daemon || settings.testing_only)
    primary_pid = getpid();
  else
    detach_from_terminal();

  record_start_date();
  if (!settings.update_only && !settings.testing_only) {
    // From the start notice on, each stop signal is the orderly stop.
    install_signal_handlers();
    notice("%s started on %04d-%02d-%02d", program_version, year, month, day_of_month);
  }

  // -T finds the jobs that a run would have to give up at every start.
  report_unrunnable = settings.testing_only;
  load_table(start_dir, spool_dir);
  stamps_in_spool(spool_dir);
  // -u writes the date of each timestamp into its record too.
  if (settings.recorddir != nullptr && !settings.testing_only)
    open_record_dir(start_dir, spool_dir);
  // Nothing depends on the start directory any more, so a failed close
  // changes nothing that follows.
  close_keeping_errno(start_dir);
  if (!settings.update_only && !settings.testing_only) {
    reserve_clone_slot();
    // Descriptors for the writes at the jobs' ends, whatever the jobs hold.
    keep_reserve();
  }
  if (settings.update_only || settings.testing_only)
    select_jobs(nullptr);
  else
    select_due_jobs();

  if (settings.testing_only) exit(complaints != 0 ? 1 : 0);
  if (settings.update_only) exit(update_timestamps());
  run_jobs();
}
