// The required-work baseline of the run benchmark: a run of the jobs of a
// table that does what the scheduler's contract asks of every due job,
// in the scheduler's order, the plain library way, and nothing more.
//
//   required_work serial|parallel SPOOL TABLE [unsynced]
//
// Selection, job by job in table order: the stamp opened (created if
// missing, 0600), write-locked for the open file description, its date
// read, and the job kept when its period has passed.  Then, per kept job:
// an unnamed output file (O_TMPFILE in TMPDIR, else /tmp, 0600) with the
// mail header, "/bin/sh -c COMMAND" started onto it by posix_spawn, the
// wait, the start date written into the stamp and synced (its directory
// too when the stamp was new), the output's size, the stamp closed (which
// ends the lock) and the output file closed.  Every message the scheduler
// logs goes to the system log, as long as the scheduler's.  "serial" waits
// for each job before the next; "parallel" starts every job, then reaps
// them as they end.  "unsynced" leaves out the syncs, to show what they
// cost.
//
// The table holds job lines alone ("PERIOD DELAY ID COMMAND"); a job that
// writes anything ends the run with status 1, as its output would have to
// be mailed, which this does not do.  Status 1 on any failure, 2 on a
// usage error.
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char** environ;

namespace {

struct job {
  char* name;
  char* command;
  int period;
  int delay;
  int stamp_fd;
  int new_stamp;   // empty when read: created by this run's open, so its
                   // name is synced with the spool directory
  int long_stamp;  // longer than 9 bytes: cut after the write
  int out_fd;
  off_t header_len;
  pid_t pid;
};

job* jobs = nullptr;
int njobs = 0;
int spool_fd = -1;
int synced = 1;
int year, month, day;
long day_now;
const char* user;
char host[256];
const char* charset;

[[noreturn]] void fail(const char* what, const char* name) {
  fprintf(stderr, "required_work: %s %s: %s\n", what, name, strerror(errno));
  exit(1);
}

// Days since 0000-03-01 of the proleptic Gregorian calendar.
long serial_day(int y, int m, int d) {
  if (m < 3) y--;
  long era_year = y;
  long shifted = (m + 9) % 12;
  return 365 * era_year + era_year / 4 - era_year / 100 + era_year / 400 + (153 * shifted + 2) / 5 +
         d - 1;
}

// The job lines of the table, read whole into memory that lives until
// exit.
void read_table(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  struct stat st;
  if (fd == -1 || fstat(fd, &st) == -1) fail("open", path);
  char* text = static_cast<char*>(malloc(static_cast<size_t>(st.st_size) + 1));
  if (text == nullptr) fail("malloc for", path);
  ssize_t n = read(fd, text, static_cast<size_t>(st.st_size));
  if (n != st.st_size || close(fd) == -1) fail("read", path);
  text[n] = '\0';
  int lines = 0;
  for (char* p = text; *p != '\0'; p++) lines += *p == '\n';
  jobs = static_cast<job*>(calloc(static_cast<size_t>(lines) + 1, sizeof(job)));
  if (jobs == nullptr) fail("calloc for", path);
  for (char* line = strtok(text, "\n"); line != nullptr; line = strtok(nullptr, "\n")) {
    job* j = &jobs[njobs++];
    char* end;
    j->period = static_cast<int>(strtol(line, &end, 10));
    j->delay = static_cast<int>(strtol(end, &end, 10));
    j->name = end + strspn(end, " \t");
    end = j->name + strcspn(j->name, " \t");
    // Every job starts at once: a delay would measure the wait.
    if (end == j->name || *end == '\0' || j->delay != 0) {
      fprintf(stderr, "required_work: %s: not a job line: %s\n", path, line);
      exit(2);
    }
    *end = '\0';
    j->command = end + 1 + strspn(end + 1, " \t");
  }
}

// The start date, the mail header's user, host and character set, the
// system log, standard input on /dev/null, the open-file limit raised as
// far as allowed, the jobs' working directory, and the spool by its
// descriptor.
void start(const char* spool) {
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr) fail("localtime", "");
  year = tm.tm_year + 1900;
  month = tm.tm_mon + 1;
  day = tm.tm_mday;
  day_now = serial_day(year, month, day);
  setlocale(LC_CTYPE, "");
  charset = strdup(nl_langinfo(CODESET));
  struct passwd* pw = getpwuid(geteuid());
  if (pw == nullptr || charset == nullptr) fail("getpwuid", "");
  user = strdup(pw->pw_name);
  if (gethostname(host, sizeof host) == -1) strcpy(host, "unknown machine");
  // The scheduler's identity, so that each message is as long as its.
  openlog("oberlag", LOG_PID, LOG_CRON);
  syslog(LOG_NOTICE, "Oberlag 2.3 started on %04d-%02d-%02d", year, month, day);
  int null_fd = open("/dev/null", O_RDONLY);
  if (null_fd == -1 || dup2(null_fd, 0) == -1 || (null_fd != 0 && close(null_fd) == -1))
    fail("open", "/dev/null");
  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == -1) fail("getrlimit", "");
  files.rlim_cur = files.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &files) == -1) fail("setrlimit", "");
  spool_fd = open(spool, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (spool_fd == -1) fail("open", spool);
  if (chdir("/") == -1) fail("chdir", "/");
}

