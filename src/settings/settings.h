// The settings of a run: the command line and the start date, fixed
// during start-up and only read afterwards.  Every module may read them;
// this header needs nothing else of the program.
#pragma once

#include <sys/types.h>

#include <cstdint>

// What the command line says, each with its value when it says nothing:
// one record that start-up fills and everything else reads.
struct run_settings {
  const char* oberlagtab = "/etc/oberlagtab";   // the table: -t
  const char* spooldir = "/var/spool/oberlag";  // the timestamps: -S
  const char* recorddir = nullptr;              // run records: -r, or none
  int serialize = 0;                            // -s (and -n): one job at a time
  int force = 0;                                // -f: due whatever the timestamp says
  int no_delays = 0;                            // -n: no delays, jobs grouped by pattern
  int no_daemon = 0;                            // -d: stay in the foreground
  int quiet = 0;                                // -q: no notices on standard error
  int update_only = 0;                          // -u: write timestamps, run nothing
  int testing_only = 0;                         // -T: test the table, run nothing
  int job_failure_status = 0;                   // -e: exit 2 when a job did not end well
  int64_t stop_grace = -1;                      // -g: seconds a stop lets running jobs go
                                                // on before it ends them; -1: for ever
  char** args = nullptr;                        // job-name patterns, or the one pattern "*"
  int nargs = 0;
};
extern run_settings settings;

// Fixed during start-up.
extern const char* mail_charset;  // the invoking locale's codeset
extern const char* program_name;  // identity in the log, prefix of errors
extern pid_t primary_pid;         // the scheduling process; 0 until known

// The start date, local time, and its serial day number.
extern int year;
extern int month;
extern int day_of_month;
extern int day_now;
extern int64_t started_at;  // seconds since the epoch

// "Oberlag" and the version, as the version text and the start notice
// give it.
extern const char program_version[];

// Makes the last -t and -S arguments, when given (else null),
// oberlagtab and spooldir, and the operands from argv[first] on the job
// patterns (the one pattern "*" when there are none).  The
// strings are used where they are; argv lives until exit.
void settle_paths_and_patterns(const char* table_arg, const char* spool_arg, int argc, char** argv,
                               int first);
