#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "record/record.h"

namespace {

// The index of word in names, or -1.
template <int N>
int index_of(const char* const (&names)[N], const char* word) {
  for (int i = 0; i < N; i++)
    if (strcmp(names[i], word) == 0) return i;
  return -1;
}

// A decimal number >= 0 that fills the whole text; -1 otherwise.
int64_t number_of(const char* text) {
  if (*text < '0' || *text > '9') return -1;
  errno = 0;
  char* end;
  long long n = strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0') return -1;
  return n;
}

}  // namespace

void clear_record(run_record* r) {
  r->state = state_none;
  r->scheduler_pid = 0;
  r->planned_start = 0;
  r->pid = 0;
  r->start = 0;
  r->last_start = 0;
  r->last_end = 0;
  r->last_result = result_none;
  r->last_code = 0;
  r->last_output_bytes = -1;
  r->last_mail = mail_none;
  r->last_success = 0;
}

namespace {

// The keys whose values are times (or other counts) of the record.
struct time_key {
  const char* key;
  int64_t run_record::*field;
};
constexpr time_key time_keys[] = {
    {"planned_start", &run_record::planned_start}, {"start", &run_record::start},
    {"last_start", &run_record::last_start},       {"last_end", &run_record::last_end},
    {"last_success", &run_record::last_success},
};

// One "key=value" line into *out; the exit status and the signal wait in
// *codes until the result is known.
void take_line(const char* key, const char* value, run_record* out, int* version, int64_t* codes) {
  int64_t n = number_of(value);
  for (const time_key& t : time_keys)
    if (strcmp(key, t.key) == 0) {
      out->*t.field = n > 0 ? n : 0;
      return;
    }
  if (strcmp(key, "version") == 0)
    *version = n > 0 && n < 1000 ? static_cast<int>(n) : 0;
  else if (strcmp(key, "state") == 0)
    out->state = index_of(state_names, value);
  else if (strcmp(key, "scheduler_pid") == 0)
    out->scheduler_pid = n > 0 && n < (1ll << 31) ? static_cast<pid_t>(n) : 0;
  else if (strcmp(key, "pid") == 0)
    out->pid = n > 0 && n < (1ll << 31) ? static_cast<pid_t>(n) : 0;
  else if (strcmp(key, "last_result") == 0)
    out->last_result = index_of(result_names, value);
  else if (strcmp(key, "last_exit_status") == 0)
    codes[0] = n;
  else if (strcmp(key, "last_signal") == 0)
    codes[1] = n;
  else if (strcmp(key, "last_output_bytes") == 0)
    out->last_output_bytes = n;
  else if (strcmp(key, "last_mail") == 0 && *value != '\0')
    out->last_mail = index_of(mail_names, value);
}

}  // namespace

int parse_record(const char* text, run_record* out) {
  clear_record(out);
  int version = 0;
  int64_t codes[2] = {-1, -1};  // exit status, signal
  for (const char* line = text; *line != '\0';) {
    const char* nl = strchr(line, '\n');
    size_t len = nl != nullptr ? static_cast<size_t>(nl - line) : strlen(line);
    // A line too long for any key and value of ours is not ours.
    char copy[96];
    if (len < sizeof copy) {
      memcpy(copy, line, len);
      copy[len] = '\0';
      char* eq = strchr(copy, '=');
      if (eq != nullptr) {
        *eq = '\0';
        take_line(copy, eq + 1, out, &version, codes);
      }
    }
    line += nl != nullptr ? len + 1 : len;
  }
  if (version != record_version || out->state <= state_none || out->last_result < 0 ||
      out->last_mail < 0) {
    clear_record(out);
    return -1;
  }
  int64_t code = out->last_result == result_signal ? codes[1] : codes[0];
  if (out->last_result != result_none && out->last_result != result_skipped)
    out->last_code = code > 0 && code < 256 ? static_cast<int>(code) : 0;
  return 0;
}
