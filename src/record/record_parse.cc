// Parsing a record: the "key=value" lines of a slot or of a version-1
// text into a run_record, and the sums that tell a whole slot.
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string_view>

#include "calendar/calendar.h"
#include "record/record.h"
#include "record/record_keys.h"
#include "record/record_text.h"
#include "stamp/stamp.h"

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
  const char* end = text + strlen(text);
  int64_t n;
  auto [stop, failed] = std::from_chars(text, end, n);
  return failed == std::errc{} && stop == end ? n : -1;
}

int64_t time_of(const char* text) {
  int64_t n = number_of(text);
  return n > 0 ? n : 0;
}

pid_t pid_of(const char* text) {
  int64_t n = number_of(text);
  return n > 0 && n < (1ll << 31) ? static_cast<pid_t>(n) : 0;
}

// What a record says of the timestamp: a date, or one of these words.
int stamp_of(const char* text) {
  if (strcmp(text, "empty") == 0) return stamp_unknown;
  if (strcmp(text, "garbled") == 0) return 0;
  if (strcmp(text, "impossible") == 0) return -1;
  int y, m, d;
  char rest;
  if (sscanf(text, "%4d-%2d-%2d%c", &y, &m, &d, &rest) != 3) return stamp_not_recorded;
  int day = serial_day(y, m, d);
  return day > 0 ? day : stamp_not_recorded;
}

// Splits text as sscanf's "%23s" conversions do, one after another: at
// blanks, and a word longer than 23 bytes into pieces of 23.  Fills at
// most max fields; the count of the pieces there are, which may exceed max.
int split_fields(const char* text, char (*fields)[24], int max) {
  // The blanks of the C locale, the one both programs read records in.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  int n = 0;
  const char* p = text;
  for (;;) {
    while (blank(*p)) p++;
    if (*p == '\0') return n;
    size_t len = 0;
    while (len < 23 && p[len] != '\0' && !blank(p[len])) len++;
    if (n < max) {
      memcpy(fields[n], p, len);
      fields[n][len] = '\0';
    }
    n++;
    p += len;
  }
}

// "START END RESULT CODE OUTPUT MAIL LINE [KEPT]", "-" for a value not
// known; 0 when it is no such line.
int run_of(const char* text, run_entry* out) {
  char fields[8][24];
  int n = split_fields(text, fields, 8);
  if (n != 7 && n != 8) return 0;
  int64_t kept = n == 8 ? number_of(fields[7]) : 0;
  out->kept = kept > 0 && kept <= kept_total_limit ? kept : 0;
  out->start = time_of(fields[0]);
  out->end = time_of(fields[1]);
  out->result = index_of(result_names, fields[2]);
  int64_t code = number_of(fields[3]);
  out->code = code > 0 && code < 256 ? static_cast<int>(code) : 0;
  out->output_bytes = number_of(fields[4]);
  out->mail = index_of(mail_names, fields[5]);
  int64_t line = number_of(fields[6]);
  out->line = line > 0 && line < (1ll << 31) ? static_cast<int>(line) : 0;
  return out->result > result_none && out->mail >= 0;
}

struct parse_state {
  run_record* out;
  int version;
  int64_t codes[2];  // exit status and signal, until the result is known
  int sum_seen;      // output_sum held eight hex digits
  int last_key;      // of the line before, where the next one's search begins
};

// Eight hex digits into *sum: 1, or 0 when the text is no such sum.
int sum_of(const char* text, uint32_t* sum) {
  if (strlen(text) != 8 || strspn(text, "0123456789abcdef") != 8) return 0;
  *sum = static_cast<uint32_t>(strtoul(text, nullptr, 16));
  return 1;
}

