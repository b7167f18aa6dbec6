// The log escaping of log_text.h.
#include "log_text.h"

#include <algorithm>
#include <iterator>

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

// The code point of a valid sequence of two, three or four bytes: the lead
// byte gives the bits below its length marker, each later byte six more.
static unsigned code_point(std::string_view s)
{
    auto byte = [s](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(s[i]));
    };
    unsigned cp = byte(0) & (0x7fu >> s.size());
    for (std::size_t i = 1; i < s.size(); i++)
        cp = cp << 6 | (byte(i) & 0x3f);
    return cp;
}

// A range of code points, both ends included.
struct code_point_range_t {
    unsigned first, last;
};

// The code points that a reader does not see as themselves: the controls
// (general category Cc, with U+0085 a line end and U+009B a terminal's CSI),
// the format characters (Cf: the bidirectional controls that reorder a line,
// the joiners and marks that hide text), the line and paragraph separators
// (Zl, Zp), and the default-ignorable code points, which a viewer shows as
// nothing, among them ranges not yet assigned. Made from the data of ICU
// 72.1 (Unicode 15.0); the unicode test compares every code point with the
// ICU installed and names those where the two differ.
static constexpr code_point_range_t unsafe_ranges[] = {
    {0x0000, 0x001f},   {0x007f, 0x009f},   {0x00ad, 0x00ad},   {0x034f, 0x034f},
    {0x0600, 0x0605},   {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f},
    {0x0890, 0x0891},   {0x08e2, 0x08e2},   {0x115f, 0x1160},   {0x17b4, 0x17b5},
    {0x180b, 0x180f},   {0x200b, 0x200f},   {0x2028, 0x202e},   {0x2060, 0x206f},
    {0x3164, 0x3164},   {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0},
    {0xfff0, 0xfffb},   {0x110bd, 0x110bd}, {0x110cd, 0x110cd}, {0x13430, 0x1343f},
    {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
};

// The binary search below needs the ranges in order and apart.
static constexpr bool in_order(const code_point_range_t *ranges, std::size_t count)
{
    for (std::size_t i = 0; i < count; i++)
        if (ranges[i].first > ranges[i].last ||
            (i + 1 < count && ranges[i].last >= ranges[i + 1].first))
            return false;
    return true;
}
static_assert(in_order(unsafe_ranges, std::size(unsafe_ranges)));

bool is_unsafe_code_point(unsigned cp)
{
    auto after = std::upper_bound(
        std::begin(unsafe_ranges), std::end(unsafe_ranges), cp,
        [](unsigned c, const code_point_range_t &range) { return c < range.first; });
    return after != std::begin(unsafe_ranges) && cp <= after[-1].last;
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

// The lengths of "\uHHHH", for a sequence of two or three bytes, and of
// "\UHHHHHHHH", for one of four. Each is at most the four characters for
// each byte of its sequence that escaped_size counts on.
constexpr std::size_t short_escape_length = 6, long_escape_length = 10;
static_assert(short_escape_length <= escaped_size(2) - 1);
static_assert(long_escape_length <= escaped_size(4) - 1);

// One code point as "\uHHHH", or past U+FFFF as "\UHHHHHHHH".
static std::size_t put_escaped_code_point(char *out, unsigned cp)
{
    bool long_form = cp > 0xffff;
    int digits = long_form ? 8 : 4;
    out[0] = '\\';
    out[1] = long_form ? 'U' : 'u';
    for (int i = 0; i < digits; i++)
        out[2 + i] = hex[(cp >> (4 * (digits - 1 - i))) & 0xf];
    return long_form ? long_escape_length : short_escape_length;
}

void escape_text(std::string_view text, char *out, std::size_t size, quote_rule quotes)
{
    std::size_t o = 0;
    for (std::size_t i = 0; i < text.size();) {
        char piece[long_escape_length];
        std::size_t piece_length, used;
        unsigned char c = static_cast<unsigned char>(text[i]);
        std::size_t length = utf8_sequence_length(text.substr(i));
        unsigned cp = length >= 2 ? code_point(text.substr(i, length)) : c;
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
