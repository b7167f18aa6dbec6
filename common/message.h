// Messages on standard error in the shape "program: what failed: why", each
// written whole in one write, so that the messages of many processes
// sharing one pipe never tear into each other.
#pragma once

#include <cstdarg>

// Writes "program: " and the formatted text, then ": strerror(error)"
// unless `error` is 0, and a newline. errno is left as it was.
[[gnu::format(printf, 3, 0)]] void vsay(const char *program, int error, const char *format,
                                        va_list args);
[[gnu::format(printf, 3, 4)]] void say(const char *program, int error, const char *format, ...);

// The working directory as log text, for a message that names it.
const char *working_directory_text();
