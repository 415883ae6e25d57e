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

// The longest "key=value" line of ours, and then some.
constexpr size_t line_limit = reason_size + 32;

// A value is the text of a line after its '=', never holding a NUL (a
// slot with one is no slot), read where it stands.

// The index of word in the n names, or -1.
int index_in(const char* const* names, int n, std::string_view word) {
  for (int i = 0; i < n; i++)
    if (strncmp(names[i], word.data(), word.size()) == 0 && names[i][word.size()] == '\0') return i;
  return -1;
}

template <int N>
int index_of(const char* const (&names)[N], std::string_view word) {
  return index_in(names, N, word);
}

// A decimal number >= 0 that fills the whole text; -1 otherwise.
int64_t number_of(std::string_view text) {
  if (text.empty() || !is_ascii_digit(text[0])) return -1;
  const char* end = text.data() + text.size();
  int64_t n;
  auto [stop, failed] = std::from_chars(text.data(), end, n);
  return failed == std::errc{} && stop == end ? n : -1;
}

int64_t time_of(std::string_view text) {
  int64_t n = number_of(text);
  return n > 0 ? n : 0;
}

pid_t pid_of(std::string_view text) {
  int64_t n = number_of(text);
  return n > 0 && n < (1ll << 31) ? static_cast<pid_t>(n) : 0;
}

// What a record says of the timestamp: a date, or one of these words.
int stamp_in_record(std::string_view text) {
  if (text == "empty") return stamp_unknown;
  if (text == "garbled") return 0;
  if (text == "impossible") return -1;
  // YYYY-MM-DD as the writer gives it, read by hand; any other form by
  // the format, which reads it as the same three numbers.
  int day = iso_day_of(text);
  if (day == -1) {
    char copy[line_limit];
    if (text.size() >= sizeof copy) return stamp_not_recorded;
    memcpy(copy, text.data(), text.size());
    copy[text.size()] = '\0';
    int y, m, d;
    char rest;
    if (sscanf(copy, "%4d-%2d-%2d%c", &y, &m, &d, &rest) != 3) return stamp_not_recorded;
    day = serial_day(y, m, d);
  }
  return day > 0 ? day : stamp_not_recorded;
}

// Splits text as sscanf's "%23s" conversions do, one after another: at
// blanks, and a word longer than 23 bytes into pieces of 23.  Fills at
// most max fields; the count of the pieces there are, which may exceed max.
int split_fields(std::string_view text, std::string_view* fields, int max) {
  // The blanks of the C locale, the one both programs read records in.
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  int n = 0;
  size_t at = 0;
  for (;;) {
    while (at < text.size() && blank(text[at])) at++;
    if (at == text.size()) return n;
    size_t len = 0;
    while (len < 23 && at + len < text.size() && !blank(text[at + len])) len++;
    if (n < max) fields[n] = std::string_view(text.data() + at, len);
    n++;
    at += len;
  }
}

// "START END RESULT CODE OUTPUT MAIL LINE [KEPT]", "-" for a value not
// known; 0 when it is no such line.
int run_of(std::string_view text, run_entry* out) {
  std::string_view fields[8];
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

int is_hex(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f'); }

// Eight hex digits into *sum: 1, or 0 when the text is no such sum.
int hex_sum(std::string_view text, uint32_t* sum) {
  if (text.size() != 8) return 0;
  for (char c : text)
    if (!is_hex(c)) return 0;
  std::from_chars(text.data(), text.data() + 8, *sum, 16);
  return 1;
}

// "end seq=N sum=X" into *seq and *sum: 1, or 0 when it is not such a
// line.  As the writer gives it (N in decimal, X in eight lowercase hex
// digits, blanks after) it is read by hand, any other form by the format.
int read_trailer(const char* tail, uint64_t* seq, unsigned* sum) {
  static constexpr std::string_view start = "end seq=", between = " sum=";
  std::string_view t(tail);
  if (t.starts_with(start) && is_ascii_digit(t[start.size()])) {
    const char* end = tail + t.size();
    auto [after, failed] = std::from_chars(tail + start.size(), end, *seq);
    std::string_view rest(after, static_cast<size_t>(end - after));
    // The eight digits, and after them a byte that is none: the format
    // would read on through a ninth, of either case.
    auto any_hex = [](char c) { return is_hex(c) || (c >= 'A' && c <= 'F'); };
    if (failed == std::errc{} && rest.size() > between.size() + 8 && rest.starts_with(between) &&
        !any_hex(rest[between.size() + 8]) &&
        hex_sum(std::string_view(rest.data() + between.size(), 8), sum))
      return 1;
  }
  return sscanf(tail, "end seq=%" SCNu64 " sum=%x", seq, sum) == 2;
}

// One "key=value" line, read by its row's kind.
void take_line(std::string_view name, std::string_view value, parse_state* p) {
  run_record* out = p->out;
  record_key key = record_key_of(name, p->last_key);
  if (key == nrecord_keys) return;
  p->last_key = key;
  const record_key_row& row = record_keys[key];
  int64_t n;
  switch (row.kind) {
    case kind_word:
      // A key left empty whose words have no empty one says nothing.
      if (value.empty() && *row.words[0] != '\0') return;
      *record_field<int>(out, row) = index_in(row.words, row.nwords, value);
      return;
    case kind_pid:
      *record_field<pid_t>(out, row) = pid_of(value);
      return;
    case kind_time:
      *record_field<int64_t>(out, row) = time_of(value);
      return;
    case kind_count:
      *record_field<int64_t>(out, row) = number_of(value);
      return;
    case kind_kept:
      n = number_of(value);
      *record_field<int64_t>(out, row) = n > 0 && n <= kept_total_limit ? n : 0;
      return;
    case kind_line:
      n = number_of(value);
      *record_field<int>(out, row) = n > 0 && n < (1ll << 31) ? static_cast<int>(n) : 0;
      return;
    case kind_stamp:
      out->stamp = stamp_in_record(value);
      return;
    case kind_sum:
      p->sum_seen = hex_sum(value, record_field<uint32_t>(out, row));
      return;
    case kind_text: {
      size_t len = value.size() < reason_size ? value.size() : reason_size - 1;
      char* text = record_field<char>(out, row);
      memcpy(text, value.data(), len);
      text[len] = '\0';
      return;
    }
    case kind_exit:
      p->codes[0] = number_of(value);
      return;
    case kind_signal:
      p->codes[1] = number_of(value);
      return;
    case kind_duration:
      return;  // written for the reader of the file, never read back
    case kind_run:
      if (out->nhistory < history_size && run_of(value, &out->history[out->nhistory]))
        out->nhistory++;
      return;
    case kind_version:
      n = number_of(value);
      p->version = n > 0 && n < 1000 ? static_cast<int>(n) : 0;
      return;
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
    if (n < line_limit && eq != nullptr) {
      size_t name_len = static_cast<size_t>(eq - line);
      take_line({line, name_len}, {eq + 1, n - name_len - 1}, p);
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
  if (!read_trailer(tail, &tail_seq, &sum) || head_seq != tail_seq || sum != record_sum(slot, body))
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
