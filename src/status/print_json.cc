#include <cstdio>

#include "driver/driver.h"
#include "status/status.h"

namespace {

const char* stamp_state_name(int state) {
  switch (state) {
    case stamp_empty: return "empty";
    case stamp_date: return "date";
    case stamp_garbled: return "garbled";
    case stamp_unreadable: return "unreadable";
    case stamp_blocked: return "blocked";
    default: return "absent";
  }
}

void put_text_or_null(const char* text) {
  if (text == nullptr)
    fputs("null", stdout);
  else
    put_json_string(text);
}

void put_day_or_null(int day) {
  if (day == -1) {
    fputs("null", stdout);
    return;
  }
  char text[24];
  format_day(day, text, sizeof text);
  put_json_string(text);
}

void put_row(const status_row* row) {
  const job_record* job = row->job;
  char period[24];
  format_period(job, period, sizeof period);
  fputs("{\"name\":", stdout);
  put_json_string(job->name);
  printf(",\"line\":%d,\"period\":", job->line_no);
  put_json_string(period);
  fputs(",\"period_days\":", stdout);
  if (job->period_kind == period_numeric)
    printf("%d", job->period_days);
  else
    fputs("null", stdout);
  printf(",\"delay_min\":%d,\"stamp\":\"%s\",\"stamp_kind\":", job->delay_min,
         stamp_state_name(row->stamp.state));
  put_text_or_null(row->stamp.kind == kind_none ? nullptr
                                                : kind_names[row->stamp.kind]);
  fputs(",\"last_run\":", stdout);
  put_day_or_null(row->stamp.state == stamp_date ? row->stamp.last : -1);
  printf(",\"due\":%s,\"next_due\":",
         row->due == -1 ? "null" : row->due ? "true" : "false");
  put_day_or_null(row->next_due);
  fputs(",\"overdue_days\":", stdout);
  if (row->overdue == -1)
    fputs("null", stdout);
  else
    printf("%d", row->overdue);
  printf(",\"running\":%s,\"pid\":",
         !row->stamp.lock_known ? "null" : row->stamp.locked ? "true" : "false");
  if (row->stamp.lock_pid == 0)
    fputs("null", stdout);
  else
    printf("%d", row->stamp.lock_pid);
  putchar('}');
}

}  // namespace

void print_json() {
  fputs("{\"date\":", stdout);
  put_day_or_null(report_day);
  fputs(",\"table\":", stdout);
  put_json_string(oberlagtab);
  fputs(",\"spool\":", stdout);
  put_json_string(spooldir);
  fputs(",\n\"jobs\":[", stdout);
  for (int r = 0; r < nrows; r++) {
    fputs(r == 0 ? "\n" : ",\n", stdout);
    put_row(&rows[r]);
  }
  fputs("],\n\"warnings\":[", stdout);
  for (table_warning* w = first_warning; w != nullptr; w = w->next) {
    fputs(w == first_warning ? "\n" : ",\n", stdout);
    printf("{\"line\":%d,\"text\":", w->line_no);
    put_json_string(w->text);
    putchar('}');
  }
  fputs("]}\n", stdout);
}
