#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "driver/driver.h"
#include "status/status.h"

int records_in_use = 0;

namespace {

int records_fd = -1;

// The scheduler writes well under 1 KiB; anything longer is no record.
constexpr int record_limit = 4096;

// The text of the job's record into buf; its length, or -1 after a
// warning, or -2 when there is no file at all.
int read_text(const job_record* job, char* buf) {
  int fd = openat(records_fd, job->name,
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd == -1) {
    if (errno == ENOENT) return -2;
    add_warning(job->line_no, "run record of job `%s': %s", job->name,
                errno == ELOOP ? "a symbolic link" : strerror(errno));
    return -1;
  }
  int len = 0;
  struct stat st;
  if (fstat(fd, &st) == -1) {
    add_warning(job->line_no, "run record of job `%s': fstat: %s", job->name,
                strerror(errno));
    len = -1;
  } else if (!S_ISREG(st.st_mode)) {
    add_warning(job->line_no, "run record of job `%s': not a regular file",
                job->name);
    len = -1;
  }
  // One more byte than a record may have tells a longer file.
  while (len >= 0 && len <= record_limit) {
    ssize_t n = read(fd, buf + len, static_cast<size_t>(record_limit + 1 - len));
    if (n == -1) {
      add_warning(job->line_no, "run record of job `%s': read: %s", job->name,
                  strerror(errno));
      len = -1;
    } else if (n == 0) {
      break;
    } else {
      len += static_cast<int>(n);
    }
  }
  if (close(fd) == -1) {
    // Read-only: nothing of ours is lost.
  }
  if (len > record_limit) {
    add_warning(job->line_no, "run record of job `%s': longer than %d bytes",
                job->name, record_limit);
    return -1;
  }
  return len;
}

}  // namespace

void open_records(int start_dir_fd) {
  if (recorddir == nullptr) return;
  // As the scheduler, which writes no record through a link either.
  records_fd = openat(start_dir_fd, recorddir,
                      O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (records_fd == -1) {
    fprintf(stderr, "%s: records directory %s: %s; reporting without run "
            "records\n", program_name, recorddir, strerror(errno));
    return;
  }
  records_in_use = 1;
}

void read_run_record(const job_record* job, run_record* out) {
  clear_record(out);
  if (!records_in_use) return;
  char text[record_limit + 2];
  int len = read_text(job, text);
  if (len < 0) return;
  text[len] = '\0';
  // A NUL byte would hide the rest of the text from the parser.
  if (strlen(text) != static_cast<size_t>(len) || parse_record(text, out) == -1) {
    clear_record(out);
    add_warning(job->line_no, "run record of job `%s': not a record of "
                "version %d", job->name, record_version);
  }
}
