// The wrapped system calls of syscalls.h.
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

ssize_t read_retry(int fd, void *buf, std::size_t count)
{
    return retry_interrupted([&] { return read(fd, buf, count); });
}

ssize_t write_retry(int fd, const void *buf, std::size_t count)
{
    return retry_interrupted([&] { return write(fd, buf, count); });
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
    std::int64_t deadline = -1;  // bound_ms after the first wait for room
    bool settled = false;        // whether the last wait ended, by room or by failing
    int lost = 0;                // how often in a row that was in vain
    for (std::size_t done = 0;;) {
        ssize_t n = write_retry(fd, bytes + done, count - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        if (done == count)
            return true;  // at the first call, as nearly always
        // A regular file that took a part can take no more of it (the file
        // size limit, a full disk). The rest is not written: another writer
        // of the file may have written after that part.
        struct stat st;
        if (n > 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            errno = at_size_limit(fd) ? EFBIG : ENOSPC;
            return false;
        }
        if (n > 0)
            continue;
        if (n == -1 && errno != EAGAIN)
            return false;
        errno = EAGAIN;  // nothing taken: full for now
        if (deadline == -1 && bound_ms != no_bound)
            deadline = monotonic_ms() + bound_ms;
        int left = bound_ms == no_bound ? -1 : ms_until(deadline, INT_MAX);
        if (left == 0)
            return false;
        // Room that the last wait showed, and that another writer of the pipe
        // took first, is waited for again; a write or a wait that keeps
        // failing so has failed.
        if (settled && ++lost == lost_room_tries)
            return false;
        if (settled)
            sleep_ms(1);
        pollfd p = {fd, POLLOUT, 0};
        settled = poll(&p, 1, left) != 0;
    }
}

int open_retry(const char *path, int flags)
{
    return retry_interrupted([&] { return open(path, flags); });
}

bool same_file(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

fd_t open_file(const char *path, int flags, struct stat &st)
{
    fd_t fd(open_retry(path, flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
    if (fd.fd != -1 && fstat(fd.fd, &st) == -1)
        fd = fd_t();
    return fd;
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

int fill_standard_fds()
{
    // One poll tells all three: a closed descriptor is POLLNVAL.
    pollfd fds[3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    if (retry_interrupted([&] { return poll(fds, 3, 0); }) == -1)
        return -1;
    int filled = 0;
    for (int fd = 0; fd <= 2; fd++) {
        if ((fds[fd].revents & POLLNVAL) == 0)
            continue;
        int null_fd = open("/dev/null", O_RDWR);  // takes the lowest closed number, `fd`
        if (null_fd == -1)
            return -1;
        if (null_fd > 2)
            close(null_fd);
        filled |= 1 << fd;
    }
    return filled;
}

uid_t own_uid()
{
    // As the kernel gave it at the start: neither program changes it.
    return static_cast<uid_t>(getauxval(AT_EUID));
}
