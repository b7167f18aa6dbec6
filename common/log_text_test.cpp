// How both programs show outside text: each case is a field and the log
// text it must become.
#include "log_text.h"
#include "record_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

static std::string escaped(std::string_view text, quote_rule quotes = keep_quotes)
{
    char field[field_size], out[escaped_size(field_size)];
    set_field(field, text);
    escape_field(field, out, quotes);
    return out;
}

TEST(LogText, ShowsTextAsItIsAndEscapesWhatCouldMisleadAReader)
{
    using namespace std::string_literals;
    struct {
        std::string field, logged;
    } cases[] = {
        {"Ada Quill", "Ada Quill"},
        {"", ""},
        {"a\nSERVER 1: forged", "a\\nSERVER 1: forged"},
        {"\r\t\x1b[31m\x7f", "\\r\\t\\x1b[31m\\x7f"},
        {"\x01\x1f", "\\x01\\x1f"},
        {"Ada\\nQuill", "Ada\\\\nQuill"},  // a backslash and an n, not a newline
        {"'quoted'", "'quoted'"},
        {"Zo\xc3\xab \xe6\x9d\x8e \xf0\x9f\x98\x80", "Zo\xc3\xab \xe6\x9d\x8e \xf0\x9f\x98\x80"},
        {"\x80\x9b\xff", "\\x80\\x9b\\xff"},                         // bytes outside any sequence
        {"\xc2\x85|\xc2\x9b|\xc2\xa0", "\\u0085|\\u009b|\xc2\xa0"},  // C1 controls, not NBSP
        {"\xe2\x80\xa8\xe2\x80\xa9\xe2\x80\xa7", "\\u2028\\u2029\xe2\x80\xa7"},
        // Bidirectional and invisible format characters, beside ones that are not.
        {"\xd8\x9c|\xe2\x80\x8e|\xe2\x80\x8f|\xe2\x80\xaf", "\\u061c|\\u200e|\\u200f|\xe2\x80\xaf"},
        {"\xe2\x80\xaa\xe2\x80\xae|\xe2\x81\xa6\xe2\x81\xa9", "\\u202a\\u202e|\\u2066\\u2069"},
        {"\xe2\x80\x8b|\xe2\x80\x8d|\xe2\x81\xa0|\xc2\xad|\xe1\xa0\x8e",
         "\\u200b|\\u200d|\\u2060|\\u00ad|\\u180e"},
        {"\xef\xbf\xb9|\xef\xbf\xbb|\xef\xbb\xbf|\xef\xbb\xbe",
         "\\ufff9|\\ufffb|\\ufeff|\xef\xbb\xbe"},
        {"\xd8\x80|\xd8\x85|\xdc\x8f", "\\u0600|\\u0605|\\u070f"},  // prepended marks
        // Fillers that show as nothing, and default-ignorable code points not assigned yet.
        {"\xe1\x85\x9f|\xe3\x85\xa4|\xe2\x81\xa5|\xe2\x81\xaa", "\\u115f|\\u3164|\\u2065|\\u206a"},
        // Past U+FFFF: tags and a musical format control...
        {"\xf3\xa0\x80\x81|\xf3\xa0\x80\xa0\xf3\xa0\x81\xbf|\xf0\x9d\x85\xb3",
         "\\U000e0001|\\U000e0020\\U000e007f|\\U0001d173"},
        // ...and the end of the ignorable range around them, the code point after it, the
        // last code point and an emoji, which stay.
        {"\xf3\xa0\xbf\xbf|\xf3\xa1\x80\x80|\xf4\x8f\xbf\xbf|\xf0\x9f\x98\x80",
         "\\U000e0fff|\xf3\xa1\x80\x80|\xf4\x8f\xbf\xbf|\xf0\x9f\x98\x80"},
        {"\xc0\xaf\xe0\x80\xaf\xf0\x8f\xbf\xbf",
         "\\xc0\\xaf\\xe0\\x80\\xaf\\xf0\\x8f\\xbf\\xbf"},  // overlong forms
        {"\xed\xa0\x80", "\\xed\\xa0\\x80"},                // a surrogate
        {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},       // past U+10FFFF
        {"\xe6\x9d", "\\xe6\\x9d"},                         // cut short
        {"\xf0\x9f\x98", "\\xf0\\x9f\\x98"},
        {"cut\0after"s, "cut"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escaped(c.field), c.logged) << "field '" << c.field << "'";
}

TEST(LogText, EscapesQuotesOnlyWhereAsked)
{
    EXPECT_EQ(escaped("O'Brien", keep_quotes), "O'Brien");
    EXPECT_EQ(escaped("x' query_name='Ada Quill", escape_quotes),
              "x\\x27 query_name=\\x27Ada Quill");
}

TEST(LogText, StaysWithinItsBufferForAFieldWithoutNul)
{
    // The longest escapes for each byte they stand for, and plain text.
    struct {
        std::string_view fill;
        std::size_t logged_length;
    } cases[] = {
        {"\x1b", 4 * field_size},
        {"\xc2\xad", 6 * field_size / 2},
        {"\xf3\xa0\x80\x81", 10 * field_size / 4},
        {"a", field_size},
    };
    for (const auto &c : cases) {
        char field[field_size], out[escaped_size(field_size)];
        for (std::size_t i = 0; i < field_size; i++)
            field[i] = c.fill[i % c.fill.size()];
        escape_field(field, out, escape_quotes);
        EXPECT_EQ(strlen(out), c.logged_length) << "filled with '" << c.fill << "'";
    }
}

TEST(LogText, CutsBeforeAPieceThatDoesNotFit)
{
    char out[8];
    escape_text("abcd\x1b", out, keep_quotes);  // "abcd" and 4 more would leave no NUL
    EXPECT_STREQ(out, "abcd");
    escape_text("ab\xe6\x9d\x8e\xe6\x9d\x8e", out, keep_quotes);
    EXPECT_STREQ(out, "ab\xe6\x9d\x8e");
    escape_text("\xf3\xa0\x80\x81", out, keep_quotes);  // "\U000e0001" takes ten
    EXPECT_STREQ(out, "");
}
