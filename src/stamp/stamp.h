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

// Opens, creating it if missing, the job's timestamp file in the
// current (spool) directory into stamp_fd, close-on-exec, owned by the
// real user and group, mode 0600.  Every failure ends the program.
void open_stamp_file(job_record* job);

// 1 when the job is due and its lock is now held through stamp_fd; 0
// when it is not due or another instance holds the lock (stamp_fd
// closed).  Honours force.  Failures end the program.
int job_is_due(job_record* job);

// Writes the start date into stamp_fd (9 bytes) and leaves it open.
void write_stamp(job_record* job);

// Closes stamp_fd, which releases the job's lock.
void release_lock(job_record* job);

// open_stamp_file, write_stamp and close, without any lock.
void stamp_without_running(job_record* job);
