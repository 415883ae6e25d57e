// A run record as the text of one slot.
#include <charconv>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "calendar/calendar.h"
#include "record/record.h"
#include "record/record_keys.h"
#include "record/record_text.h"
#include "stamp/stamp.h"

namespace {

// Appends to buf, short of its last byte (kept for a terminator as
// snprintf would); len becomes -1 once a piece does not fit.  A slot is
// written three times for each job of a run, so the pieces are copied,
// not formatted.
struct writer {
  char* buf;
  int size;
  int len;
  // Whether n more bytes fit; once they do not, len is -1 for good.
  bool room(size_t n) {
    if (len >= 0 && n < static_cast<size_t>(size - len)) return true;
    len = -1;
    return false;
  }
  // The separators one at a time: most pieces are one byte long, and
  // memcpy costs a call for each.
  void ch(char c) {
    if (room(1)) buf[len++] = c;
  }
  void text(std::string_view t) {
    if (!room(t.size())) return;
    memcpy(buf + len, t.data(), t.size());
    len += static_cast<int>(t.size());
  }
  template <typename Integer>
  void number(Integer n) {
    if (len < 0) return;
    // In place, up to the byte kept for the terminator.
    auto [end, failed] = std::to_chars(buf + len, buf + size - 1, n);
    len = failed == std::errc{} ? static_cast<int>(end - buf) : -1;
  }
  // A value at or below `none` is not known: "-" in a run line.
  void number_or_dash(int64_t n, int64_t none) {
    if (n > none)
      number(n);
    else
      ch('-');
  }
  void key(record_key key) {
    text(record_keys[key].name);
    ch('=');
  }
  // Eight lowercase hex digits, as "%08x".
  void hex8(uint32_t n) {
    if (!room(8)) return;
    for (int i = 7; i >= 0; i--, n >>= 4) buf[len + i] = "0123456789abcdef"[n & 15];
    len += 8;
  }
  // A value at or below `none` is not known, and left empty.
  void number_above(int64_t n, int64_t none) {
    if (n > none) number(n);
  }
};

void stamp_text(int stamp, char* buf, size_t size) {
  if (stamp == stamp_not_recorded) {
    snprintf(buf, size, "%s", "");
  } else if (stamp == stamp_unknown) {
    snprintf(buf, size, "empty");
  } else if (stamp == 0) {
    snprintf(buf, size, "garbled");
  } else if (stamp < 0) {
    snprintf(buf, size, "impossible");
  } else {
    format_iso_day(stamp, buf, static_cast<int>(size));
  }
}

// "run=START END RESULT CODE OUTPUT MAIL LINE [KEPT]".
void put_run(writer* w, const run_entry& e) {
  w->key(key_run);
  w->number_or_dash(e.start, 0);
  w->ch(' ');
  w->number_or_dash(e.end, 0);
  w->ch(' ');
  w->text(result_names[e.result]);
  w->ch(' ');
  int coded = e.result == result_ok || e.result == result_exit || code_is_signal(e.result);
  w->number_or_dash(coded ? e.code : -1, -1);
  w->ch(' ');
  w->number_or_dash(e.output_bytes, -1);
  w->ch(' ');
  w->text(mail_names[e.mail]);
  w->ch(' ');
  w->number_or_dash(e.line, 0);
  // A run whose output was kept says how much; one without says nothing,
  // as before there was any to keep.
  if (e.kept > 0) {
    w->ch(' ');
    w->number(e.kept);
  }
  w->ch('\n');
}

// A reason stays one line of a record, and a key's value.
void one_line(const char* text, char* buf, size_t size) {
  size_t n = 0;
  for (; *text != '\0' && n + 1 < size; text++)
    buf[n++] = static_cast<unsigned char>(*text) < 0x20 || *text == 0x7f ? '?' : *text;
  buf[n] = '\0';
}

// The value of one row of a record, as its kind writes it.
void put_value(writer* w, const record_key_row& row, const run_record& r) {
  char text[reason_size + 16];
  switch (row.kind) {
    case kind_word:
      w->text(row.words[record_field<int>(r, row)]);
      return;
    case kind_pid:
      w->number_above(record_field<pid_t>(r, row), 0);
      return;
    case kind_time:
    case kind_kept:
      w->number_above(record_field<int64_t>(r, row), 0);
      return;
    case kind_count:
      w->number_above(record_field<int64_t>(r, row), -1);
      return;
    case kind_line:
      w->number_above(record_field<int>(r, row), 0);
      return;
    case kind_stamp:
      stamp_text(r.stamp, text, sizeof text);
      w->text(text);
      return;
    case kind_sum:
      w->hex8(record_field<uint32_t>(r, row));
      return;
    case kind_text:
      one_line(r.last_reason, text, sizeof text);
      w->text(text);
      return;
    case kind_exit:
    case kind_signal:
      w->number_above(r.last_code, -1);
      return;
    case kind_duration:
      w->number(seconds_between(r.last_start, r.last_end));
      return;
    case kind_run:
    case kind_version:
      return;
  }
}

}  // namespace

int format_record_slot(const run_record* r, uint64_t seq, char* slot) {
  constexpr int body = record_slot_size - record_trailer_size;
  writer w{slot, body, 0};
  w.text("oberlag-record 2 seq=");
  w.number(seq);
  w.ch('\n');
  for (int k = 0; k < nrecord_keys; k++) {
    const record_key_row& row = record_keys[k];
    if (!record_holds(row.present, *r)) continue;
    if (row.kind == kind_run) {
      for (int i = 0; i < r->nhistory; i++) put_run(&w, r->history[i]);
      continue;
    }
    w.key(static_cast<record_key>(k));
    if (record_holds(row.given, *r)) put_value(&w, row, *r);
    w.ch('\n');
  }
  if (w.len < 0) return -1;
  // The rest of the body is blank lines, which every reader skips.
  memset(slot + w.len, '\n', static_cast<size_t>(body - w.len));
  // "end seq=N sum=X", blanks after it, and the slot's last newline.
  writer t{slot + body, record_trailer_size, 0};
  t.text("end seq=");
  t.number(seq);
  t.text(" sum=");
  t.hex8(record_sum(slot, body));
  if (t.len < 0) return -1;
  memset(slot + body + t.len, ' ', static_cast<size_t>(record_trailer_size - 1 - t.len));
  slot[record_slot_size - 1] = '\n';
  return 0;
}
