#include <cstdio>

#include "record/record.h"

namespace {

// Appends "key=value" lines to buf; len becomes -1 once one does not fit.
struct writer {
  char* buf;
  int size;
  int len;
  void put(const char* key, const char* value) {
    if (len < 0) return;
    int n = snprintf(buf + len, static_cast<size_t>(size - len), "%s=%s\n", key, value);
    len = n < 0 || n >= size - len ? -1 : len + n;
  }
  // A value at or below `none` is not known, and left empty.
  void put_number(const char* key, int64_t n, int64_t none) {
    char text[24] = "";
    if (n > none) snprintf(text, sizeof text, "%lld", static_cast<long long>(n));
    put(key, text);
  }
};

}  // namespace

int format_record(const run_record* r, char* buf, int size) {
  writer w{buf, size, 0};
  w.put_number("version", record_version, 0);
  w.put("state", state_names[r->state]);
  w.put_number("scheduler_pid", r->scheduler_pid, 0);
  w.put_number("planned_start", r->planned_start, 0);
  w.put_number("pid", r->pid, 0);
  w.put_number("start", r->start, 0);
  int ended = r->last_result != result_none;
  int ran = ended && r->last_result != result_skipped;
  w.put_number("last_start", ran ? r->last_start : 0, 0);
  w.put_number("last_end", ended ? r->last_end : 0, 0);
  // A clock set back during the run gives no negative duration.
  int64_t duration = r->last_end > r->last_start ? r->last_end - r->last_start : 0;
  w.put_number("last_duration", ran ? duration : -1, -1);
  w.put("last_result", result_names[r->last_result]);
  int exited = r->last_result == result_ok || r->last_result == result_exit;
  w.put_number("last_exit_status", exited ? r->last_code : -1, -1);
  w.put_number("last_signal", r->last_result == result_signal ? r->last_code : -1, -1);
  w.put_number("last_output_bytes", ran ? r->last_output_bytes : -1, -1);
  w.put("last_mail", ran ? mail_names[r->last_mail] : "");
  w.put_number("last_success", r->last_success, 0);
  return w.len;
}
