// The built-in directory: fictional people at the reserved example domains.
#include "directory.h"

#include <cstring>

// One row a line, as the table is read.
// clang-format off
const char *const data[22][2] = {
    {"Ada Quill", "ada@example.com"},
    {"Ada M. Thornbury", "ada.t@example.org"},
    {"Bruno Castellan", "bruno@example.net"},
    {"Clara Voss", "cvoss@example.com"},
    {"Clara Jane Okafor", "cjo@example.org"},
    {"Dmitri Halvorsen", "dmitri@example.net"},
    {"Edith Marlowe", "edith@example.com"},
    {"Felix Ambrose", "felix@example.org"},
    {"Felix T. Brandt", "fbrandt@example.net"},
    {"Greta Lindqvist", "greta@example.com"},
    {"Hugo Ferreira", "hugo@example.org"},
    {"Ines Calloway", "ines@example.net"},
    {"Jonas Pike", "jpike@example.com"},
    {"Jonas Eli Pike", "jepike@example.org"},
    {"Kwame Asante", "kwame@example.net"},
    {"Lena Moreau", "lena@example.com"},
    {"Mira Solberg", "mira@example.org"},
    {"Nils Ekdahl", "nils@example.net"},
    {"Olive Brennan", "olive@example.com"},
    {"Priya Raman", "priya@example.org"},
    {"Tomas Ruiz", "tomas@example.net"},
    {nullptr, nullptr},
};
// clang-format on
const char *find_email_in(const directory_row_t *table, const char *query_name)
{
    // Stays the answer when no key matches, which includes a table that holds only its end row.
    const char *email = "NOT FOUND";
    // The null key is the only bound, so a table without that row would be read past its end.
    // `query_name` must be NUL-terminated, and strcmp makes case and spacing count.
    for (int i = 0; table[i][0] != nullptr; i++)
        if (strcmp(query_name, table[i][0]) == 0)
            email = table[i][1];
    // This points at the table's own string or the literal above, not at a copy, so the caller
    // must not free it.
    return email;
}

// Runs the scan over `data`, whose strings are literals, so the result stays valid until the
// program ends.
const char *find_email(const char *query_name)
{
    return find_email_in(data, query_name);
}