// One "key=value" line.
void take_line(std::string_view name, const char* value, parse_state* p) {
  run_record* out = p->out;
  record_key key = record_key_of(name, p->last_key);
  if (key != nrecord_keys) p->last_key = key;
  if (key == key_version) {
    int64_t n = number_of(value);
    p->version = n > 0 && n < 1000 ? static_cast<int>(n) : 0;
  } else if (key == key_state) {
    out->state = index_of(state_names, value);
  } else if (key == key_scheduler_pid) {
    out->scheduler_pid = pid_of(value);
  } else if (key == key_planned_start) {
    out->planned_start = time_of(value);
  } else if (key == key_pid) {
    out->pid = pid_of(value);
  } else if (key == key_start) {
    out->start = time_of(value);
  } else if (key == key_first_seen) {
    out->first_seen = time_of(value);
  } else if (key == key_locked_since) {
    out->locked_since = time_of(value);
  } else if (key == key_locked_at) {
    out->locked_at = time_of(value);
  } else if (key == key_stamp) {
    out->stamp = stamp_of(value);
  } else if (key == key_last_start) {
    out->last_start = time_of(value);
  } else if (key == key_last_end) {
    out->last_end = time_of(value);
  } else if (key == key_last_result) {
    out->last_result = index_of(result_names, value);
  } else if (key == key_last_exit_status) {
    p->codes[0] = number_of(value);
  } else if (key == key_last_signal) {
    p->codes[1] = number_of(value);
  } else if (key == key_last_output_bytes) {
    out->last_output_bytes = number_of(value);
  } else if (key == key_output_kept) {
    int64_t n = number_of(value);
    out->output_kept = n > 0 && n <= kept_total_limit ? n : 0;
  } else if (key == key_output_sum) {
    p->sum_seen = sum_of(value, &out->output_sum);
  } else if (key == key_last_mail && *value != '\0') {
    out->last_mail = index_of(mail_names, value);
  } else if (key == key_last_line) {
    int64_t n = number_of(value);
    out->last_line = n > 0 && n < (1ll << 31) ? static_cast<int>(n) : 0;
  } else if (key == key_last_reason) {
    snprintf(out->last_reason, sizeof out->last_reason, "%s", value);
  } else if (key == key_last_success) {
    out->last_success = time_of(value);
  } else if (key == key_run && out->nhistory < history_size) {
    if (run_of(value, &out->history[out->nhistory])) out->nhistory++;
  }
}

// Feeds every line of the first len bytes of text to take_line; with
// to_blank, only those before the first empty line after the first line.
// A line too long for any key and value of ours is not ours.
void take_lines(const char* text, size_t len, parse_state* p, int to_blank) {
  const char* end = text + len;
  for (const char* line = text; line < end;) {
    const char* nl = static_cast<const char*>(memchr(line, '\n', static_cast<size_t>(end - line)));
    size_t n = static_cast<size_t>((nl != nullptr ? nl : end) - line);
    if (n == 0 && to_blank && line != text) return;
    const char* eq = static_cast<const char*>(memchr(line, '=', n));
    char value[reason_size + 32];
    if (n < sizeof value && eq != nullptr) {
      // The value is read as a string of its own; the name where it is.
      size_t name_len = static_cast<size_t>(eq - line);
      memcpy(value, eq + 1, n - name_len - 1);
      value[n - name_len - 1] = '\0';
      take_line({line, name_len}, value, p);
    }
    line += nl != nullptr ? n + 1 : n;
  }
}

// What every version asks of a record; the codes go where the result
// says.  -1 (the record cleared) when it is no record.
int settle(parse_state* p, int version) {
  run_record* out = p->out;
  if (p->version != version || out->state <= state_none || out->last_result < 0 ||
      out->last_mail < 0) {
    clear_record(out);
    return -1;
  }
  // A length without its sum names no output that can be told whole.
  if (!p->sum_seen) out->output_kept = 0;
  int64_t code = code_is_signal(out->last_result) ? p->codes[1] : p->codes[0];
  if (out->last_result != result_none && out->last_result != result_skipped)
    out->last_code = code > 0 && code < 256 ? static_cast<int>(code) : 0;
  return 0;
}

// One slot, whose first line names head_seq: 0 with *out and *seq
// filled, or -1 when it is not whole.
int parse_slot(const char* slot, uint64_t head_seq, run_record* out, uint64_t* seq) {
  constexpr int body = record_slot_size - record_trailer_size;
  if (memchr(slot, '\0', record_slot_size) != nullptr) return -1;
  uint64_t tail_seq;
  unsigned sum;
  char tail[record_trailer_size + 1];
  memcpy(tail, slot + body, record_trailer_size);
  tail[record_trailer_size] = '\0';
  if (sscanf(tail, "end seq=%" SCNu64 " sum=%x", &tail_seq, &sum) != 2 || head_seq != tail_seq ||
      sum != record_sum(slot, body))
    return -1;
  clear_record(out);
  parse_state p{out, 2, {-1, -1}, 0, 0};
  const char* first_nl = static_cast<const char*>(memchr(slot, '\n', body));
  if (first_nl == nullptr) return -1;
  const char* lines = first_nl + 1;
  // The keys end at the first blank line: the rest of the body is the
  // blank lines that fill the slot.
  take_lines(lines, static_cast<size_t>(slot + body - lines), &p, 1);
  if (settle(&p, 2) == -1) return -1;
  *seq = head_seq;
  return 0;
}

}  // namespace

