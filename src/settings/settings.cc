// The settings of a run, with their values before the command line is read.
#include "settings/settings.h"

const char* oberlagtab = nullptr;
const char* spooldir = nullptr;
const char* recorddir = nullptr;
int serialize = 0;
int force = 0;
int no_delays = 0;
int no_daemon = 0;
int quiet = 0;
int update_only = 0;
int testing_only = 0;
char** args = nullptr;
int nargs = 0;

const char* mail_charset = nullptr;
const char* program_name = "oberlag";
pid_t primary_pid = 0;

int year = 0;
int month = 0;
int day_of_month = 0;
int day_now = 0;
int64_t started_at = 0;

// The build passes the version of the project in.
const char program_version[] = "Oberlag " OBERLAG_VERSION;

void settle_paths_and_patterns(const char* table_arg, const char* spool_arg, int argc, char** argv,
                               int first) {
  oberlagtab = table_arg != nullptr ? table_arg : "/etc/oberlagtab";
  spooldir = spool_arg != nullptr ? spool_arg : "/var/spool/oberlag";
  static char* all_jobs[] = {const_cast<char*>("*"), nullptr};
  if (first < argc) {
    args = argv + first;
    nargs = argc - first;
  } else {
    args = all_jobs;
    nargs = 1;
  }
}
