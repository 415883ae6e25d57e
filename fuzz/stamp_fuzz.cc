// Fuzz target over the stamp parse and the due decision: stamp_last_run on
// the bytes of a stamp file, then period_elapsed for a job of any period
// on any valid start date.  The parse must stay in its range and read a
// stamp of eight digits as their date; the due decision is checked against
// the rule worked out in 64-bit arithmetic, so an overflow shows as a
// mismatch even where the sanitizer would not see one.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "stamp/stamp.h"
#include "table/table.h"

// The entry points that libFuzzer (or the replay program) calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// For eight digits the last run is exactly their date, read by hand.
int digits_date(const char* bytes, int* y, int* m, int* d) {
  int v[8];
  for (int i = 0; i < 8; i++) {
    if (bytes[i] < '0' || bytes[i] > '9') return 0;
    v[i] = bytes[i] - '0';
  }
  *y = v[0] * 1000 + v[1] * 100 + v[2] * 10 + v[3];
  *m = v[4] * 10 + v[5];
  *d = v[6] * 10 + v[7];
  return 1;
}

int expected_due(int kind, int64_t period_days, int64_t last, int64_t today, int64_t prev,
                 int64_t cur) {
  int64_t diff = today - last;
  if (diff >= 0 && diff < period_days) return 0;
  if (kind == period_numeric) return 1;
  return diff == cur || diff >= prev;
}

uint32_t take32(const uint8_t*& p) {
  uint32_t v;
  memcpy(&v, p, 4);
  p += 4;
  return v;
}

[[noreturn]] void finding(const char* what, long long a, long long b) {
  fprintf(stderr, "stamp_fuzz: %s: %lld, expected %lld\n", what, a, b);
  abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // kind (1), period (4), today (4), prev and cur (1 each), then the
  // stamp file's first bytes, of which the program reads at most 8.
  if (size < 11) return 0;
  const uint8_t* p = data;
  int kind = *p++ % 3;
  int period_days = static_cast<int>(take32(p) & 0x7fffffff);
  if (kind != period_numeric) period_days = 0;
  static const int last_day = serial_day(5867441, 12, 31);
  int today = static_cast<int>(take32(p) % static_cast<uint32_t>(last_day)) + 1;
  static constexpr int month_or_year[] = {28, 29, 30, 31, 365, 366};
  int prev = month_or_year[*p++ % 6];
  int cur = month_or_year[*p++ % 6];

  char stamp[9];
  int nread = static_cast<int>(size - 11 > 8 ? 8 : size - 11);
  memcpy(stamp, p, static_cast<size_t>(nread));
  stamp[nread] = '\0';

  int last = stamp_last_run(stamp, nread);
  if ((nread < 8) != (last == stamp_unknown)) finding("short stamp", last, stamp_unknown);
  int y, m, d;
  if (nread == 8 && digits_date(stamp, &y, &m, &d) && last != serial_day(y, m, d))
    finding("date of eight digits", last, serial_day(y, m, d));
  if (!(last == stamp_unknown || last == 0 || last == -1 || (last >= 1 && last <= last_day)))
    finding("last run out of range", last, 0);
  if (last == stamp_unknown) return 0;  // due without any comparison

  int due = period_elapsed(kind, period_days, last, today, prev, cur);
  int want = expected_due(kind, period_days, last, today, prev, cur);
  if (due != want) finding("due", due, want);
  return 0;
}
