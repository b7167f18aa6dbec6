// The log escaping of log_text.h.
#include "log_text.h"

static constexpr char hex[] = "0123456789abcdef";

// The length of the valid UTF-8 sequence that `s` starts with (no overlong
// form, no surrogate, nothing past U+10FFFF), or 0.
static std::size_t utf8_sequence_length(std::string_view s)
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
static unsigned code_point(std::string_view s)
{
    auto byte = [s](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(s[i]));
    };
    if (s.size() == 2)
        return (byte(0) & 0x1f) << 6 | (byte(1) & 0x3f);
    return (byte(0) & 0x0f) << 12 | (byte(1) & 0x3f) << 6 | (byte(2) & 0x3f);
}

// The C1 controls (U+009B is a terminal's CSI, U+0085 a line end), the line
// and paragraph separators, and the bidirectional and invisible format
// characters, which reorder or hide the text of a line in a viewer that
// honours them.
bool is_unsafe_code_point(unsigned cp)
{
    return (cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029 || cp == 0x061c ||
           cp == 0x200e || cp == 0x200f || (cp >= 0x202a && cp <= 0x202e) ||
           (cp >= 0x2066 && cp <= 0x2069) || cp == 0xfeff;
}

// One byte as an escape: "\\", "\n", "\t", "\r" or "\xHH".
static std::size_t put_escaped_byte(char *out, unsigned char c)
{
    out[0] = '\\';
    switch (c) {
    case '\\': out[1] = '\\'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\t': out[1] = 't'; return 2;
    case '\r': out[1] = 'r'; return 2;
    }
    out[1] = 'x';
    out[2] = hex[c >> 4];
    out[3] = hex[c & 0xf];
    return 4;
}

// One code point as "\uHHHH".
static std::size_t put_escaped_code_point(char *out, unsigned cp)
{
    out[0] = '\\';
    out[1] = 'u';
    for (int i = 0; i < 4; i++)
        out[2 + i] = hex[(cp >> (12 - 4 * i)) & 0xf];
    return 6;
}

void escape_text(std::string_view text, char *out, std::size_t size, quote_rule quotes)
{
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size();) {
        char piece[6];
        std::size_t piece_length, used;
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = utf8_sequence_length(text.substr(i));
        unsigned cp = length == 2 || length == 3 ? code_point(text.substr(i, length)) : 0;
        bool plain_byte = length == 1 && c >= 0x20 && c != 0x7f && c != '\\' &&
                          (c != '\'' || quotes == keep_quotes);
        if (length == 0 || (length == 1 && !plain_byte)) {
            piece_length = put_escaped_byte(piece, c);
            used = 1;
        } else if (is_unsafe_code_point(cp)) {
            piece_length = put_escaped_code_point(piece, cp);
            used = length;
        } else {
            memcpy(piece, text.data() + i, length);
            piece_length = used = length;
        }
        if (o + piece_length >= size)
            break;
        memcpy(out + o, piece, piece_length);
        o += piece_length;
        i += used;
    }
    out[o] = '\0';
}
