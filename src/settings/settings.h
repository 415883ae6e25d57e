// The settings of a run: the command line and the start date, fixed
// during start-up and only read afterwards.  Every module may read them;
// this header needs nothing else of the program.
#pragma once

#include <sys/types.h>

#include <cstdint>

// From the command line.
extern const char* oberlagtab;  // the table: -t, or /etc/oberlagtab
extern const char* spooldir;    // the timestamps: -S, or /var/spool/oberlag
extern const char* recorddir;   // run records: -r, or null for none
extern int serialize;           // -s (and -n): one job at a time
extern int force;               // -f: due whatever the timestamp says
extern int no_delays;           // -n: no delays, jobs grouped by pattern
extern int no_daemon;           // -d: stay in the foreground
extern int quiet;               // -q: no notices on standard error
extern int update_only;         // -u: write timestamps, run nothing
extern int testing_only;        // -T: test the table, run nothing
extern char** args;             // job-name patterns, or the one pattern "*"
extern int nargs;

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

// Makes the last -t and -S arguments (null when not given), or their
// defaults, oberlagtab and spooldir, and the operands from argv[first]
// on the job patterns (the one pattern "*" when there are none).  The
// strings are used where they are; argv lives until exit.
void settle_paths_and_patterns(const char* table_arg, const char* spool_arg, int argc, char** argv,
                               int first);
