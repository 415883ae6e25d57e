// Text as each format must write it: escaped for a terminal, JSON or a
// Prometheus label, and measured in a terminal's columns.
#include <langinfo.h>
#include <locale.h>

#include <cstdio>
#include <cstring>
#include <cwchar>

#include "log/log.h"
#include "status/printers.h"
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

// Escapes the bytes that the format gives a meaning (json: the quote,
// the backslash and every control character; a label value: the quote,
// the backslash and the newline) and replaces invalid UTF-8 with U+FFFD,
// as an escape in JSON and as its three bytes in a label.
void put_escaped(const char* text, int json) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != '\0') {
    unsigned c = *p;
    if (c >= 0x80) {
      int len = utf8_length(p);
      if (len == 0) {
        fputs(json ? "\\ufffd" : "\xef\xbf\xbd", stdout);
        len = 1;
      } else {
        fwrite(p, 1, static_cast<size_t>(len), stdout);
      }
      p += len;
      continue;
    }
    if (c == '"' || c == '\\')
      printf("\\%c", c);
    else if (c == '\n')
      fputs("\\n", stdout);
    else if (json && c == '\t')
      fputs("\\t", stdout);
    else if (json && c == '\r')
      fputs("\\r", stdout);
    else if (json && c < 0x20)
      printf("\\u%04x", c);
    else
      putchar(static_cast<int>(c));
    p++;
  }
}

// The length of the character at p (a valid UTF-8 sequence, or one
// byte), and in *control whether a terminal would take it for a control:
// C0 and DEL, and C1 whether in UTF-8 (U+0080 to U+009F) or as a byte
// outside any UTF-8 sequence, as an 8-bit terminal reads it.
int next_character(const unsigned char* p, int* control) {
  int len = utf8_length(p);
  if (len == 0) {
    *control = *p >= 0x80 && *p <= 0x9f;
    return 1;
  }
  *control = len == 1 ? *p < 0x20 || *p == 0x7f : len == 2 && p[0] == 0xc2 && p[1] <= 0x9f;
  return len;
}

// The environment's character type, when it is UTF-8; asked once.
int width_locale_known = 0;
locale_t width_locale = nullptr;

locale_t utf8_ctype() {
  if (width_locale_known) return width_locale;
  width_locale_known = 1;
  locale_t asked = newlocale(LC_CTYPE_MASK, "", nullptr);
  if (asked == nullptr) return nullptr;
  if (strcmp(nl_langinfo_l(CODESET, asked), "UTF-8") != 0) {
    freelocale(asked);
    return nullptr;
  }
  width_locale = asked;
  return width_locale;
}

// The columns of the characters of text, in the current thread's locale.
int character_columns(const char* text) {
  int width = 0;
  mbstate_t state{};
  size_t left = strlen(text);
  for (const char* p = text; left > 0;) {
    wchar_t wc;
    size_t n = mbrtowc(&wc, p, left, &state);
    if (n == static_cast<size_t>(-1) || n == static_cast<size_t>(-2)) {
      // A terminal shows a byte that begins no character, or a character
      // cut short, as one replacement character.
      state = mbstate_t{};
      width++;
      p++;
      left--;
      continue;
    }
    int w = wcwidth(wc);
    // A character that the locale calls unprintable (one not yet
    // assigned, say) takes a column where terminals show it at all.
    width += w < 0 ? 1 : w;
    p += n;
    left -= n;
  }
  return width;
}

}  // namespace

int display_width(const char* text) {
  locale_t utf8 = utf8_ctype();
  if (utf8 == nullptr) return static_cast<int>(strlen(text));
  locale_t was = uselocale(utf8);
  if (was == nullptr) return static_cast<int>(strlen(text));
  int width = character_columns(text);
  // Back to "C", in which every other part of the program works.
  if (uselocale(was) == nullptr) fail_exit_errno("Can't return to the C locale");
  return width;
}

const char* shown_as_text(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  size_t len = strlen(text);
  size_t escaped = 0;  // bytes
  int control;
  for (size_t i = 0; i < len;) {
    auto n = static_cast<size_t>(next_character(p + i, &control));
    if (control) escaped += n;
    i += n;
  }
  if (escaped == 0) return text;
  auto* out = static_cast<char*>(arena_alloc(&status_arena, len + 3 * escaped + 1));
  char* at = out;
  for (size_t i = 0; i < len;) {
    int n = next_character(p + i, &control);
    for (; n > 0; n--, i++) {
      if (control)
        at += snprintf(at, 5, "\\x%02x", p[i]);
      else
        *at++ = text[i];
    }
  }
  *at = '\0';
  return out;
}

void put_shown_output(const char* bytes, size_t len) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
  int control;
  for (size_t i = 0; i < len;) {
    // The NUL after the bytes ends any sequence that they cut short.
    int n = next_character(p + i, &control);
    if (control && p[i] != '\n' && p[i] != '\t') {
      for (; n > 0; n--, i++) printf("\\x%02x", p[i]);
    } else {
      fwrite(p + i, 1, static_cast<size_t>(n), stdout);
      i += static_cast<size_t>(n);
    }
  }
}

int character_length(const char* text, int* control) {
  return next_character(reinterpret_cast<const unsigned char*>(text), control);
}

void copy_whole_characters(char* buf, int size, const char* text) {
  int len = 0;
  int control;
  for (int n; *text != '\0' && len + (n = character_length(text, &control)) < size; text += n) {
    memcpy(buf + len, text, static_cast<size_t>(n));
    len += n;
  }
  buf[len] = '\0';
}

void put_json_string(const char* text) {
  putchar('"');
  put_escaped(text, 1);
  putchar('"');
}

void put_label_value(const char* text) { put_escaped(text, 0); }
