// What the files of the log use of each other, and no other module: the
// text of the message in hand and its formatting.
#pragma once

#include <cstdarg>

#include "log/log.h"

// The text of the last message formatted, NUL-terminated.
extern char message_text[message_limit + 1];

// Formats into message_text, applying the 150-byte rule.
void format_message(const char* fmt, va_list ap) __attribute__((format(printf, 1, 0)));
