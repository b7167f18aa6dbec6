// Records as a test writes them: each field's text, NUL-terminated where it
// is shorter than the field, and filler after the NUL that no reader may
// take for anything.
#pragma once

#include "request.h"

#include <algorithm>
#include <cstring>
#include <string_view>

inline void set_field(char (&field)[field_size], std::string_view text)
{
    memset(field, 'x', field_size);
    memcpy(field, text.data(), std::min(text.size(), field_size));
    if (text.size() < field_size)
        field[text.size()] = '\0';
}

inline request_t make_request(std::string_view fifo, std::string_view name)
{
    request_t request;
    set_field(request.client_fifo, fifo);
    set_field(request.query_name, name);
    return request;
}
