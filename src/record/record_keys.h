// The keys of a record's "key=value" lines, for the record module alone:
// one table of rows that the writer (record_format.cc) writes a slot by
// and the parser (record_parse.cc) reads one by, so that a key, its kind
// of value, its field and when it says nothing are given once.  What each
// key means is record.h's.
#pragma once

#include <cstddef>
#include <string_view>

#include "record/record.h"

// A key is a constant here and its row at the same place in record_keys,
// in the order a slot holds the keys.
enum record_key : int {
  key_state,
  key_scheduler_pid,
  key_planned_start,
  key_pid,
  key_start,
  key_first_seen,
  key_locked_since,
  key_locked_at,
  key_stamp,
  key_last_start,
  key_last_end,
  key_last_duration,
  key_last_result,
  key_last_exit_status,
  key_last_signal,
  key_last_output_bytes,
  key_output_kept,
  key_output_sum,
  key_last_mail,
  key_last_line,
  key_last_reason,
  key_last_success,
  key_run,
  key_version,
  nrecord_keys
};

// How a value is written and read.
enum key_kind : int {
  kind_word,      // a word of `words`, by the int at the field
  kind_pid,       // a pid_t, 0 none
  kind_time,      // seconds since the epoch (int64_t), 0 none
  kind_count,     // a count of bytes (int64_t), -1 none
  kind_kept,      // the length of the kept output (int64_t), 0 none
  kind_line,      // a table line (int), 0 none
  kind_stamp,     // the date of the timestamp, or the word for none
  kind_sum,       // a sum as eight hex digits (uint32_t)
  kind_text,      // a line of text (char[reason_size])
  kind_exit,      // the last exit status, from last_code by the result
  kind_signal,    // the last signal, likewise
  kind_duration,  // from last_start and last_end; written, never read
  kind_run,       // a run of the history, one line each
  kind_version,   // version 1's; version 2 says it in a slot's first line
};

// When a key's line is written at all, and when its value is given
// (else the line says nothing after its '=').
enum key_when : int {
  when_always,
  when_locked,   // the state is locked
  when_ended,    // a run has ended (last_result)
  when_ran,      // that run started (not given up)
  when_exited,   // it exited, with an exit status
  when_signal,   // its result carries a signal
  when_skipped,  // it was given up
  when_kept,     // output was kept
  when_never,    // the writer has nothing of it (version 1's key)
};

struct record_key_row {
  std::string_view name;
  key_kind kind;
  size_t field;              // offset in run_record; 0 for a key without one
  key_when present;          // the line is written
  key_when given;            // its value is written
  const char* const* words;  // kind_word's, and how many
  int nwords;
};

template <size_t N>
constexpr int count_of_words(const char* const (&)[N]) {
  return static_cast<int>(N);
}

constexpr record_key_row record_keys[] = {
    {"state", kind_word, offsetof(run_record, state), when_always, when_always, state_names,
     count_of_words(state_names)},
    {"scheduler_pid", kind_pid, offsetof(run_record, scheduler_pid), when_always, when_always,
     nullptr, 0},
    {"planned_start", kind_time, offsetof(run_record, planned_start), when_always, when_always,
     nullptr, 0},
    {"pid", kind_pid, offsetof(run_record, pid), when_always, when_always, nullptr, 0},
    {"start", kind_time, offsetof(run_record, start), when_always, when_always, nullptr, 0},
    {"first_seen", kind_time, offsetof(run_record, first_seen), when_always, when_always, nullptr,
     0},
    {"locked_since", kind_time, offsetof(run_record, locked_since), when_locked, when_always,
     nullptr, 0},
    {"locked_at", kind_time, offsetof(run_record, locked_at), when_locked, when_always, nullptr, 0},
    {"stamp", kind_stamp, offsetof(run_record, stamp), when_always, when_always, nullptr, 0},
    {"last_start", kind_time, offsetof(run_record, last_start), when_always, when_ran, nullptr, 0},
    {"last_end", kind_time, offsetof(run_record, last_end), when_always, when_ended, nullptr, 0},
    {"last_duration", kind_duration, 0, when_always, when_ran, nullptr, 0},
    {"last_result", kind_word, offsetof(run_record, last_result), when_always, when_always,
     result_names, count_of_words(result_names)},
    {"last_exit_status", kind_exit, 0, when_always, when_exited, nullptr, 0},
    {"last_signal", kind_signal, 0, when_always, when_signal, nullptr, 0},
    {"last_output_bytes", kind_count, offsetof(run_record, last_output_bytes), when_always,
     when_ran, nullptr, 0},
    {"output_kept", kind_kept, offsetof(run_record, output_kept), when_kept, when_always, nullptr,
     0},
    {"output_sum", kind_sum, offsetof(run_record, output_sum), when_kept, when_always, nullptr, 0},
    {"last_mail", kind_word, offsetof(run_record, last_mail), when_always, when_ran, mail_names,
     count_of_words(mail_names)},
    {"last_line", kind_line, offsetof(run_record, last_line), when_always, when_ended, nullptr, 0},
    {"last_reason", kind_text, offsetof(run_record, last_reason), when_always, when_skipped,
     nullptr, 0},
    {"last_success", kind_time, offsetof(run_record, last_success), when_always, when_always,
     nullptr, 0},
    {"run", kind_run, 0, when_always, when_always, nullptr, 0},
    {"version", kind_version, 0, when_never, when_never, nullptr, 0},
};
static_assert(sizeof record_keys / sizeof record_keys[0] == nrecord_keys);

// Whether `when` holds for r.
inline bool record_holds(key_when when, const run_record& r) {
  int ended = r.last_result != result_none;
  switch (when) {
    case when_always:
      return true;
    case when_locked:
      return r.state == state_locked;
    case when_ended:
      return ended;
    case when_ran:
      return ended && r.last_result != result_skipped;
    case when_exited:
      return r.last_result == result_ok || r.last_result == result_exit;
    case when_signal:
      return code_is_signal(r.last_result);
    case when_skipped:
      return r.last_result == result_skipped;
    case when_kept:
      return r.output_kept > 0;
    case when_never:
      return false;
  }
  return false;
}

// The field of a row in r, as the type its kind says.
template <typename T>
T* record_field(run_record* r, const record_key_row& row) {
  return reinterpret_cast<T*>(reinterpret_cast<char*>(r) + row.field);
}
template <typename T>
const T& record_field(const run_record& r, const record_key_row& row) {
  return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(&r) + row.field);
}

// The key named `name`, or nrecord_keys for a name that is none of ours;
// looked for from `from` on first, since a slot's keys come in order and
// each is then found at once.
inline record_key record_key_of(std::string_view name, int from = 0) {
  for (int i = 0; i < nrecord_keys; i++) {
    int k = (from + i) % nrecord_keys;
    if (record_keys[k].name == name) return static_cast<record_key>(k);
  }
  return nrecord_keys;
}
