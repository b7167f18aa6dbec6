// Decisions on received records: where a reply may go, what is looked up,
// which FIFO a record was made for.
#include "record.h"
#include "record_fixture.h"
#include "request.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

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
        {"99999999999999999999.fifo", true, 0},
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
    char unterminated[field_size];
    memset(unterminated, 'a', field_size);
    EXPECT_NE(check_reply_name(unterminated).refusal, nullptr);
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

TEST(ReplyIdentity, IsReadOnlyBehindItsMarkerAfterAShortName)
{
    request_t request;
    set_field(request.client_fifo, "815.fifo");
    reply_identity_t sent = {}, read;
    memcpy(sent.marker, identity_marker, sizeof sent.marker);
    sent.device = 1, sent.inode = 2, sent.modified_ns = 3, sent.changed_s = 4;
    EXPECT_FALSE(get_identity(request, read)) << "filling is no identity";
    memset(request.client_fifo + 9, 0, field_size - 9);
    EXPECT_FALSE(get_identity(request, read)) << "zeros are no identity";

    put_identity(request, sent);
    ASSERT_TRUE(get_identity(request, read));
    EXPECT_TRUE(same_identity(read, sent));
    reply_identity_t later = sent;
    later.modified_ns++;
    EXPECT_FALSE(same_identity(later, sent));

    // A name that runs into the identity's bytes leaves no room for one.
    memset(request.client_fifo, 'n', identity_offset);
    EXPECT_FALSE(get_identity(request, read));
}
