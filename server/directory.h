// The built-in directory of people and its lookup.
#pragma once

// Rows of {full name, address}, ended by a row of two null pointers.
using directory_row_t = const char *const[2];

extern const char *const data[22][2];

// The address filed under exactly `query_name`, or "NOT FOUND".
// The whole table is scanned, so of two rows with one key the later wins.
const char *find_email_in(const directory_row_t *table, const char *query_name);
const char *find_email(const char *query_name);
