// The directory lookup: exact, whole-name, later row wins.
#include "directory.h"

#include <gtest/gtest.h>

#include <cstring>

TEST(FindEmail, AnswersOnlyTheExactWholeName)
{
    struct {
        const char *query;
        const char *email;
    } cases[] = {
        {"Ada Quill", "ada@example.com"},
        {"Ada M. Thornbury", "ada.t@example.org"},
        {"Felix T. Brandt", "fbrandt@example.net"},
        {"Tomas Ruiz", "tomas@example.net"},  // the last entry
        {"ada quill", "NOT FOUND"},
        {"Ada Quill ", "NOT FOUND"},
        {"Ada  Quill", "NOT FOUND"},
        {" Ada Quill", "NOT FOUND"},
        {"Ada Thornbury", "NOT FOUND"},  // middle initial left out
        {"Ada", "NOT FOUND"},            // a first name that two keys share
        {"Ada M.", "NOT FOUND"},
        {"Jonas Pike Jr", "NOT FOUND"},
        {"", "NOT FOUND"},
        {"Nobody Atall", "NOT FOUND"},
    };
    for (const auto &c : cases)
        EXPECT_STREQ(find_email(c.query), c.email) << "query '" << c.query << "'";
}

TEST(FindEmail, LaterRowWinsForARepeatedKey)
{
    const char *const table[][2] = {
        {"Same Name", "first@example.com"},
        {"Other Name", "other@example.com"},
        {"Same Name", "second@example.com"},
        {nullptr, nullptr},
    };
    EXPECT_STREQ(find_email_in(table, "Same Name"), "second@example.com");
    EXPECT_STREQ(find_email_in(table, "Other Name"), "other@example.com");
}

TEST(FindEmail, EveryEntryIsFoundAndDistinct)
{
    int rows = 0;
    for (; data[rows][0] != nullptr; rows++) {
        EXPECT_STREQ(find_email(data[rows][0]), data[rows][1]);
        for (int j = 0; j < rows; j++)
            EXPECT_STRNE(data[j][1], data[rows][1]);
    }
    EXPECT_EQ(rows, 21);
    EXPECT_EQ(data[21][1], nullptr);
}
