// The keys of a record's "key=value" lines, for the record module alone:
// one table that the writer (record_format.cc) writes them from and the
// parser (record_parse.cc) reads them by, so that a key is spelt once.
// What each key means is record.h's.
#pragma once

#include <string_view>

// A key is a constant here and its name in the row of the same place in
// record_keys, in the order a slot holds the keys.
enum record_key : int {
  key_state,
  key_scheduler_pid,
  key_planned_start,
  key_pid,
  key_start,
  key_first_seen,
  key_locked_since,  // with state=locked alone
  key_locked_at,
  key_stamp,
  key_last_start,
  key_last_end,
  key_last_duration,  // written for the reader of the file, never read back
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
  key_version,  // version 1's; version 2 says it in a slot's first line
  nrecord_keys
};

constexpr std::string_view record_keys[] = {
    "state",       "scheduler_pid",    "planned_start", "pid",
    "start",       "first_seen",       "locked_since",  "locked_at",
    "stamp",       "last_start",       "last_end",      "last_duration",
    "last_result", "last_exit_status", "last_signal",   "last_output_bytes",
    "output_kept", "output_sum",       "last_mail",     "last_line",
    "last_reason", "last_success",     "run",           "version",
};
static_assert(sizeof record_keys / sizeof record_keys[0] == nrecord_keys);

// The key named `name`, or nrecord_keys for a name that is none of ours;
// looked for from `from` on first, since a slot's keys come in order and
// each is then found at once.
inline record_key record_key_of(std::string_view name, int from = 0) {
  for (int i = 0; i < nrecord_keys; i++) {
    int k = (from + i) % nrecord_keys;
    if (record_keys[k] == name) return static_cast<record_key>(k);
  }
  return nrecord_keys;
}
