// Fuzz target over the table reader as load_table uses it: each input is
// a whole table file, read through load_table.  The file is one that lives
// in memory (a memfd, opened again through /proc at every load), so that
// an input costs no write to a disk.  After each load the lists are
// checked against what the grammar allows, so a line registered wrongly
// is a finding as much as a crash is.
//
// fail_exit ends the process through exit(), which would end the fuzzer.
// The message hook sees every message first: it lets the reader's own
// fatal outcome for an input ("Regex error reading ...", the pattern
// library giving up on a huge line) return to the target through
// siglongjmp, and treats every other fatal message, which no table may
// cause (a read, close or memory failure), as a finding.
#include <fcntl.h>
#include <setjmp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <syslog.h>
#include <unistd.h>

#include "exec/exec_state.h"
#include "log/log.h"
#include "settings/settings.h"
#include "stamp/stamp_state.h"
#include "table/table.h"
#include "table/table_inner.h"

// The entry points that libFuzzer (or the replay program) calls.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

char work_dir[] = "/tmp/oberlag-table-fuzz-XXXXXX";
char table_path[64];
int table_fd = -1;
int start_dir_fd = -1;
sigjmp_buf fatal_return;
int loading = 0;
int complaints_seen = 0;

char pattern_a[] = "[a-m]*";
char pattern_b[] = "*";
char* patterns[] = {pattern_a, pattern_b, nullptr};

[[noreturn]] void finding(const char* what, int line) {
  fprintf(stderr, "table_fuzz: %s (line %d)\n", what, line);
  abort();
}

void on_message(int level, const char* text, const char* reason) {
  if (level != LOG_ERR) return;
  if (strncmp(text, "Regex error reading ", 20) == 0 && loading) siglongjmp(fatal_return, 1);
  // The reader's complaints name the table or begin "Invalid syntax".
  if (strncmp(text, table_path, strlen(table_path)) == 0 ||
      strncmp(text, "Invalid syntax in ", 18) == 0) {
    complaints_seen++;
    return;
  }
  fprintf(stderr, "table_fuzz: fatal message: %s%s%s\n", text, reason != nullptr ? ": " : "",
          reason != nullptr ? reason : "");
  abort();
}

void release_arena(arena* a) {
  // The program keeps its arenas until exit; here each input's memory is
  // handed back so that only a real leak is reported.
  rewind_arena(a);
  free(a->chunks);
  init_arena(a);
}

int has_byte(const char* s, const char* set) { return strpbrk(s, set) != nullptr; }

void check_lists() {
  int last_line = 0;
  env_record* env_seen_last = nullptr;
  for (env_record* e = first_env_rec; e != nullptr; e = e->next_rec) {
    const char* eq = strchr(e->assignment, '=');
    if (eq == nullptr || eq == e->assignment) finding("assignment without name", 0);
    for (const char* p = e->assignment; p < eq; p++)
      if (*p == ' ' || *p == '\t') finding("blank in assignment name", 0);
    if (e->next_rec == nullptr && e != env_list_tail) finding("env tail", 0);
    env_seen_last = e;
  }
  if (env_seen_last != env_list_tail) finding("env tail", 0);

  job_record* seen_last = nullptr;
  for (job_record* j = first_job_rec; j != nullptr; j = j->next_rec) {
    if (j->line_no <= last_line || j->line_no > cur_line) finding("line order", j->line_no);
    last_line = j->line_no;
    if (j->name[0] == '\0' || has_byte(j->name, " \t/")) finding("bad identifier", j->line_no);
    if (j->shell_command[0] == '\0' || j->shell_command[0] == ' ' || j->shell_command[0] == '\t')
      finding("bad command", j->line_no);
    if (j->delay_min < 0) finding("negative delay", j->line_no);
    if (j->period_kind == period_numeric) {
      if (j->period_days < 0) finding("negative period", j->line_no);
    } else if (j->period_kind == period_monthly || j->period_kind == period_yearly) {
      if (j->period_days != 0) finding("named period with days", j->line_no);
    } else {
      finding("period kind", j->line_no);
    }
    int want = -1;
    for (int i = 0; i < settings.nargs && want == -1; i++)
      if (i == 0 ? (j->name[0] >= 'a' && j->name[0] <= 'm') : 1) want = i;
    if (j->arg_index != want) finding("arg_index", j->line_no);
    if (stamp_of(j)->stamp_fd != -1 || exec_of(j)->out_fd != -1 || exec_of(j)->run_pid != 0 ||
        exec_of(j)->mail_pid != 0)
      finding("record not initialised", j->line_no);
    seen_last = j;
  }
  if (seen_last != job_list_tail) finding("job tail", 0);
}

void remove_work_dir() { rmdir(work_dir); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (mkdtemp(work_dir) == nullptr) {
    perror("mkdtemp");
    exit(1);
  }
  atexit(remove_work_dir);
  table_fd = memfd_create("oberlagtab", MFD_CLOEXEC);
  if (table_fd == -1) {
    perror("memfd_create");
    exit(1);
  }
  snprintf(table_path, sizeof table_path, "/proc/self/fd/%d", table_fd);
  start_dir_fd = open(work_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (start_dir_fd == -1) {
    perror(work_dir);
    exit(1);
  }
  settings.oberlagtab = table_path;
  settings.spooldir = work_dir;
  settings.args = patterns;
  settings.nargs = 2;
  message_hook = on_message;
  // The complaints of -T about jobs that could never be executed, too.
  // They weigh the environment the reader finds: one of its own, so that
  // an input does the same whatever started the fuzzer.
  static char path_entry[] = "PATH=/usr/bin:/bin";
  static char* own_environment[] = {path_entry, nullptr};
  environ = own_environment;
  report_unrunnable = 1;
  init_arena(&table_arena);
  init_arena(&line_arena);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (ftruncate(table_fd, 0) == -1 ||
      (size > 0 && pwrite(table_fd, data, size, 0) != static_cast<ssize_t>(size))) {
    perror(table_path);
    abort();
  }
  // The reader's stream gets the lowest free descriptor; after a fatal
  // return it is still open and has to be closed here.
  int stream_fd = dup(0);
  if (stream_fd == -1 || close(stream_fd) == -1) abort();

  complaints_seen = 0;
  int before = complaints;
  loading = 1;
  if (sigsetjmp(fatal_return, 0) == 0) {
    load_table(start_dir_fd, start_dir_fd);
    loading = 0;
    check_lists();
    if (complaints - before != complaints_seen) finding("complaints count", cur_line);
  } else {
    loading = 0;
    if (close(stream_fd) == -1) abort();
  }

  first_job_rec = job_list_tail = nullptr;
  first_env_rec = env_list_tail = nullptr;
  release_arena(&line_arena);
  release_arena(&table_arena);
  return 0;
}
