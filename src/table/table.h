// The job table: records of jobs and environment assignments, and the
// reader of the table file.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "arena/arena.h"
#include "calendar/calendar.h"

struct env_record {
  char* assignment;  // "name=value", handed to the jobs by reference
  env_record* next_rec;
  // For the launch, which moves the environment from one job's place in
  // the table to another's (see exec/exec.h).
  size_t len;             // of assignment
  int ordinal;            // 1 for the first assignment of the table
  int slot;               // the variable's place in the jobs' environment
  env_record* prev_same;  // the assignment of the same name above, or none
};

// A job as the table gives it; nothing changes it after loading.  What
// the modules above keep for a job while it runs (stamp's descriptor
// and counters, exec's process state, record's keeper) is theirs,
// reached by job_no (see job_slots).
struct job_record {
  int period_days;  // 0 for a named period
  int period_kind;  // period_numeric, period_monthly or period_yearly
  int delay_min;
  char* name;  // also the timestamp file's name in the spool directory
  char* shell_command;
  int line_no;    // logical line of the table, from 1
  int arg_index;  // first pattern of args that matches name, or -1
  int job_no;     // the job's place in the list, from 0
  job_record* next_rec;
  env_record* env_upto;  // last assignment above the job's line, or none
  // Lines with one identifier share one timestamp file, and so one lock
  // and one run record: it is opened once, on the first of them in table
  // order (the owner), and only the owner's stamp state and record are
  // used.  The file is written once, when the last of the lines selected
  // in the run has ended, and only if every one of them ran to its end.
  job_record* stamp_owner;
  // The job's time limit in seconds, from the last JOB_TIMEOUT above its
  // line; 0 for none.
  int64_t time_limit;
};

static_assert(std::is_trivially_copyable_v<job_record>);
static_assert(std::is_trivially_copyable_v<env_record>);

constexpr const char* shell_path = "/bin/sh";

extern job_record* first_job_rec;
extern job_record* job_list_tail;
// The jobs in the list, and how many times load_table has run.
extern int job_count;
extern int table_loads;
// The jobs in the list whose identifier matches a pattern (arg_index
// not -1): those that a run may select, or that oberlag-status shows.
int matching_job_count();
extern env_record* first_env_rec;
extern env_record* env_list_tail;
// The records of the table and of the run, until exit.
extern arena table_arena;

// Reads oberlagtab (relative to start_dir_fd) into the two lists; the
// spool directory spool_dir_fd decides which identifiers can name a
// timestamp file there.  Malformed lines are reported and counted; open,
// read and close failures end the program.  Every job's stamp_owner is
// set on return.
void load_table(int start_dir_fd, int spool_dir_fd);

// The number of logical lines read so far by load_table.
extern int cur_line;

// The longest logical line that could ever run: twice the longest string
// a program can be given, room enough for a job of the longest command
// or an assignment of the longest value with all their fields.  A longer
// line is refused without being matched, so that what reading costs
// stays in proportion to it: a comment or blank line is ignored, any
// other line reported and skipped.
size_t longest_table_line();

// When set (by -T and oberlag-status), load_table also reports each job
// that could never be executed: its command too long, or its environment
// (the one the program was started with and the assignments above the
// job's line) too large.  A run gives such a job up when it is due.
extern int report_unrunnable;

// The environment that the program was started with, as load_table
// found it (its own copy of the array), and how many places the jobs'
// environment has: those, then one for each variable that only the
// table assigns, in the order of their first assignments.
extern char** start_environ;
extern int start_environ_count;
extern int environ_slots;

// When set, load_table shows it each logical line, whole, before the
// line is classified: for tools that look closer at a table.  A line
// longer than longest_table_line() is shown as its first that many bytes
// followed by its last byte.
extern void (*table_line_hook)(int line_no, const char* line);

// What the kernel lets a program be given, as execve measures it: each
// argument and environment string, its NUL included, at most 32 pages;
// the program's path, every argument and environment string with their
// NULs and a pointer for each argument and environment string, together
// at most a quarter of the stack limit (at least 128 KiB, at most 6 MiB).
struct exec_size {
  size_t string_bytes;  // NULs included
  size_t pointers;
};
// The longest string a program can be given, its NUL not counted.
size_t longest_exec_string();
// The most that strings and pointers together may take.
size_t exec_space();
// The bytes that an exec of that size takes, pointers included.
size_t exec_bytes(const exec_size* s);
int exec_fits(const exec_size* s);
// Executing the job's shell (shell_path -c command) with an environment
// of env_bytes bytes (NULs included) in env_count strings.
exec_size shell_exec_size(const job_record* job, size_t env_bytes, size_t env_count);

// The state that a module above keeps for each job of the table, one T
// per job_no, from table_arena: made at the first use after a load, each
// slot a copy of blank.  A job numbered beyond the table (one that was
// not loaded) gets a slot too.
template <typename T>
struct job_slots {
  T* slot;
  int count;
  int loads;  // the table_loads it was made for
};

template <typename T>
T* job_slot(job_slots<T>* s, const job_record* job, const T& blank) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (s->slot == nullptr || s->loads != table_loads || job->job_no >= s->count) {
    int keep = s->slot != nullptr && s->loads == table_loads ? s->count : 0;
    int count = job_count > job->job_no ? job_count : job->job_no + 1;
    // NOLINTNEXTLINE(bugprone-sizeof-expression): a slot may be a pointer
    auto* slot = static_cast<T*>(arena_alloc(&table_arena, sizeof(T) * count));
    for (int i = 0; i < count; i++) slot[i] = i < keep ? s->slot[i] : blank;
    *s = {.slot = slot, .count = count, .loads = table_loads};
  }
  return &s->slot[job->job_no];
}
