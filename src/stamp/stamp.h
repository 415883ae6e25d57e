// Calendar arithmetic on serial day numbers, and the per-job timestamp
// files with their due test and lock.
#pragma once

struct job_record;

// Days of January to December; February is always 28 here and every
// user adds the leap day itself.
constexpr int month_lengths[12] = {31, 28, 31, 30, 31, 30,
                                   31, 31, 30, 31, 30, 31};

int is_leap_year(int year);

// Serial day number of a proleptic Gregorian date (1 for 0001-01-01),
// or -1 for a date that does not exist or lies beyond year 5867441.
int serial_day(int year, int month, int day);

// Days of the month before month (1..12) of year, of that month itself,
// and of the year.
int prev_month_length(int year, int month);
int month_length(int year, int month);
int year_length(int year);

// Lengths measured from the local date at the moment of the call.
int days_in_prev_month();
int days_in_cur_month();
int days_in_prev_year();
int days_in_cur_year();

// The last run recorded in the first bytes of a stamp file, as read:
// stamp_unknown when fewer than 8 bytes were read, 0 when the text does
// not convert to a date, -1 for an impossible date, else its serial day.
constexpr int stamp_unknown = -2;
int stamp_last_run(const char* bytes, int nread);

// Whether a job whose last run is `last` has reached its period on day
// `today`.  prev and cur are the lengths (previous and current month or
// year) that the named periods are measured against; they are ignored
// for a numeric period.  last may be 0 or -1 (see stamp_last_run).
int period_elapsed(int period_kind, int period_days, int last, int today,
                   int prev, int cur);

// Every job's timestamp file is held through its stamp_owner, the first
// table line with the same identifier, so that lines sharing a file share
// one descriptor and one lock.  A failure that concerns one job is
// reported and counted, and the job is given up; the run goes on.

// Opens, creating it if missing, the job's timestamp file in the
// current (spool) directory into the owner's stamp_fd, close-on-exec,
// owned by the real user and group, mode 0600.  0, or -1 after reporting
// the failure (stamp_fd then closed).
int open_stamp_file(job_record* job);

// 1 when the job is due and the lock is held, with the job counted among
// its holders; 0 when it is not due, when another instance holds the lock,
// or after a reported failure.  Honours force.  The file stays open while
// a holder or an untested line of its identifier remains.
int job_is_due(job_record* job);

// Writes the start date into the file (9 bytes).  0, or -1 after
// reporting the failure.
int write_stamp(job_record* job);

// The job holds the lock no more; the last holder's release closes the
// file, which releases the lock.
void release_lock(job_record* job);

// open_stamp_file, write_stamp and close, without any lock.  0, or -1
// after reporting the failure.
int stamp_without_running(job_record* job);
