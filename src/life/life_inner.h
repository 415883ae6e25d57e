// What the files of life use of each other: the events of a job's life,
// what each is told, and the one call that tells one.  life.h is what the
// rest of the program may use.
#pragma once

#include <sys/types.h>

#include <cstdint>

struct job_record;

enum life_event : int {
  ev_selected,               // due, and locked for this run
  ev_locked_elsewhere,       // due, and another instance holds its lock
  ev_given_up_at_selection,  // its due test failed
  ev_launched,               // its shell runs
  ev_given_up_at_launch,     // its launch failed
  ev_taken_meanwhile,        // another instance took it while its lock was given back
  ev_ended,                  // its shell has ended
  ev_mail_ended,             // its mailer has ended
  ev_stopped_before_start,   // a stop came before its launch
  ev_updated,                // -u stamps it
  nlife_events
};

// What an event is told, each field by the events that need it.
struct life_facts {
  int64_t planned_start;  // ev_selected: the run's start plus its delay
  const char* reason;     // given up: the error that cost it its run
  pid_t pid;              // ev_launched
  int64_t start;
  int status;    // ev_ended, ev_mail_ended: the child's wait status
  int how;       // ev_ended: ended_by_itself, ended_at_limit or ended_by_stop (exec.h)
  int64_t size;  // its output file's size, -1 when not known
  int mailed;    // that output is to be mailed
  int kept;      // and was kept in its record
  int mail;      // mail_none ... (record.h) as far as it is known
};

// Does what the event's row says, in order: 0, or -1 when a step failed
// (reported) and ended the row there.
int live(life_event event, job_record* job, life_facts* facts);
