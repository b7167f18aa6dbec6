// The wrapped system calls of syscalls.h.
#include "syscalls.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

ssize_t read_retry(int fd, void *buf, std::size_t count)
{
    ssize_t n;
    do
        n = read(fd, buf, count);
    while (n == -1 && errno == EINTR);
    return n;
}

ssize_t write_retry(int fd, const void *buf, std::size_t count)
{
    ssize_t n;
    do
        n = write(fd, buf, count);
    while (n == -1 && errno == EINTR);
    return n;
}

bool write_all(int fd, const void *buf, std::size_t count)
{
    auto *bytes = static_cast<const char *>(buf);
    while (count > 0) {
        ssize_t n = write_retry(fd, bytes, count);
        if (n == -1)
            return false;
        bytes += n;
        count -= static_cast<std::size_t>(n);
    }
    return true;
}

int open_retry(const char *path, int flags)
{
    int fd;
    do
        fd = open(path, flags);
    while (fd == -1 && errno == EINTR);
    return fd;
}

bool fill_standard_fds()
{
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            continue;
        int null_fd = open("/dev/null", O_RDWR);  // takes the lowest closed number
        if (null_fd == -1)
            return false;
        if (null_fd > 2)
            close(null_fd);
    }
    return true;
}
