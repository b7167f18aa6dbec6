// libFuzzer target: the decisions the server makes on 512 received bytes.
// Whatever the bytes, a logged field holds no control byte and stays in its
// buffer, a reply may go only to a plain file name, and the reply is an
// entry's address or "NOT FOUND".
#include "directory.h"
#include "record.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

// Runs each fuzz input through the record decisions and aborts on the first broken property, which
// libFuzzer reports as a crash. The entry point at the end lays the bytes over a request_t and
// hands its fields to the three check functions. Each calls the code under test and passes what
// must hold to require, so no result travels back.
static void require(bool ok, const char *what)
{
    if (!ok) {
        fprintf(stderr, "broken: %s\n", what);
        abort();
    }
}

static void check_logged(const char (&field)[field_size])
{
    char text[log_text_size];
    // Non-zero filler exposes a missing terminator, since strnlen then runs to the full size. Any
    // filler left before the NUL fails the control byte check.
    memset(text, 0x01, sizeof text);
    escape_field(field, text);
    size_t length = strnlen(text, sizeof text);
    require(length < sizeof text, "logged field is terminated within its buffer");
    bool printable = true;
    for (size_t i = 0; i < length; i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        require(c >= 0x20 && c != 0x7f, "logged field has no control byte");
    }
    // The field may be full and have no NUL, so its length is bounded by field_size.
    size_t field_length = strnlen(field, field_size);
    for (size_t i = 0; i < field_length; i++) {
        unsigned char c = static_cast<unsigned char>(field[i]);
        printable = printable && c >= 0x20 && c != 0x7f;
    }
    // Bytes from 0x80 up count as printable here, and an empty field must give empty text.
    if (printable)
        require(std::string_view(text) == std::string_view(field, field_length),
                "printable field is logged as it is");
}

static void check_target(const char (&client_fifo)[field_size])
{
    reply_target_t target = check_reply_name(client_fifo);
    if (target.refusal != nullptr) {
        require(target.client_pid == 0, "refused name carries no pid");
        return;
    }
    // This has to come before the string_view below, which scans for the NUL.
    require(memchr(client_fifo, '\0', field_size) != nullptr, "allowed name is terminated");
    std::string_view name = client_fifo;
    require(!name.empty() && name != "." && name != "..", "allowed name is a file name");
    require(name.find('/') == std::string_view::npos, "allowed name has no slash");
    // Zero means an allowed name without a pid. Otherwise the pid must print back to the exact
    // name: 815 matches "815.fifo" but not "0815.fifo".
    if (target.client_pid != 0) {
        char expected[32];
        snprintf(expected, sizeof expected, "%d.fifo", target.client_pid);
        require(target.client_pid > 0 && name == expected, "pid is the one the name carries");
    }
}

static void check_reply(const char (&query_name)[field_size])
{
    const char *email = choose_reply(query_name);
    require(email != nullptr, "a reply is chosen");
    bool known = strcmp(email, "NOT FOUND") == 0;
    // Addresses are compared by pointer, so a reply must be the table's own string and not a copy.
    for (int i = 0; data[i][0] != nullptr; i++)
        known = known || email == data[i][1];
    require(known, "the reply is an entry's address or NOT FOUND");
    if (memchr(query_name, '\0', field_size) != nullptr)
        require(email == find_email(query_name), "a terminated name is looked up");
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    request_t request;
    // Zeroing first makes a short input repeatable: the bytes it does not reach are NUL. Longer
    // inputs are cut to the record.
    memset(&request, 0, sizeof request);
    memcpy(&request, bytes, size < sizeof request ? size : sizeof request);
    check_logged(request.client_fifo);
    check_logged(request.query_name);
    check_target(request.client_fifo);
    check_reply(request.query_name);
    return 0;
}
