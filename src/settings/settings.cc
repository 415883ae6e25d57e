// The settings of a run and the facts of its start.
#include "settings/settings.h"

run_settings settings;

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
  if (table_arg != nullptr) settings.oberlagtab = table_arg;
  if (spool_arg != nullptr) settings.spooldir = spool_arg;
  static char* all_jobs[] = {const_cast<char*>("*"), nullptr};
  if (first < argc) {
    settings.args = argv + first;
    settings.nargs = argc - first;
  } else {
    settings.args = all_jobs;
    settings.nargs = 1;
  }
}
