// The system calls that both programs wrap the same way: the ones a signal
// can interrupt, retried on EINTR, and the set-up of the standard descriptors.
#pragma once

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <unistd.h>

inline ssize_t read_retry(int fd, void *buf, std::size_t count)
{
    ssize_t n;
    do
        n = read(fd, buf, count);
    while (n == -1 && errno == EINTR);
    return n;
}

inline ssize_t write_retry(int fd, const void *buf, std::size_t count)
{
    ssize_t n;
    do
        n = write(fd, buf, count);
    while (n == -1 && errno == EINTR);
    return n;
}

// An open that may wait (a FIFO without its peer), retried when a signal
// ends the wait.
inline int open_retry(const char *path, int flags)
{
    int fd;
    do
        fd = open(path, flags);
    while (fd == -1 && errno == EINTR);
    return fd;
}

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no FIFO opened later becomes standard input, output or error. False if
// /dev/null cannot be opened.
inline bool fill_standard_fds()
{
    for (;;) {
        int fd = open("/dev/null", O_RDWR);
        if (fd == -1)
            return false;
        if (fd > 2) {
            close(fd);
            return true;
        }
    }
}
