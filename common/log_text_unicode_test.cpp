// The escaping against ICU's Unicode data: every code point that UTF-8 can
// carry is escaped exactly when ICU calls it a control, a format character,
// a line or paragraph separator, or default-ignorable.
#include "log_text.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <cstdio>
#include <string>

static bool unsafe_by_icu(UChar32 c)
{
    int8_t type = u_charType(c);
    return type == U_CONTROL_CHAR || type == U_FORMAT_CHAR || type == U_LINE_SEPARATOR ||
           type == U_PARAGRAPH_SEPARATOR ||
           u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT);
}

// The UTF-8 encoding of a code point: a lead byte that gives the length
// and the top bits, then six bits in each continuation byte.
static std::string utf8(unsigned cp)
{
    int continuations = cp < 0x80 ? 0 : cp < 0x800 ? 1 : cp < 0x10000 ? 2 : 3;
    constexpr unsigned lead[] = {0x00, 0xc0, 0xe0, 0xf0};
    std::string out(1, static_cast<char>(lead[continuations] | cp >> (6 * continuations)));
    for (int i = continuations - 1; i >= 0; i--)
        out += static_cast<char>(0x80 | ((cp >> (6 * i)) & 0x3f));
    return out;
}

// What the log shows of an escaped code point past ASCII.
static std::string escape_of(unsigned cp)
{
    char text[11];
    snprintf(text, sizeof text, cp > 0xffff ? "\\U%08x" : "\\u%04x", cp);
    return text;
}

TEST(LogText, EscapesEveryCodePointThatIcuCallsInvisible)
{
    UVersionInfo version;
    char version_text[U_MAX_VERSION_STRING_LENGTH];
    u_getUnicodeVersion(version);
    u_versionToString(version, version_text);
    int mismatches = 0;
    std::string first_few;
    for (unsigned cp = 0; cp <= 0x10ffff; cp++) {
        if (cp >= 0xd800 && cp <= 0xdfff)
            continue;  // surrogates, which UTF-8 cannot carry
        std::string raw = utf8(cp);
        char shown[escaped_size(4)];
        escape_text(raw, shown, keep_quotes);
        // The backslash is escaped as the escape character, not as unsafe.
        bool escape = unsafe_by_icu(static_cast<UChar32>(cp)) || cp == '\\';
        bool right = escape ? shown != raw && (cp < 0x80 || shown == escape_of(cp)) : shown == raw;
        if (!right && ++mismatches <= 8) {
            // A code point that should have been escaped is named, not shown:
            // raw, it would be as invisible here as in a log.
            char line[64];
            snprintf(line, sizeof line, "\n  U+%04X %s, shown %s%s", cp,
                     escape ? "should be escaped" : "should stay",
                     shown == raw ? "as it is" : "as ", shown == raw ? "" : shown);
            first_few += line;
        }
    }
    EXPECT_EQ(mismatches, 0) << "code points where the escaping and Unicode " << version_text
                             << " differ, the first few:" << first_few;
}
