// The selection of a run: which jobs of the table take part, and the
// order in which they are launched.  What a due test does to a job's
// stamp, record and log is not this module's: the caller gives it.
#pragma once

struct job_record;

// The jobs of this run in launch order, from table_arena, until exit.
extern job_record** job_array;
extern int njobs;

// Fills job_array and njobs with the jobs that match a pattern, in table
// order, each of them only when `take` (the due test of a normal run)
// says 1 for it, or every one of them without a `take` (-u and -T); then
// sorts them.  `take` sees the candidates in table order.
void select_jobs(int (*take)(job_record* job));

// The launch order: pattern index (with -n), delay, table line.
int job_order(const job_record* a, const job_record* b);
