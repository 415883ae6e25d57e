// The 150-byte rule of every message text.
#include <gtest/gtest.h>
#include <wchar.h>

#include <climits>
#include <cstdarg>
#include <cstring>
#include <string>

#include "log/log.h"
#include "log/log_inner.h"

namespace {

void format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  format_message(fmt, ap);
  va_end(ap);
}

std::string cut(const std::string& text) { return text.substr(0, 138) + " (truncated)"; }

TEST(FormatMessage, KeepsUpTo149BytesAndCutsFrom150) {
  const struct {
    size_t length;
    bool marked;
  } cases[] = {{0, false},  {1, false},  {137, false}, {138, false}, {148, false}, {149, false},
               {150, true}, {151, true}, {152, true},  {200, true},  {4096, true}};
  for (const auto& c : cases) {
    std::string text;
    for (size_t i = 0; i < c.length; i++) text.push_back(static_cast<char>('a' + i % 26));
    format("%s", text.c_str());
    std::string got = message_text;
    if (c.marked) {
      EXPECT_EQ(got, cut(text)) << c.length << " bytes";
      EXPECT_EQ(got.size(), 150u) << c.length << " bytes";
    } else {
      EXPECT_EQ(got, text) << c.length << " bytes";
    }
  }
}

// The length that counts is that of the formatted text, not of the format.
TEST(FormatMessage, CountsFormattedLength) {
  const std::string head = "Job `backup' terminated (exit status: 7)";
  const int pad = 149 - static_cast<int>(head.size());
  format("Job `%s' terminated (exit status: %d)%*s", "backup", 7, pad, "|");
  EXPECT_EQ(std::string(message_text), head + std::string(pad - 1, ' ') + "|");
  format("Job `%s' terminated (exit status: %d)%*s", "backup", 7, pad + 1, "|");
  EXPECT_EQ(std::string(message_text), cut(head + std::string(pad, ' ') + "|"));

  format("%0150d", 42);
  EXPECT_EQ(std::string(message_text), std::string(136, '0') + "00 (truncated)");

  // A short text after a cut one carries nothing of it along.
  format("%s", "Normal exit (1 job run)");
  EXPECT_STREQ(message_text, "Normal exit (1 job run)");
}

// A formatter failure (here an unconvertible wide character in the C
// locale) counts as an over-long text: the mark stands from byte 138 on.
TEST(FormatMessage, FormatterFailureIsMarked) {
  const wchar_t bad[] = {static_cast<wchar_t>(0xd800), 0};
  std::string prefix(140, 'p');
  errno = 0;
  format("%s%ls", prefix.c_str(), bad);
  EXPECT_EQ(memcmp(message_text + 138, " (truncated)", 13), 0)
      << "bytes from 138 on: " << std::string(message_text + 138, 12);
  format("short %ls", bad);
  EXPECT_EQ(memcmp(message_text + 138, " (truncated)", 13), 0);
}

}  // namespace
