// How both programs show a field or a reply in a log line: as text that can
// neither end the line nor forge another, nor steer a terminal, and from
// which the original bytes can be read back.
#pragma once

#include "request.h"

#include <cstddef>
#include <string_view>

// Each byte becomes at most four characters ("\x1b"), and a NUL ends the text.
constexpr std::size_t log_text_size = 4 * field_size + 1;

// The length of the valid UTF-8 sequence that `s` starts with (no overlong
// form, no surrogate, nothing past U+10FFFF), or 0.
inline std::size_t utf8_sequence_length(std::string_view s)
{
    auto byte = [s](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char lead = byte(0), low = 0x80, high = 0xbf;
    std::size_t length;
    if (lead < 0x80)
        return 1;
    if (lead >= 0xc2 && lead <= 0xdf)
        length = 2;
    else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        low = lead == 0xe0 ? 0xa0 : 0x80;
        high = lead == 0xed ? 0x9f : 0xbf;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        low = lead == 0xf0 ? 0x90 : 0x80;
        high = lead == 0xf4 ? 0x8f : 0xbf;
    } else
        return 0;
    if (s.size() < length || byte(1) < low || byte(1) > high)
        return 0;
    for (std::size_t i = 2; i < length; i++)
        if (byte(i) < 0x80 || byte(i) > 0xbf)
            return 0;
    return length;
}

// The code point of a valid sequence of two or three bytes.
inline unsigned code_point(std::string_view s)
{
    auto byte = [s](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(s[i]));
    };
    if (s.size() == 2)
        return (byte(0) & 0x1f) << 6 | (byte(1) & 0x3f);
    return (byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
}

// Code points that log readers and terminals take for line ends or controls:
// the C1 controls (U+009B is a terminal's CSI, U+0085 a line end) and the
// line and paragraph separators.
inline bool is_unsafe_code_point(unsigned cp)
{
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029;
}

// One byte as an escape: "\\", "\n", "\t", "\r" or "\xHH".
inline char *put_escaped_byte(char *out, unsigned char c)
{
    static constexpr char hex[] = "0123456789abcdef";
    *out++ = '\\';
    switch (c) {
    case '\\': *out++ = '\\'; break;
    case '\n': *out++ = 'n'; break;
    case '\t': *out++ = 't'; break;
    case '\r': *out++ = 'r'; break;
    default:
        *out++ = 'x';
        *out++ = hex[c >> 4];
        *out++ = hex[c & 0xf];
    }
    return out;
}

// One code point as "\uHHHH".
inline char *put_escaped_code_point(char *out, unsigned cp)
{
    static constexpr char hex[] = "0123456789abcdef";
    *out++ = '\\';
    *out++ = 'u';
    for (int shift = 12; shift >= 0; shift -= 4)
        *out++ = hex[(cp >> shift) & 0xf];
    return out;
}

// Writes `text` (at most a field's 256 bytes of it) into `out` as log text:
// valid UTF-8 stays as it is, a backslash becomes "\\", control bytes and
// every byte outside a valid UTF-8 sequence become escapes of the byte, and
// the unsafe code points "\uHHHH".
inline void escape_text(std::string_view text, char (&out)[log_text_size])
{
    text = text.substr(0, field_size);
    char *o = out;
    for (std::size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = utf8_sequence_length(text.substr(i));
        if (length == 0 || (length == 1 && (c < 0x20 || c == 0x7f || c == '\\'))) {
            o = put_escaped_byte(o, c);
            i++;
        } else if (length < 4 && length > 1 &&
                   is_unsafe_code_point(code_point(text.substr(i, length)))) {
            o = put_escaped_code_point(o, code_point(text.substr(i, length)));
            i += length;
        } else
            for (std::size_t end = i + length; i < end;)
                *o++ = text[i++];
    }
    *o = '\0';
}

// A field as log text: its bytes up to the NUL, or all 256 when it has none.
inline void escape_field(const char (&field)[field_size], char (&out)[log_text_size])
{
    const void *nul = memchr(field, '\0', field_size);
    std::size_t length =
        nul ? static_cast<std::size_t>(static_cast<const char *>(nul) - field) : field_size;
    escape_text({field, length}, out);
}
