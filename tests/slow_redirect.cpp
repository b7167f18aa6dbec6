// slow_redirect.so, preloaded into the shell that runs a README block: bash
// opens each file that it truncates or appends to, as '>' and '>>' do,
// 0.2 s late, so that a block that reads a log before its background
// server has written to it, or while it holds only an earlier run's lines,
// fails each time, not once in many runs on a loaded machine.
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>

using open_t = int (*)(const char *, int, ...);

static int delayed_open(const char *symbol, const char *path, int flags, va_list args)
{
    // The mode argument is there only for a file that may be created.
    mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(args, mode_t) : 0;
    if ((flags & (O_TRUNC | O_APPEND)) != 0 && strcmp(program_invocation_short_name, "bash") == 0) {
        int saved_errno = errno;
        timespec delay = {0, 200'000'000};
        while (nanosleep(&delay, &delay) == -1 && errno == EINTR) {
        }
        errno = saved_errno;
    }
    auto next = reinterpret_cast<open_t>(dlsym(RTLD_NEXT, symbol));
    return next(path, flags, mode);
}

extern "C" int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = delayed_open("open", path, flags, args);
    va_end(args);
    return fd;
}

extern "C" int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = delayed_open("open64", path, flags, args);
    va_end(args);
    return fd;
}
