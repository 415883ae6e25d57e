// The selection of a run: which jobs of the table take part, with their
// due tests and locks, and the order in which they are launched.
#pragma once

struct job_record;

// The jobs of this run in launch order, from table_arena, until exit.
extern job_record** job_array;
extern int njobs;

// Fills job_array and njobs: the jobs matching a pattern, and in a
// normal run only those that job_is_due locks; then sorts them.
void select_jobs();

// The launch order: pattern index (with -n), delay, table line.
int job_order(const job_record* a, const job_record* b);
