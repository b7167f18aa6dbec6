// The directory lookup, and the table held against the one list of people
// that the tests, the demo, the benchmarks and the manual page use.
#include "directory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

// Holds find_email, find_email_in and the data table to their expected answers. Two parsers turn
// the fixture and the manual page into person_t vectors in file order, and the defaulted ==
// compares both strings. Equal vectors therefore mean the same people, with the same text, in the
// same order.
struct person_t {
    std::string name, email;
    bool operator==(const person_t &) const = default;
};

// A path that cannot be opened gives an empty list rather than an error; the size check in the
// fixture test is what reports it.
static std::vector<person_t> read_people(const char *path)
{
    std::ifstream in(path);
    std::vector<person_t> people;
    for (std::string line; std::getline(in, line);) {
        // Only the first tab splits the line, so a later one stays in the email. Lines without a
        // tab are skipped.
        size_t tab = line.find('\t');
        if (tab != std::string::npos)
            people.push_back({line.substr(0, tab), line.substr(tab + 1)});
    }
    return people;
}

// The DIRECTORY section of rosterd(1): one "name<TAB>address" line a person.
static std::vector<person_t> read_manual_list(const char *path)
{
    std::ifstream in(path);
    std::vector<person_t> people;
    bool in_list = false;
    for (std::string line; std::getline(in, line);) {
        // Any other .SH heading ends the list, and macro lines inside the section are passed over.
        if (line.starts_with(".SH"))
            in_list = line == ".SH DIRECTORY";
        else if (in_list && !line.starts_with(".")) {
            size_t tab = line.find('\t');
            if (tab != std::string::npos)
                people.push_back({line.substr(0, tab), line.substr(tab + 1)});
        }
    }
    return people;
}

TEST(FindEmail, AnswersOnlyTheExactWholeName)
{
    struct {
        const char *query;
        const char *email;
    } cases[] = {
        {"Ada Quill", "ada@example.com"},
        {"Ada M. Thornbury", "ada.t@example.org"},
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

TEST(Directory, HoldsExactlyThePeopleOfTheFixture)
{
    std::vector<person_t> people = read_people(ROSTER_PEOPLE);
    // Adding or removing a person means changing this count too. ASSERT ends the test here, before
    // a missing fixture can cause a string of follow-on failures.
    ASSERT_EQ(people.size(), 21u) << ROSTER_PEOPLE;
    std::vector<person_t> table;
    for (int i = 0; data[i][0] != nullptr; i++)
        table.push_back({data[i][0], data[i][1]});
    EXPECT_EQ(table, people);
    // Since the later row wins, a name listed twice with different addresses fails here at its
    // earlier row.
    for (const person_t &p : people)
        EXPECT_STREQ(find_email(p.name.c_str()), p.email.c_str()) << p.name;
}

TEST(Directory, IsListedInTheManualPage)
{
    EXPECT_EQ(read_manual_list(ROSTER_MANUAL), read_people(ROSTER_PEOPLE))
        << "the DIRECTORY section of " << ROSTER_MANUAL << " differs from " << ROSTER_PEOPLE;
}