namespace {

constexpr uint32_t fnv_prime = 16777619u;

constexpr uint32_t fnv_step(uint32_t h, unsigned char c) { return (h ^ c) * fnv_prime; }

// Most of a slot is the blank lines at its end, and the hash of a run of
// newlines has a short cut.  The xor with '\n' (0x0a) flips bits 1 and 3,
// which is adding an amount that the low four bits of h decide; those four
// bits after a step depend on those before alone, and they come back to
// where they were after any multiple of 8 steps.  So `newline_block`
// steps are h * factor + add[h & 15], the same for every h.
constexpr size_t newline_block = 64;

struct newline_jump {
  uint32_t factor;
  uint32_t add[16];
};

constexpr newline_jump make_newline_jump() {
  newline_jump j{1, {}};
  for (size_t i = 0; i < newline_block; i++) j.factor *= fnv_prime;
  for (uint32_t low = 0; low < 16; low++) {
    uint32_t h = low;
    for (size_t i = 0; i < newline_block; i++) h = fnv_step(h, '\n');
    j.add[low] = h - j.factor * low;
  }
  return j;
}

constexpr newline_jump jump = make_newline_jump();

// The hash of count newlines after sum.
uint32_t sum_of_newlines(uint32_t sum, size_t count) {
  for (; count >= newline_block; count -= newline_block)
    sum = sum * jump.factor + jump.add[sum & 15];
  for (; count > 0; count--) sum = fnv_step(sum, '\n');
  return sum;
}

// How many newlines end the len bytes, counted eight at a time.
size_t newlines_at_end(const char* bytes, size_t len) {
  constexpr uint64_t eight = 0x0a0a0a0a0a0a0a0aull;
  size_t n = 0;
  for (uint64_t word; len - n >= 8; n += 8) {
    memcpy(&word, bytes + len - n - 8, 8);
    if (word != eight) break;
  }
  while (n < len && bytes[len - n - 1] == '\n') n++;
  return n;
}

}  // namespace

uint32_t record_sum_more(uint32_t sum, const char* bytes, size_t len) {
  size_t text = len - newlines_at_end(bytes, len);
  uint32_t h = sum;
  for (size_t i = 0; i < text; i++) h = fnv_step(h, static_cast<unsigned char>(bytes[i]));
  return sum_of_newlines(h, len - text);
}

uint32_t record_sum(const char* bytes, size_t len) {
  return record_sum_more(2166136261u, bytes, len);
}

void clear_record(run_record* r) { *r = empty_record; }

int parse_record_v1(const char* text, run_record* out) {
  clear_record(out);
  parse_state p{out, 0, {-1, -1}, 0, 0};
  take_lines(text, strlen(text), &p, 0);
  if (settle(&p, 1) == -1) return -1;
  // Version 1 keeps the last run alone; nothing it did not say is taken
  // from it.
  out->stamp = stamp_not_recorded;
  out->first_seen = 0;
  out->last_line = 0;
  out->last_reason[0] = '\0';
  out->output_kept = 0;
  out->nhistory = 0;
  if (out->last_result != result_none)
    out->history[out->nhistory++] = {
        .start = out->last_result == result_skipped ? 0 : out->last_start,
        .end = out->last_end,
        .result = out->last_result,
        .code = out->last_code,
        .output_bytes = out->last_output_bytes,
        .mail = out->last_mail,
        .line = 0,
        .kept = 0};
  return 0;
}

int slot_head_seq(const char* slot, uint64_t* seq) {
  static constexpr char slot_head[] = "oberlag-record 2 seq=";
  // Read from a terminated copy: a slot holds no NUL of its own.
  char head[sizeof slot_head + 24];
  memcpy(head, slot, sizeof head - 1);
  head[sizeof head - 1] = '\0';
  if (strncmp(head, slot_head, sizeof slot_head - 1) != 0) return 0;
  // As "%" SCNu64 reads it, which is strtoull's number.
  const char* number = head + sizeof slot_head - 1;
  char* end;
  *seq = strtoull(number, &end, 10);
  return end != number;
}

int parse_record_slots(const char* bytes, int len, run_record* out, uint64_t* seq, int* slot) {
  // The newest whole slot is the record, the first one on a tie.  A whole
  // slot's number is its first line's, so the slot whose first line names
  // the higher number is tried first, and when it is whole the other
  // cannot be newer: one slot is read instead of two.
  uint64_t heads[2] = {0, 0};
  int named[2];
  for (int i = 0; i < 2; i++)
    named[i] = len >= (i + 1) * record_slot_size &&
               slot_head_seq(bytes + static_cast<ptrdiff_t>(i) * record_slot_size, &heads[i]);
  int first = named[1] && (!named[0] || heads[1] > heads[0]) ? 1 : 0;
  for (int i : {first, first ^ 1}) {
    if (!named[i]) continue;
    const char* slot_bytes = bytes + static_cast<ptrdiff_t>(i) * record_slot_size;
    if (parse_slot(slot_bytes, heads[i], out, seq) == -1) continue;
    *slot = i;
    return 0;
  }
  clear_record(out);
  return -1;
}