// Whether the job is due; if so its stamp stays open and locked.
int select_job(job* j) {
  j->stamp_fd = openat(spool_fd, j->name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (j->stamp_fd == -1) fail("open stamp", j->name);
  struct flock lock {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;
  if (fcntl(j->stamp_fd, F_OFD_SETLK, &lock) == -1) fail("lock stamp", j->name);
  // Ten bytes tell whether the file is longer than its 9.
  char date[11];
  ssize_t n = pread(j->stamp_fd, date, 10, 0);
  if (n == -1) fail("read stamp", j->name);
  j->new_stamp = n == 0;
  j->long_stamp = n > 9;
  int y, m, d;
  date[n < 8 ? n : 8] = '\0';
  if (n >= 8 && sscanf(date, "%4d%2d%2d", &y, &m, &d) == 3) {
    long diff = day_now - serial_day(y, m, d);
    if (diff >= 0 && diff < j->period) {
      if (close(j->stamp_fd) == -1) fail("close stamp", j->name);
      return 0;
    }
  }
  return 1;
}

int open_output(const char* dir) {
  return open(dir, O_TMPFILE | O_RDWR | O_APPEND | O_CLOEXEC, 0600);
}

void launch(job* j) {
  const char* tmpdir = getenv("TMPDIR");
  j->out_fd = tmpdir != nullptr ? open_output(tmpdir) : -1;
  if (j->out_fd == -1) j->out_fd = open_output("/tmp");
  if (j->out_fd == -1) fail("open output file for", j->name);
  const char* mailto = getenv("MAILTO");
  char header[1024];
  int len = snprintf(header, sizeof header,
                     "From: Oberlag <%s>\nTo: %s\nSubject: Oberlag job '%s' on %s\n"
                     "Content-Type: text/plain; charset=%s\n\n",
                     user, mailto != nullptr ? mailto : user, j->name, host, charset);
  if (len < 0 || static_cast<size_t>(len) >= sizeof header ||
      write(j->out_fd, header, static_cast<size_t>(len)) != len)
    fail("write header for", j->name);
  j->header_len = len;
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, j->out_fd, 1) != 0 ||
      posix_spawn_file_actions_adddup2(&actions, j->out_fd, 2) != 0)
    fail("file actions for", j->name);
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), j->command, nullptr};
  int rc = posix_spawn(&j->pid, argv[0], &actions, nullptr, argv, environ);
  if (rc != 0) {
    errno = rc;
    fail("posix_spawn for", j->name);
  }
  posix_spawn_file_actions_destroy(&actions);
  syslog(LOG_NOTICE, "Job `%s' started", j->name);
}

