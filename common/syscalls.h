// The system calls that both programs wrap the same way: the ones a signal
// can interrupt, retried on EINTR; descriptors that close themselves; the
// one way to open a file that others may have put at a name; the monotonic
// clock that every wait is measured on; and the set-up of the standard
// descriptors.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <utility>

// An open descriptor, closed when its owner goes out of scope, so that no
// way out of a function can leak it; moved, never copied. The close keeps
// errno, which the caller may be about to report.
struct fd_t {
    int fd = -1;
    fd_t() = default;
    explicit fd_t(int opened) : fd(opened) {}
    fd_t(fd_t &&other) noexcept : fd(std::exchange(other.fd, -1)) {}
    fd_t &operator=(fd_t &&other) noexcept
    {
        std::swap(fd, other.fd);  // our old descriptor goes with `other`
        return *this;
    }
    ~fd_t()
    {
        int saved = errno;
        if (fd != -1)
            close(fd);
        errno = saved;
    }
};

// How many times in a row a call that a signal interrupts is made again.
// No handler of ours returns, so an interruption that goes on is something
// else ending the call each time (a tracer), which must not spin the
// program for ever: the last EINTR is then its failure.
constexpr int interrupted_tries = 100;

// Makes `call`, a system call that fails with -1 and errno, again while it
// fails with EINTR, up to interrupted_tries times in all.
template <typename call_t> auto retry_interrupted(call_t call)
{
    auto result = call();
    for (int tries = 1; result == -1 && errno == EINTR && tries < interrupted_tries; tries++)
        result = call();
    return result;
}

ssize_t read_retry(int fd, void *buf, std::size_t count);
ssize_t write_retry(int fd, const void *buf, std::size_t count);

// A bound of write_all() that waits as long as a full pipe's reader needs.
constexpr int no_bound = -1;
// How often in a row write_all() finds no room where its wait said there
// was (or the wait fails), 1 ms apart, before its write has failed.
constexpr int lost_room_tries = 1000;

// Writes all `count` bytes, through partial writes to a pipe or a
// terminal. One that is full for now is waited on in poll, until
// `bound_ms` after it first was (so tried once, with a bound of 0; for as
// long as it takes, with no_bound), whether or not the pipe is
// non-blocking, and lost_room_tries at most in vain; any other failure
// ends the write at once. A regular file that takes only a
// part of them (at the file size limit, on a full disk) fails the write at
// once, with EFBIG or ENOSPC: its part stays, and the rest is not written.
// False with errno set.
bool write_all(int fd, const void *buf, std::size_t count, int bound_ms);

// An open that may wait (a FIFO without its peer), made again when a
// signal ends the wait.
int open_retry(const char *path, int flags);

bool same_file(const struct stat &a, const struct stat &b);

// Opens `path` without following a symbolic link, and gives the status of
// the very file opened in `st`: a program judges what it opened, which no
// later change of the name can swap. An fd_t of -1, with errno set, where
// the open or the look fails.
fd_t open_file(const char *path, int flags, struct stat &st);

// Milliseconds on the monotonic clock, which no change of the time of day
// moves: every deadline is set and tested on it.
std::int64_t monotonic_ms();
// Milliseconds from now until `deadline`, at least 0 and at most `most`.
int ms_until(std::int64_t deadline, int most);
// Sleeps in poll, which no signal handler is needed to bound.
void sleep_ms(int ms);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no FIFO opened later becomes standard input, output or error. Returns
// the set of those it filled (bit N for descriptor N), or -1 with errno
// set where they cannot be looked at or /dev/null cannot be opened.
int fill_standard_fds();

// The effective user id, without a system call.
uid_t own_uid();
