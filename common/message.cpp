// Whole-line messages on standard error.
#include "message.h"

#include "log_text.h"
#include "syscalls.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <unistd.h>

void vsay(const char *program, int error, const char *format, va_list args)
{
    int saved = errno;
    // Room for a message with an escaped working directory in it.
    static char line[24 * 1024];
    std::size_t room = sizeof line - 1, length = 0;
    auto add = [&](int n) {
        if (n > 0)
            length += static_cast<std::size_t>(n);
        if (length > room)
            length = room;
    };
    add(snprintf(line, room, "%s: ", program));
    add(vsnprintf(line + length, room - length, format, args));
    if (error != 0)
        add(snprintf(line + length, room - length, ": %s", strerror(error)));
    line[length++] = '\n';
    write_all(STDERR_FILENO, line, length);  // nowhere left to report a failure
    errno = saved;
}

void say(const char *program, int error, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsay(program, error, format, args);
    va_end(args);
}

const char *working_directory_text()
{
    static char cwd[PATH_MAX], text[escaped_size(PATH_MAX)];
    escape_text(getcwd(cwd, sizeof cwd) ? cwd : ".", text, escape_quotes);
    return text;
}
