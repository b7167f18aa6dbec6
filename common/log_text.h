// How both programs show outside text in a log line or a message: as text
// that can neither end the line nor forge another, nor steer a terminal or
// reorder or hide what a viewer shows, and from which the original bytes
// can be read back.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

// Room for `bytes` bytes of text escaped: each becomes at most four
// characters ("\x1b"; "\u00ad" stands for two bytes, "\U000e0001" for
// four), and a NUL ends the text.
constexpr std::size_t escaped_size(std::size_t bytes)
{
    return 4 * bytes + 1;
}

// A quote is kept in a name, where apostrophes are common, and shown as
// "\x27" in every other field, so that each log line holds at most one
// field with quotes in it and a reader finds that field's end from the
// line's other side.
enum quote_rule { escape_quotes, keep_quotes };

// Writes `text` into `out` (of `size` bytes, at least 1) as log text: valid
// UTF-8 stays as it is, a backslash becomes "\\", control bytes and every
// byte outside a valid UTF-8 sequence become "\n", "\t", "\r" or "\xHH", and
// each code point that a reader does not see as itself (is_unsafe_code_point)
// becomes "\uHHHH", or "\UHHHHHHHH" past U+FFFF. The hex digits are lower
// case and always four or eight, as in C's and Python's escapes, so that a
// reader knows where an escape ends when a hex digit follows it. Text that
// does not fit is cut before the first escape or character that would not.
void escape_text(std::string_view text, char *out, std::size_t size, quote_rule quotes);

template <std::size_t N> void escape_text(std::string_view text, char (&out)[N], quote_rule quotes)
{
    escape_text(text, out, N, quotes);
}

// A fixed-width field as log text: its bytes up to the NUL, or all of them
// when it has none.
template <std::size_t F, std::size_t N>
void escape_field(const char (&field)[F], char (&out)[N], quote_rule quotes)
{
    static_assert(N >= escaped_size(F));
    escape_text({field, strnlen(field, F)}, out, N, quotes);
}

// Whether a code point is one that a reader does not see as itself: a
// control (general category Cc), a format character (Cf), a line or
// paragraph separator (Zl, Zp), or a default-ignorable code point
// (Default_Ignorable_Code_Point, unassigned ones included), all of which can
// end a line, steer a terminal, or reorder or hide the text around them.
bool is_unsafe_code_point(unsigned cp);
