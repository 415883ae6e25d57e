// oberlag-status: what ran, what is due and what is stuck, read from the
// table and the timestamp files without changing either.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "fd/fd.h"
#include "log/log.h"
#include "settings/settings.h"
#include "status/printers.h"
#include "status/status.h"

arena status_arena;
int spool_dir_fd = -1;

int main(int argc, char** argv) {
  program_name = "oberlag-status";
  // 1 is the answer of --check that something is wrong; a report that
  // could not be made at all must not look like it.
  fatal_exit_status = 2;
  init_arena(&status_arena);
  // Every message of the shared code comes to us, none to the system
  // log: this program only reports.
  watch_table_reader();
  // A job that could never be executed is warned about, as -T reports it.
  report_unrunnable = 1;
  parse_status_options(argc, argv);
  if (check_mode) tell_fatal_errors_as_unknown();

  int start_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start_dir == -1) fail_exit_errno("Can't save current directory");
  // Into the spool, as the scheduler goes, with the same word for one
  // that is missing; every file of it is opened through spool_dir_fd.
  if (chdir(settings.spooldir) == -1) fail_exit_errno("Can't chdir to %s", settings.spooldir);
  spool_dir_fd = open_current_dir();
  if (spool_dir_fd == -1) fail_exit_errno("Can't open %s", settings.spooldir);
  load_table(start_dir, spool_dir_fd);
  const report_format& format = report_formats[output_format];
  if (!format.table_only) open_records(start_dir);
  // A metrics file named relative to where the program was started is
  // written there, at the end.
  if (prometheus_file == nullptr && close(start_dir) == -1)
    fail_exit_errno("Can't close the start directory");
  check_loaded_table();
  check_patterns();
  if (!format.table_only) build_rows();
  sort_warnings();

  int status = format.print(start_dir);
  if (fflush(stdout) != 0 || ferror(stdout)) fail_exit_errno("Error writing standard output");
  return status;
}
