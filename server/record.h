// What the server makes of one received record before it touches any file:
// whether and where a reply may go, and what is looked up. Every function
// here reads a field only within its 256 bytes.
#pragma once

#include "request.h"

struct reply_target_t {
    const char *refusal;  // why no reply may go to this name, or null
    int client_pid;       // the process id a "%d.fifo" name carries, or 0
};

// A reply goes only to a plain file name in the working directory.
reply_target_t check_reply_name(const char (&client_fifo)[field_size]);

// The reply for the record's name: the directory's answer, or "NOT FOUND"
// for a name that fills its field without a NUL, which no entry can match.
const char *choose_reply(const char (&query_name)[field_size]);