void finish(job* j, int status) {
  char text[10];
  snprintf(text, sizeof text, "%04d%02d%02d\n", year, month, day);
  if (pwrite(j->stamp_fd, text, 9, 0) != 9) fail("write stamp", j->name);
  if (j->long_stamp && ftruncate(j->stamp_fd, 9) == -1) fail("cut stamp", j->name);
  if (synced && fdatasync(j->stamp_fd) == -1) fail("sync stamp", j->name);
  if (synced && j->new_stamp && fsync(spool_fd) == -1) fail("sync the spool for", j->name);
  struct stat st;
  if (fstat(j->out_fd, &st) == -1) fail("fstat output of", j->name);
  if (close(j->stamp_fd) == -1) fail("close stamp", j->name);
  if (!WIFEXITED(status))
    syslog(LOG_ERR, "Job `%s' terminated due to signal %d", j->name, WTERMSIG(status));
  else if (WEXITSTATUS(status) != 0)
    syslog(LOG_NOTICE, "Job `%s' terminated (exit status: %d)", j->name, WEXITSTATUS(status));
  else
    syslog(LOG_NOTICE, "Job `%s' terminated", j->name);
  if (st.st_size > j->header_len) {
    fprintf(stderr, "required_work: job %s wrote output, which is not mailed here\n", j->name);
    exit(1);
  }
  if (close(j->out_fd) == -1) fail("close output of", j->name);
}

// Slots of the running jobs by process id, a power of two above twice
// their number, so that an ended child is found in a probe or two.
job** by_pid = nullptr;
size_t pid_slots = 0;

size_t slot_of(pid_t pid) {
  size_t i = static_cast<size_t>(pid) & (pid_slots - 1);
  while (by_pid[i] != nullptr && by_pid[i]->pid != pid) i = (i + 1) & (pid_slots - 1);
  return i;
}

void run_parallel(job** due, int ndue) {
  pid_slots = 16;
  while (pid_slots < 2 * static_cast<size_t>(ndue)) pid_slots *= 2;
  by_pid = static_cast<job**>(calloc(pid_slots, sizeof *by_pid));
  if (by_pid == nullptr) fail("calloc", "");
  for (int i = 0; i < ndue; i++) {
    launch(due[i]);
    by_pid[slot_of(due[i]->pid)] = due[i];
  }
  for (int left = ndue; left > 0; left--) {
    int status;
    pid_t pid = waitpid(-1, &status, 0);
    if (pid == -1) fail("waitpid", "");
    job* j = by_pid[slot_of(pid)];
    if (j == nullptr) continue;
    finish(j, status);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int serial = argc >= 4 && strcmp(argv[1], "serial") == 0;
  if (argc < 4 || argc > 5 || (!serial && strcmp(argv[1], "parallel") != 0) ||
      (argc == 5 && strcmp(argv[4], "unsynced") != 0)) {
    fprintf(stderr, "usage: required_work serial|parallel SPOOL TABLE [unsynced]\n");
    return 2;
  }
  synced = argc == 4;
  read_table(argv[3]);
  start(argv[2]);
  job** due = static_cast<job**>(calloc(static_cast<size_t>(njobs) + 1, sizeof *due));
  if (due == nullptr) fail("calloc", "");
  int ndue = 0;
  for (int i = 0; i < njobs; i++)
    if (select_job(&jobs[i])) due[ndue++] = &jobs[i];
  for (int i = 0; i < ndue; i++) {
    if (serial)
      syslog(LOG_NOTICE, "Will run job `%s'", due[i]->name);
    else
      syslog(LOG_NOTICE, "Will run job `%s' in %d min.", due[i]->name, due[i]->delay);
  }
  if (serial && ndue > 0) syslog(LOG_NOTICE, "Jobs will be executed sequentially");
  if (serial) {
    for (int i = 0; i < ndue; i++) {
      int status;
      launch(due[i]);
      if (waitpid(due[i]->pid, &status, 0) != due[i]->pid) fail("waitpid for", due[i]->name);
      finish(due[i], status);
    }
  } else {
    run_parallel(due, ndue);
  }
  syslog(LOG_NOTICE, "Normal exit (%d job%s run)", ndue, ndue == 1 ? "" : "s");
  closelog();
  return 0;
}
