// The system calls that both programs wrap the same way: the ones a signal
// can interrupt, retried on EINTR, and the set-up of the standard descriptors.
#pragma once

#include <cstddef>
#include <sys/types.h>

ssize_t read_retry(int fd, void *buf, std::size_t count);
ssize_t write_retry(int fd, const void *buf, std::size_t count);

// Writes all `count` bytes, through interruptions and partial writes. False
// on the first real failure, with errno set.
bool write_all(int fd, const void *buf, std::size_t count);

// An open that may wait (a FIFO without its peer), retried when a signal
// ends the wait.
int open_retry(const char *path, int flags);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed, so that
// no FIFO opened later becomes standard input, output or error. False if
// one is closed and /dev/null cannot be opened.
bool fill_standard_fds();
