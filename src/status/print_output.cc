// --output: what each job wrote in its last run, as its record keeps it.
#include <pwd.h>
#include <unistd.h>

#include <cstdio>

#include "settings/settings.h"
#include "status/printers.h"
#include "status/status.h"

int print_output() {
  int shown = 0, missing = 0;
  int jobs = 0;
  for (int r = 0; r < nrows; r++) jobs += rows[r].job->stamp_owner == rows[r].job;
  // Escaped for a terminal, which the output could otherwise command;
  // a pipe or a file gets the bytes as the job wrote them.
  int terminal = isatty(STDOUT_FILENO);
  for (int r = 0; r < nrows; r++) {
    const job_record* job = rows[r].job;
    // Lines that share an identifier share its record.
    if (job->stamp_owner != job) continue;
    char* bytes;
    uid_t owner;
    int64_t len = read_run_output(job, &bytes, &owner);
    if (len == output_private) {
      // What a job printed is its scheduler's user's to read; the record
      // says that and how much was kept, to everyone.
      const passwd* pw = getpwuid(owner);
      if (pw != nullptr)
        fprintf(stderr, "%s: kept output of job `%s' is readable by %s only\n", program_name,
                shown_as_text(job->name), shown_as_text(pw->pw_name));
      else
        fprintf(stderr, "%s: kept output of job `%s' is readable by user %u only\n", program_name,
                shown_as_text(job->name), static_cast<unsigned>(owner));
      missing++;
      continue;
    }
    if (len == -1) {
      fprintf(stderr, "%s: no output of the last run of job `%s' is kept\n", program_name,
              shown_as_text(job->name));
      missing++;
      continue;
    }
    // Several jobs, each under its name, as tail(1) heads its files.
    if (jobs > 1) printf("%s==> %s <==\n", shown++ > 0 ? "\n" : "", shown_as_text(job->name));
    if (terminal)
      put_shown_output(bytes, static_cast<size_t>(len));
    else
      fwrite(bytes, 1, static_cast<size_t>(len), stdout);
  }
  return missing > 0 ? 1 : 0;
}
