// What the server makes of one received record before it touches any file:
// how each field is logged, whether and where a reply may go, what is looked up.
// Every function here reads a field only within its 256 bytes.
#pragma once

#include "../protocol/request.h"

#include <cstddef>

// A logged field: each byte at most four characters ("\x1b"), and a NUL.
constexpr std::size_t log_text_size = 4 * field_size + 1;

// The field as text for a log line: control bytes (below 0x20, and 0x7f)
// escaped, so that a field can neither end a log line nor forge one.
void escape_field(const char (&field)[field_size], char (&text)[log_text_size]);

struct reply_target_t {
    const char *refusal;  // why no reply may go to this name, or null
    int client_pid;       // the process id a "%d.fifo" name carries, or 0
};

// A reply goes only to a plain file name in the working directory.
reply_target_t check_reply_name(const char (&client_fifo)[field_size]);

// The reply for the record's name: the directory's answer, or "NOT FOUND"
// for a name that fills its field without a NUL, which no entry can match.
const char *choose_reply(const char (&query_name)[field_size]);
