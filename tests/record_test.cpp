// Decisions on received records: log escaping, where a reply may go, what is looked up.
#include "record.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

static void set_field(char (&field)[field_size], std::string_view text)
{
    memset(field, 'x', field_size);  // bytes after the NUL must not matter
    memcpy(field, text.data(), text.size());
    if (text.size() < field_size)
        field[text.size()] = '\0';
}

static std::string escaped(std::string_view text)
{
    char field[field_size], out[log_text_size];
    set_field(field, text);
    escape_field(field, out);
    return out;
}

TEST(EscapeField, ShowsControlBytesEscapedAndAllElseAsItIs)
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
        {"Zo\xc3\xab \x80\xff", "Zo\xc3\xab \x80\xff"},  // bytes from 0x80 up stay
        {"back\\slash 'quote'", "back\\slash 'quote'"},
        {"cut\0after"s, "cut"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(escaped(c.field), c.logged) << "field '" << c.field << "'";
}

TEST(EscapeField, StaysWithinAFieldWithoutNul)
{
    char field[field_size], out[log_text_size];
    memset(field, '\x1b', field_size);
    escape_field(field, out);
    EXPECT_EQ(strlen(out), 4 * field_size);

    memset(field, 'a', field_size);
    escape_field(field, out);
    EXPECT_EQ(std::string(out), std::string(field_size, 'a'));
}

TEST(CheckReplyName, AllowsOnlyPlainNamesAndReadsThePid)
{
    struct {
        const char *name;
        bool allowed;
        int pid;
    } cases[] = {
        {"815.fifo", true, 815},
        {"2147483647.fifo", true, 2147483647},
        {"2147483648.fifo", true, 0},  // too large to be a process id
        {"0815.fifo", true, 0},
        {"0.fifo", true, 0},
        {".fifo", true, 0},
        {"815.fifo.old", true, 0},
        {"-5.fifo", true, 0},
        {"reply", true, 0},
        {"a\nb.fifo", true, 0},
        {"", false, 0},
        {".", false, 0},
        {"..", false, 0},
        {"/tmp/815.fifo", false, 0},
        {"../815.fifo", false, 0},
        {"sub/815.fifo", false, 0},
        {"815.fifo/", false, 0},
    };
    for (const auto &c : cases) {
        char field[field_size];
        set_field(field, c.name);
        reply_target_t target = check_reply_name(field);
        EXPECT_EQ(target.refusal == nullptr, c.allowed) << "name '" << c.name << "'";
        EXPECT_EQ(target.client_pid, c.pid) << "name '" << c.name << "'";
    }
}

TEST(CheckReplyName, RefusesAFieldWithoutNul)
{
    char field[field_size];
    memset(field, 'a', field_size);
    EXPECT_NE(check_reply_name(field).refusal, nullptr);
}

TEST(ChooseReply, LooksUpTerminatedNamesOnly)
{
    char field[field_size];
    set_field(field, "Clara Voss");
    EXPECT_STREQ(choose_reply(field), "cvoss@example.com");
    set_field(field, "Clara");
    EXPECT_STREQ(choose_reply(field), "NOT FOUND");
    // A name that fills the field, even one that starts with a key.
    set_field(field, std::string("Clara Voss") + std::string(field_size - 10, ' '));
    EXPECT_STREQ(choose_reply(field), "NOT FOUND");
}
