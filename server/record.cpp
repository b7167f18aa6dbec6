// Decisions on a received record, kept apart from the FIFOs so that they
// can be tested and fuzzed on their own.
#include "record.h"

#include "directory.h"

#include <climits>
#include <cstring>
#include <string_view>

// The text of a field up to its NUL, or all 256 bytes when it has none.
static std::string_view field_text(const char (&field)[field_size])
{
    const void *nul = memchr(field, '\0', field_size);
    return {field, nul ? static_cast<const char *>(nul) - field : field_size};
}

void escape_field(const char (&field)[field_size], char (&text)[log_text_size])
{
    static constexpr char hex[] = "0123456789abcdef";
    char *out = text;
    for (char c : field_text(field)) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7f) {
            *out++ = c;
            continue;
        }
        *out++ = '\\';
        if (byte == '\n')
            *out++ = 'n';
        else if (byte == '\t')
            *out++ = 't';
        else if (byte == '\r')
            *out++ = 'r';
        else {
            *out++ = 'x';
            *out++ = hex[byte >> 4];
            *out++ = hex[byte & 0xf];
        }
    }
    *out = '\0';
}

// The process id in a name of the form "%d.fifo", or 0 for any other name.
static int pid_of_name(std::string_view name)
{
    constexpr std::string_view suffix = ".fifo";
    if (name.size() <= suffix.size() || !name.ends_with(suffix))
        return 0;
    std::string_view digits = name.substr(0, name.size() - suffix.size());
    if (digits[0] == '0')
        return 0;
    long pid = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return 0;
        pid = pid * 10 + (c - '0');
        if (pid > INT_MAX)
            return 0;
    }
    return static_cast<int>(pid);
}

reply_target_t check_reply_name(const char (&client_fifo)[field_size])
{
    if (memchr(client_fifo, '\0', field_size) == nullptr)
        return {"client FIFO name has no terminating NUL", 0};
    std::string_view name = field_text(client_fifo);
    if (name.empty() || name == "." || name == ".." ||
        name.find('/') != std::string_view::npos)
        return {"not a plain file name in the working directory", 0};
    return {nullptr, pid_of_name(name)};
}

const char *choose_reply(const char (&query_name)[field_size])
{
    if (memchr(query_name, '\0', field_size) == nullptr)
        return "NOT FOUND";
    return find_email(query_name);
}
