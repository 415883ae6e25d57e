// The run records as oberlag-status reads them: the directory, trusted
// by the scheduler's rule, and each job's record and kept output.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "arena/arena.h"
#include "fd/fd.h"
#include "settings/settings.h"
#include "status/status.h"

int records_in_use = 0;
const char* records_refused = nullptr;

namespace {

int records_fd = -1;

}  // namespace

void open_records(int start_dir_fd) {
  if (settings.recorddir == nullptr) return;
  // As the scheduler, which writes no record through a link either.
  records_fd =
      openat(start_dir_fd, settings.recorddir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // Records that were asked for by name and cannot be had leave a
  // monitoring probe nothing sure to tell.
  const char* why = records_fd == -1 ? why_not_opened(start_dir_fd, settings.recorddir, errno) : "";
  if (records_fd == -1 && records_named && check_mode)
    report_failed("records directory %s: %s", settings.recorddir, why);
  if (records_fd == -1) {
    fprintf(stderr, "%s: records directory %s: %s; reporting without run records\n", program_name,
            settings.recorddir, why);
    return;
  }
  struct stat st;
  const char* refused =
      fstat(records_fd, &st) == -1 ? strerror(errno) : record_distrust(st, nullptr);
  if (refused != nullptr) {
    // Records that anybody could have written tell a probe nothing sure.
    if (check_mode) report_failed("records directory %s not used: %s", settings.recorddir, refused);
    records_refused = refused;
    fprintf(stderr, "%s: records directory %s not used: %s; reporting without run records\n",
            program_name, settings.recorddir, refused);
    records_fd = close_keeping_errno(records_fd);  // read-only: nothing of ours is lost
    return;
  }
  records_in_use = 1;
}

void read_run_record(const job_record* job, run_record* out) {
  clear_record(out);
  if (!records_in_use) return;
  const char* why;
  if (read_record(records_fd, job->name, out, &why) == record_bad)
    add_warning(job->line_no, "run record of job `%s': %s", job->name, why);
}

int64_t read_run_output(const job_record* job, char** bytes, uid_t* owner) {
  if (!records_in_use) return -1;
  const char* why;
  int fd = open_record_file(records_fd, job->name, &why);
  if (fd == -1) return -1;
  int64_t len = -1;
  // A scheduler that writes the record meanwhile changes the copy and
  // the slot one after the other: a read between them is made again.
  for (int attempt = 0; attempt < 3 && len == -1; attempt++) {
    run_record r;
    uint64_t seq;
    int slot;
    if (read_record_fd(fd, &r, &seq, &slot, &why) != record_read || r.output_kept == 0) break;
    auto* buf =
        static_cast<char*>(arena_alloc(&status_arena, static_cast<size_t>(r.output_kept) + 1));
    int got = read_kept_output(records_fd, job->name, fd, &r, buf, owner);
    if (got == kept_private) {
      len = output_private;
      break;
    }
    if (got != kept_read) continue;
    buf[r.output_kept] = '\0';
    *bytes = buf;
    len = r.output_kept;
  }
  close_keeping_errno(fd);  // read-only: nothing of ours is lost
  return len;
}
