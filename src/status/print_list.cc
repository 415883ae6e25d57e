// --list: the identifiers of the table's jobs, for a shell's completion.
#include <cstdio>

#include "status/printers.h"
#include "table/table.h"

void print_list() {
  // Lines that share an identifier share its timestamp; the first of them
  // stands for the others.
  for (const job_record* j = first_job_rec; j != nullptr; j = j->next_rec)
    if (j->arg_index != -1 && j->stamp_owner == j) printf("%s\n", j->name);
}
