// rosterq: asks the rosterd of the working directory for the e-mail address
// of one full name, prints the answer and ends.
#include "../protocol/request.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

// How long a server that is only starting gets to make and open its FIFO.
constexpr int server_grace_ms = 500;
constexpr int server_retry_ms = 5;

// The reply FIFO, known to the signal handler, and whether it is ours to remove.
static char reply_fifo_path[field_size];
static volatile sig_atomic_t reply_fifo_is_ours = 0;

constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP};

static void usage(const char *program)
{
    printf("usage: %s <name>\n", program);
    exit(1);
}

static void remove_reply_fifo()
{
    if (reply_fifo_is_ours)
        unlink(reply_fifo_path);
    reply_fifo_is_ours = 0;
}

// Removes the reply FIFO, says what failed and why, and exits 2.
[[noreturn]] static void fail(const char *format, ...)
{
    int saved = errno;
    remove_reply_fifo();
    errno = saved;
    va_list args;
    va_start(args, format);
    saved ? vwarn(format, args) : vwarnx(format, args);
    va_end(args);
    exit(2);
}

// Ends by the same signal, so that the calling shell sees the interruption,
// but without leaving the reply FIFO behind.
static void die_by_signal(int sig)
{
    remove_reply_fifo();
    signal(sig, SIG_DFL);
    raise(sig);
}

static sigset_t fatal_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : fatal_signals)
        sigaddset(&set, sig);
    return set;
}

static void catch_fatal_signals()
{
    struct sigaction action = {};
    action.sa_handler = die_by_signal;
    action.sa_mask = fatal_signal_set();
    for (int sig : fatal_signals) {
        struct sigaction old;
        // A signal the caller ignores (a background job's SIGINT) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler != SIG_IGN)
            sigaction(sig, &action, nullptr);
    }
    // A server gone at the wrong moment makes the write fail; it must not kill us.
    signal(SIGPIPE, SIG_IGN);
}

// Makes the reply FIFO, or takes over one of ours that an earlier run under
// the same process id left behind. Signals wait meanwhile, so that the
// handler removes exactly what is ours.
static void make_reply_fifo(const char *path)
{
    sigset_t fatal = fatal_signal_set(), old;
    sigprocmask(SIG_BLOCK, &fatal, &old);
    struct stat st;
    if (mkfifo(path, 0600) == 0)
        reply_fifo_is_ours = 1;
    else if (errno != EEXIST)
        fail("cannot create '%s'", path);
    else if (lstat(path, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == geteuid())
        reply_fifo_is_ours = 1;
    else {
        errno = 0;
        fail("cannot create '%s': another file is in the way", path);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

// Opens "requests.fifo" for writing, once a server is there to read it.
// Write-only, so that poll() tells when that server is gone.
static int open_requests_fifo()
{
    for (int waited_ms = 0;; waited_ms += server_retry_ms) {
        int fd = open(requests_fifo_path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st;
        if (fd != -1 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
            fcntl(fd, F_SETFL, 0);  // from now on the write waits for room
            return fd;
        }
        const char *why = "nobody reads 'requests.fifo'";
        if (fd != -1) {
            close(fd);
            why = "'requests.fifo' is not a FIFO";
        } else if (errno == ENOENT)
            why = "there is no 'requests.fifo' here";
        else if (errno != ENXIO)
            fail("cannot open '%s'", requests_fifo_path);
        // A server that is only starting has not made or opened its FIFO yet.
        if (waited_ms >= server_grace_ms) {
            errno = 0;
            fail("no server is running: %s", why);
        }
        usleep(server_retry_ms * 1000);
    }
}

// Waits for the reply, or for the server to go away: the write end of
// "requests.fifo" reports an error once nobody holds its read end.
static void await_reply(int client_fifo_fd, int requests_fd)
{
    pollfd fds[] = {{client_fifo_fd, POLLIN, 0}, {requests_fd, 0, 0}};
    for (;;) {
        if (poll(fds, 2, -1) == -1) {
            if (errno == EINTR)
                continue;
            fail("cannot wait for the reply");
        }
        if (fds[0].revents & POLLIN)
            return;
        if (fds[1].revents & (POLLERR | POLLHUP)) {
            errno = 0;
            fail("the server went away before it replied");
        }
    }
}

int main(int argc, char *argv[])
{
    if (argc <= 1)
        usage(argv[0]);
    size_t name_length = strnlen(argv[1], field_size);
    if (name_length >= field_size)
        errx(1, "name is longer than %zu bytes", field_size - 1);

    int pid = getpid();
    request_t request = {};
    snprintf(request.client_fifo, sizeof request.client_fifo, client_fifo_format, pid);
    memcpy(request.query_name, argv[1], name_length + 1);
    strcpy(reply_fifo_path, request.client_fifo);
    catch_fatal_signals();
    make_reply_fifo(request.client_fifo);
    printf("CLIENT %5d: sending request: {fifo_file='%s' query_name='%s' }\n", pid,
           request.client_fifo, request.query_name);

    int requests_fd = open_requests_fifo();
    if (write_retry(requests_fd, &request, sizeof request) != sizeof request)
        fail("cannot send the request to '%s'", requests_fifo_path);

    printf("CLIENT %5d: opening '%s'\n", pid, request.client_fifo);
    // Read-write, so that the read never sees end of file before the reply.
    int client_fifo_fd = open(request.client_fifo, O_RDWR | O_CLOEXEC);
    if (client_fifo_fd == -1)
        fail("cannot open '%s'", request.client_fifo);
    printf("CLIENT %5d: fifo opened, awaiting server response\n", pid);

    await_reply(client_fifo_fd, requests_fd);
    char response[reply_max + 1];
    ssize_t nread = read_retry(client_fifo_fd, response, reply_max);
    if (nread == -1)
        fail("cannot read the reply from '%s'", request.client_fifo);
    response[nread] = '\0';
    printf("CLIENT %5d: response for name '%s' is email '%s'\n", pid, request.query_name,
           response);

    close(client_fifo_fd);
    close(requests_fd);
    remove_reply_fifo();
    return 0;
}
