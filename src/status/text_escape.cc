#include <cstdio>

#include "status/status.h"

namespace {

// Length of the valid UTF-8 sequence that starts at p, or 0: overlong
// forms, surrogates and code points beyond U+10FFFF are not valid.
int utf8_length(const unsigned char* p) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  int len;
  unsigned min;
  unsigned cp;
  if ((c & 0xe0) == 0xc0) {
    len = 2, min = 0x80, cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    len = 3, min = 0x800, cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    len = 4, min = 0x10000, cp = c & 0x07;
  } else {
    return 0;
  }
  for (int i = 1; i < len; i++) {
    // The terminating NUL is no continuation byte, so this never reads
    // beyond the text.
    if ((p[i] & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return len;
}

}  // namespace

void put_json_string(const char* text) {
  putchar('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0') {
    unsigned c = *p;
    if (c == '"' || c == '\\') {
      printf("\\%c", c);
    } else if (c == '\n') {
      fputs("\\n", stdout);
    } else if (c == '\t') {
      fputs("\\t", stdout);
    } else if (c == '\r') {
      fputs("\\r", stdout);
    } else if (c < 0x20) {
      printf("\\u%04x", c);
    } else if (c >= 0x80) {
      int len = utf8_length(p);
      if (len == 0) {
        fputs("\\ufffd", stdout);
        p++;
        continue;
      }
      fwrite(p, 1, static_cast<size_t>(len), stdout);
      p += len;
      continue;
    } else {
      putchar(static_cast<int>(c));
    }
    p++;
  }
  putchar('"');
}

void put_label_value(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0') {
    unsigned c = *p;
    if (c == '"' || c == '\\') {
      printf("\\%c", c);
    } else if (c == '\n') {
      fputs("\\n", stdout);
    } else if (c >= 0x80) {
      int len = utf8_length(p);
      if (len == 0) {
        fputs("\xef\xbf\xbd", stdout);
        p++;
        continue;
      }
      fwrite(p, 1, static_cast<size_t>(len), stdout);
      p += len;
      continue;
    } else {
      putchar(static_cast<int>(c));
    }
    p++;
  }
}
