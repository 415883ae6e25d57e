// --json: the report as one JSON document.
#include <cstdio>

#include "settings/settings.h"
#include "status/printers.h"
#include "status/status.h"

namespace {

// Any state without a case of its own comes out as "absent", so a state added to the enum needs a
// case here to be told apart.
const char* stamp_state_name(stamp_shows state) {
  switch (state) {
    case stamp_empty:
      return "empty";
    case stamp_date:
      return "date";
    case stamp_garbled:
      return "garbled";
    case stamp_unreadable:
      return "unreadable";
    case stamp_blocked:
      return "blocked";
    default:
      return "absent";
  }
}

// Callers pass a null pointer to say that a value does not apply. It becomes the bare word null,
// whereas an empty string still goes to put_json_string.
void put_text_or_null(const char* text) {
  if (text == nullptr)
    fputs("null", stdout);
  else
    put_json_string(text);
}

// A day of -1 means none, unlike the times below, where 0 and less do. Every other day is written
// as a quoted ISO date.
void put_day_or_null(int day) {
  if (day == -1) {
    fputs("null", stdout);
    return;
  }
  char text[24];
  format_iso_day(day, text, sizeof text);
  put_json_string(text);
}

// Times are seconds since the epoch; 0 in a record is "not known".
void put_time_or_null(int64_t t) {
  if (t <= 0)
    fputs("null", stdout);
  else
    printf("%lld", static_cast<long long>(t));
}

// The flag is separate from n because 0 can be a real value. The caller's n is evaluated even when
// known is 0, so the expression passed must be valid in both cases.
void put_number_or_null(int known, long long n) {
  if (known)
    printf("%lld", n);
  else
    fputs("null", stdout);
}

// The last runs that ended, newest first, as the last_ members give the
// last of them.
void put_history(const run_record* r) {
  fputs(",\"history\":[", stdout);
  for (int i = 0; i < r->nhistory; i++) {
    const run_entry& e = r->history[i];
    // An entry that was skipped or has no start time still shows its end and result, but its
    // start, duration, output size and mail members come out as null.
    int ran = e.result != result_skipped && e.start != 0;
    printf("%s{\"start\":", i == 0 ? "" : ",");
    put_time_or_null(ran ? e.start : 0);
    fputs(",\"end\":", stdout);
    put_time_or_null(e.end);
    fputs(",\"duration\":", stdout);
    // The end can lie before the start if the clock was set back: start 1000 and end 1090 give 90,
    // but start 1000 and end 940 give 0, not -60.
    put_number_or_null(ran, e.end > e.start ? e.end - e.start : 0);
    fputs(",\"result\":", stdout);
    put_json_string(result_names[e.result]);
    fputs(",\"exit_status\":", stdout);
    // The result decides what e.code means and so which member it fills: code 9 with result_exit
    // is exit_status 9, while a result that code_is_signal accepts makes it signal 9.
    put_number_or_null(e.result == result_ok || e.result == result_exit, e.code);
    fputs(",\"signal\":", stdout);
    put_number_or_null(code_is_signal(e.result) && e.code > 0, e.code);
    fputs(",\"output_bytes\":", stdout);
    // 0 is a real size, that of a run which wrote nothing; a negative one becomes null.
    put_number_or_null(ran && e.output_bytes >= 0, e.output_bytes);
    fputs(",\"mail\":", stdout);
    put_text_or_null(ran ? mail_names[e.mail] : nullptr);
    // Where its output went: mailed, kept with the record, or both.
    printf(",\"mailed\":%s,\"kept\":%s",
           !ran                  ? "null"
           : e.mail == mail_sent ? "true"
                                 : "false",
           !ran         ? "null"
           : e.kept > 0 ? "true"
                        : "false");
    fputs(",\"line\":", stdout);
    put_number_or_null(e.line > 0, e.line);
    putchar('}');
  }
  putchar(']');
}

// The processes found holding the lock of an open file description,
// which F_GETLK does not name: the lowest pid with its command and how
// many more; null when none was found.  Whether some processes could not
// be looked at (a reader without root), so that a holder may be unnamed.
void put_lock_holder(const stamp_probe* s) {
  fputs(",\"lock_holder\":", stdout);
  if (s->nholders == 0) {
    fputs("null", stdout);
  } else {
    printf("{\"pid\":%d,\"command\":", s->holders[0]);
    put_text_or_null(s->holder_command[0] != '\0' ? s->holder_command : nullptr);
    printf(",\"others\":%d}", s->more_holders);
  }
  fputs(",\"lock_holders_hidden\":", stdout);
  // True or false is given only when the lock is held and its holders were looked for; otherwise
  // the question has no answer and the member is null.
  fputs(!s->locked || !s->holders_looked ? "null" : s->holders_hidden ? "true" : "false", stdout);
}

// What the record says: the run in hand while it is selected or started,
// and the last run that ended.
void put_record(const status_row* row) {
  const run_record* r = &row->record;
  fputs(",\"state\":", stdout);
  // States from nrun_states upward have no name. The comparison turns them into null and keeps the
  // index from running past the end of run_state_names.
  put_text_or_null(row->state < nrun_states ? run_state_names[row->state] : nullptr);
  // This tests the record's own state, while the member above shows row->state, the report's view
  // of the job. The members of the current run are null unless the record has one in hand.
  int active = r->state == state_selected || r->state == state_started;
  fputs(",\"planned_start\":", stdout);
  put_time_or_null(active ? r->planned_start : 0);
  fputs(",\"start\":", stdout);
  put_time_or_null(r->state == state_started ? r->start : 0);
  fputs(",\"job_pid\":", stdout);
  put_number_or_null(r->state == state_started && r->pid > 0, r->pid);
  // Two conditions govern the last_ members. ended says that some result was recorded, took that
  // the run also has a duration; a job that was skipped can therefore show last_end while
  // last_start is null.
  int ended = r->last_result != result_none;
  int64_t took = last_duration(r);  // -1 also when the run never started
  fputs(",\"last_result\":", stdout);
  put_text_or_null(ended ? result_names[r->last_result] : nullptr);
  fputs(",\"last_exit_status\":", stdout);
  put_number_or_null(r->last_result == result_ok || r->last_result == result_exit, r->last_code);
  fputs(",\"last_signal\":", stdout);
  put_number_or_null(code_is_signal(r->last_result) && r->last_code > 0, r->last_code);
  fputs(",\"last_start\":", stdout);
  put_time_or_null(took == -1 ? 0 : r->last_start);
  fputs(",\"last_end\":", stdout);
  put_time_or_null(ended ? r->last_end : 0);
  fputs(",\"last_duration\":", stdout);
  put_number_or_null(took != -1, took);
  fputs(",\"last_output_bytes\":", stdout);
  put_number_or_null(took != -1 && r->last_output_bytes >= 0, r->last_output_bytes);
  fputs(",\"output_kept\":", stdout);
  // A count of 0 is printed as 0; null is left for a job whose record has no state at all.
  put_number_or_null(r->state != state_none, r->output_kept);
  fputs(",\"last_mail\":", stdout);
  put_text_or_null(took == -1 ? nullptr : mail_names[r->last_mail]);
  fputs(",\"last_success\":", stdout);
  put_time_or_null(r->last_success);
  fputs(",\"last_line\":", stdout);
  put_number_or_null(ended && r->last_line > 0, r->last_line);
  fputs(",\"last_reason\":", stdout);
  put_text_or_null(r->last_result == result_skipped && r->last_reason[0] != '\0' ? r->last_reason
                                                                                 : nullptr);
  fputs(",\"first_seen\":", stdout);
  put_time_or_null(r->first_seen);
  // A job skipped because another process held its lock.
  fputs(",\"locked_since\":", stdout);
  put_time_or_null(r->state == state_locked ? r->locked_since : 0);
  fputs(",\"locked_at\":", stdout);
  put_time_or_null(r->state == state_locked ? r->locked_at : 0);
  put_history(r);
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
  // Only a numeric period has a fixed number of days; for the other kinds the text in "period" is
  // the one description given.
  if (job->period_kind == period_numeric)
    printf("%d", job->period_days);
  else
    fputs("null", stdout);
  printf(",\"delay_min\":%d,\"time_limit\":", job->delay_min);
  put_number_or_null(job->time_limit > 0, job->time_limit);
  printf(",\"stamp\":\"%s\",\"stamp_kind\":", stamp_state_name(row->stamp.state));
  put_text_or_null(row->stamp.kind == kind_none ? nullptr : kind_names[row->stamp.kind]);
  fputs(",\"last_run\":", stdout);
  put_day_or_null(last_run_day(row));
  fputs(",\"due_from\":", stdout);
  put_text_or_null(row->due_from == due_from_stamp    ? "stamp"
                   : row->due_from == due_from_record ? "record"
                                                      : nullptr);
  // due has three values, and -1 must be tested first, since it would otherwise count as true.
  printf(",\"due\":%s,\"next_due\":", row->due == -1 ? "null" : row->due ? "true" : "false");
  put_day_or_null(row->next_due);
  fputs(",\"overdue_days\":", stdout);
  // 0 means not overdue and is printed as a number; only -1 becomes null.
  put_number_or_null(overdue_or_zero(row) != -1, overdue_or_zero(row));
  printf(",\"running\":%s,\"pid\":", !row->stamp.lock_known ? "null"
                                     : row->stamp.locked    ? "true"
                                                            : "false");
  // The scheduler's lock names no process; the run that the record says
  // holds it does, as long as the lock explains it.
  pid_t holder = row->stamp.lock_pid;
  // The sources are tried in turn, each only while holder is still 0: the pid from the lock, the
  // scheduler in the record, then the first holder found. With lock_pid 0, scheduler_pid 412 and
  // holders[0] 977, the member shows 412. Requiring a held lock keeps a pid left in an old record
  // from being reported.
  if (holder == 0 && row->stamp.locked && (row->state == run_waiting || row->state == run_running))
    holder = row->record.scheduler_pid;
  if (holder == 0 && row->stamp.nholders > 0) holder = row->stamp.holders[0];
  if (holder == 0)
    fputs("null", stdout);
  else
    printf("%d", holder);
  put_lock_holder(&row->stamp);
  put_record(row);
  putchar('}');
}

}  // namespace

// Every row gets an object, including rows that repeat an identifier, so a reader of the document
// must not take names as unique keys; the line member tells them apart.
void print_json() {
  fputs("{\"date\":", stdout);
  put_day_or_null(report_day);
  fputs(",\"table\":", stdout);
  put_json_string(settings.oberlagtab);
  fputs(",\"spool\":", stdout);
  put_json_string(settings.spooldir);
  fputs(",\"records\":", stdout);
  put_text_or_null(records_in_use ? settings.recorddir : nullptr);
  fputs(",\"records_refused\":", stdout);
  put_text_or_null(records_refused);
  fputs(",\n\"jobs\":[", stdout);
  for (int r = 0; r < nrows; r++) {
    // The separator goes before each element, not after it, because JSON allows no trailing comma.
    // With no rows the array is simply empty.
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
