// The wrapped system calls of syscalls.h.
#include "syscalls.h"

#include "rules.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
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

ssize_t transfer(int fd, const void *buf, std::size_t count, short events, int bound_ms)
{
    retry_t failing;
    bool ready = false;  // the last wait said that `fd` is ready
    for (;;) {
        ssize_t n = events == POLLIN ? read_retry(fd, const_cast<void *>(buf), count)
                                     : write_retry(fd, buf, count);
        if (n != -1)
            return n;
        if (errno == EAGAIN && !ready) {
            // Empty or full for now: wait for it, or for the other end's close.
            pollfd p = {fd, events, 0};
            ready = poll(&p, 1, -1) == 1;
            if (ready || errno == EINTR)
                continue;
        }
        // A failure of the wait or of the call, or nothing to move where the
        // wait said there was.
        if (!may_retry(failing, errno, bound_ms))
            return -1;
        ready = false;
        sleep_ms(retry_pause_ms);
    }
}

// Whether the offset of `fd` has reached the file size limit.
static bool at_size_limit(int fd)
{
    rlimit limit;
    off_t at = lseek(fd, 0, SEEK_CUR);
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && at != -1 &&
           static_cast<rlim_t>(at) >= limit.rlim_cur;
}

bool write_all(int fd, const void *buf, std::size_t count, int bound_ms)
{
    auto *bytes = static_cast<const char *>(buf);
    ssize_t n = write_retry(fd, bytes, count);
    if (n == static_cast<ssize_t>(count))
        return true;  // as nearly always: no more calls
    // A regular file that took a part can take no more of it (the file size
    // limit, a full disk). The rest is not written: another writer of the
    // file may have written after that part.
    struct stat st;
    if (n > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        errno = at_size_limit(fd) ? EFBIG : ENOSPC;
        return false;
    }
    for (std::size_t done = n > 0 ? static_cast<std::size_t>(n) : 0; done < count;) {
        n = transfer(fd, bytes + done, count - done, POLLOUT, bound_ms);
        if (n == -1)
            return false;
        done += static_cast<std::size_t>(n);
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

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

open_seen_t open_seen(const char *path, int flags, const struct stat &seen, struct stat &opened,
                      fd_t &fd)
{
    fd = fd_t(open_retry(path, flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.fd == -1 || fstat(fd.fd, &opened) == -1) {
        fd = fd_t();
        return open_failed;
    }
    if (same_file(opened, seen))
        return open_done;
    fd = fd_t();
    return open_replaced;
}

std::int64_t monotonic_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

int ms_until(std::int64_t deadline, int most)
{
    return static_cast<int>(std::clamp<std::int64_t>(deadline - monotonic_ms(), 0, most));
}

void sleep_ms(int ms)
{
    for (std::int64_t deadline = monotonic_ms() + ms; monotonic_ms() < deadline;)
        poll(nullptr, 0, ms_until(deadline, ms));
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
