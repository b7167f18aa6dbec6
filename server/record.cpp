// Decisions on a received record, kept apart from the FIFOs so that they
// can be tested and fuzzed on their own.
#include "record.h"

#include "directory.h"

#include <charconv>
#include <cstring>
#include <string_view>

// The process id in a name of the form "%d.fifo", or 0 for any other name:
// digits without a leading zero or a sign, within the range of an int.
static int pid_of_name(std::string_view name)
{
    constexpr std::string_view suffix = ".fifo";
    if (name.size() <= suffix.size() || !name.ends_with(suffix) || name[0] < '1' || name[0] > '9')
        return 0;
    const char *end = name.data() + name.size() - suffix.size();
    int pid = 0;
    auto [stop, error] = std::from_chars(name.data(), end, pid);
    return error == std::errc() && stop == end ? pid : 0;
}

reply_target_t check_reply_name(const char (&client_fifo)[field_size])
{
    if (memchr(client_fifo, '\0', field_size) == nullptr)
        return {"client FIFO name has no terminating NUL", 0};
    std::string_view name = client_fifo;
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos)
        return {"not a plain file name in the working directory", 0};
    return {nullptr, pid_of_name(name)};
}

const char *choose_reply(const char (&query_name)[field_size])
{
    if (memchr(query_name, '\0', field_size) == nullptr)
        return "NOT FOUND";
    return find_email(query_name);
}
