// Messages on standard error in the shape "program: what failed: why", each
// written whole in one write, so that the messages of many processes
// sharing one pipe never tear into each other, and the words that name a
// directory or a user in them.
#pragma once

// How print() sends what it is given to standard output: held as stdio
// holds it (a line goes out at once to a terminal, and otherwise what was
// printed goes out at flush_printed() or before a message), as rosterq's
// lines are; or each line at once, in one write, as rosterd's log is, with
// the first failure said on standard error and serving going on.
enum output_t { held_output, logged_output };

// Names the program in its messages, sets what fail() does before it exits
// (or null for nothing), and how its output goes.
void set_program(const char *name, void (*clean_up)(), output_t output);

// The one way both programs write to standard output, as set_program()
// says; written by write_all(), which waits for room in a pipe that is full
// for now as long as its reader needs, as a blocking pipe would.
[[gnu::format(printf, 1, 2)]] void print(const char *format, ...);
// Writes out what print() holds. False, with errno set, where this or an
// earlier write of it failed.
bool flush_printed();

// Prints the usage line, "usage: RUN_AS ARGUMENTS", with the program's name
// as it was run, escaped, and exits with `status`; or fails, where it
// cannot be written.
[[noreturn]] void usage(const char *run_as, const char *arguments, int status);

// Writes "program: " and the formatted text, then ": strerror(error)"
// unless `error` is 0, and a newline, in one write that waits for room in
// a full pipe for 1 s at most. What was printed goes out first, so that it
// comes before the message, tried once. errno is kept.
[[gnu::format(printf, 2, 3)]] void say(int error, const char *format, ...);

// Says so, cleans up and exits with status 2.
[[noreturn]] [[gnu::format(printf, 2, 3)]] void fail(int error, const char *format, ...);

// The working directory for a message: its path escaped and quoted, or
// words for a path too long to be had.
const char *working_directory_text();
