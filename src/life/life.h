// A job's life in a run, told in one place.  Each event of it (found due,
// locked by another, given up, launched, taken by another meanwhile,
// ended, its mail ended, stopped before its start, stamped by -u) is one
// row of the table in events.cc, which lists in order what the event does
// to the job's timestamp (stamp/), its run record (record/), its processes
// (exec/) and the log.  The driver calls what is below; those modules each
// do their own part and know nothing of the story.
#pragma once

struct job_record;

// Failures that cost one job its run, its timestamp or its mail in this
// run: a run that had any ends with exit status 1.
extern int job_failures;
// Jobs launched in this run; a job given up is not.
extern int started_jobs;
// Jobs that ended with an exit status other than 0, by a signal, at their
// time limit or by a stop's grace: what -e makes the run's exit status say.
extern int jobs_ended_badly;

// The due tests of a normal run, in table order, each job's event told
// (its lock and record); job_array (select/select.h) holds the due jobs
// then, in launch order.
void select_due_jobs();

// -u: the start date written into the timestamp of each job of job_array,
// its record told, and the notice; 0 when every one was written, else 1.
int update_timestamps();

// What start_job returns.  launch_started: the job runs.  launch_not_started:
// a failure (reported) gave it up, or another instance took it meanwhile;
// it keeps its old timestamp.  launch_later: while jobs run, the
// descriptors that the job needs for its whole life are not free; nothing
// is changed, and it is to be launched again once a running job has
// ended.
constexpr int launch_started = 0;
constexpr int launch_not_started = 1;
constexpr int launch_later = 2;
int start_job(job_record* job);

// After a SIGCHLD: every job and mailer that has ended, the jobs in launch
// order, each one's event told.
void reap_children();

// A selected job that the orderly stop keeps from starting.
void stopped_before_start(job_record* job);

// Before the run loop waits while jobs are still to be launched: their
// records say that they are selected.
void before_wait();
