// Whole-line messages on standard error.
#include "message.h"

#include "log_text.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// How long a message waits for room in a pipe that is full for now: it is
// the last word before the program ends or goes on without what failed, so
// not long. What is printed waits as long as its reader needs.
constexpr int message_wait_ms = 1000;

static const char *program = "roster";
static void (*clean_up_before_exit)() = nullptr;
static output_t output_mode = held_output;

void set_program(const char *name, void (*clean_up)(), output_t output)
{
    program = name;
    clean_up_before_exit = clean_up;
    output_mode = output;
}

// What print() holds, and the failure of an earlier write of it, or 0.
// Room for all that a program prints: rosterq's four lines, a few escaped
// fields each, or a usage line with the longest path escaped.
static char printed[escaped_size(PATH_MAX) + 8 * 1024];
static std::size_t printed_length = 0;
static int print_error = 0;

// Writes out what print() holds, waiting for room for up to `bound_ms`
// (no_bound for as long as it takes); false, with errno set, where this or
// an earlier write failed. A log that cannot be written (a full disk, a
// file size limit, a reader gone) does not stop the service, since the
// replies are what clients wait for: it is said once, and each later line
// is tried all the same.
static bool write_printed(int bound_ms)
{
    bool failed =
        printed_length > 0 && !write_all(STDOUT_FILENO, printed, printed_length, bound_ms);
    printed_length = 0;
    if (failed && print_error == 0) {
        print_error = errno;
        if (output_mode == logged_output)
            say(errno, "cannot write the log to standard output (serving goes on)");
    }
    if (print_error != 0)
        errno = print_error;
    return print_error == 0;
}

bool flush_printed()
{
    // Once the log has failed, a line is tried once: waiting for each in
    // turn would stall the service.
    return write_printed(output_mode == logged_output && print_error != 0 ? 0 : no_bound);
}

void print(const char *format, ...)
{
    static const bool terminal = isatty(STDOUT_FILENO);
    std::size_t room = sizeof printed - printed_length;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(printed + printed_length, room, format, args);
    va_end(args);
    printed_length += std::min(static_cast<std::size_t>(std::max(n, 0)), room - 1);
    if (terminal || output_mode == logged_output)
        flush_printed();
}

void usage(const char *run_as, const char *arguments, int status)
{
    char text[escaped_size(PATH_MAX)];
    escape_text(run_as, text, escape_quotes);
    output_mode = held_output;  // no log line: its failure is the program's
    print("usage: %s%s\n", text, arguments);
    if (!flush_printed())
        fail(errno, "cannot write to standard output");
    exit(status);
}

[[gnu::format(printf, 2, 0)]] static void vsay(int error, const char *format, va_list args)
{
    int saved = errno;
    // Tried once, as the program is failing and its message is what counts;
    // a failure is the caller's to find, not ours.
    write_printed(0);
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
    // Nowhere is left to report a failure; a standard error that is full
    // holds the program up for message_wait_ms at most.
    write_all(STDERR_FILENO, line, length, message_wait_ms);
    errno = saved;
}

void say(int error, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsay(error, format, args);
    va_end(args);
}

void fail(int error, const char *format, ...)
{
    if (clean_up_before_exit != nullptr)
        clean_up_before_exit();
    va_list args;
    va_start(args, format);
    vsay(error, format, args);
    va_end(args);
    exit(2);
}

const char *working_directory_text()
{
    static char cwd[PATH_MAX], text[escaped_size(PATH_MAX) + 2];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return errno == ERANGE || errno == ENAMETOOLONG
                   ? "the working directory (its path is longer than PATH_MAX)"
                   : "the working directory";
    text[0] = '\'';
    escape_text(cwd, text + 1, sizeof text - 2, escape_quotes);
    strcat(text, "'");
    return text;
}
