/*
 * Defines process-wide globals with their initial values; start-up later fills in the saved
 * process state and the start date.
 */
#include "driver/driver.h"

const char* oberlagtab = nullptr;
const char* spooldir = nullptr;
int serialize = 0;
int force = 0;
int now = 0;
int no_daemon = 0;
int quiet = 0;
int update_only = 0;
int testing_only = 0;
char** args = nullptr;
int nargs = 0;

const char* mail_charset = nullptr;
const char* program_name = "oberlag";
mode_t old_umask = 0;
sigset_t old_sigmask;
pid_t primary_pid = 0;
rlimit old_nofile_limit = {0, 0};
int nofile_raised = 0;
int sigpipe_was_ignored = 0;
int in_background = 0;

// Local time, converted from struct tm: tm_year 124 and tm_mon 0 become 2024 and 1.
int year = 0;
int month = 0;
int day_of_month = 0;
int day_now = 0;
int64_t started_at = 0;
