// rosterd: serves name-to-address lookups that arrive through "requests.fifo",
// one at a time, and ends once no client holds the FIFO open.
#include "../protocol/request.h"
#include "record.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/syscall.h>
#include <unistd.h>

// How long a reply FIFO may go without a reader before its request is
// dropped. A live client opens its FIFO right after it sends, but under
// heavy load it may wait seconds for a CPU; a client that has exited is
// noticed at once instead.
constexpr int reply_wait_ms = 10000;
constexpr int reply_tick_ms = 100;
static_assert(reply_wait_ms == 10000, "the log line of a drop says 10 s");

constexpr int reply_open_flags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

static int open_retry(const char *path, int flags)
{
    int fd;
    do
        fd = open(path, flags);
    while (fd == -1 && errno == EINTR);
    return fd;
}

static long now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000;
}

// The tick only has to interrupt a waiting open.
static void on_tick(int) {}

// A descriptor that becomes readable once process `pid` has ended, or -1
// (with errno ESRCH when it has ended already).
static int watch_process(int pid)
{
    if (pid <= 0) {
        errno = 0;
        return -1;
    }
    return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

static bool has_exited(int pid_fd)
{
    pollfd p = {pid_fd, POLLIN, 0};
    return pid_fd != -1 && poll(&p, 1, 0) == 1;
}

// Waits in the open until the client opens its end of the reply FIFO. A
// tick interrupts the wait now and then, to see whether the client has
// exited and to give up after reply_wait_ms; a client that opens is served
// at once, without waiting for a tick.
static int await_reader(const char *path, int client_pid, const char **why)
{
    int pid_fd = watch_process(client_pid);
    if (pid_fd == -1 && errno == ESRCH) {
        *why = "client has exited";
        return -1;
    }
    constexpr itimerval tick = {{0, reply_tick_ms * 1000}, {0, reply_tick_ms * 1000}};
    constexpr itimerval stop = {};
    setitimer(ITIMER_REAL, &tick, nullptr);
    long deadline = now_ms() + reply_wait_ms;
    int fd = -1;
    for (;;) {
        if (has_exited(pid_fd)) {
            *why = "client has exited";
            break;
        }
        if (now_ms() >= deadline) {
            *why = "no reader within 10 s";
            break;
        }
        fd = open(path, reply_open_flags);
        if (fd != -1 || errno != EINTR) {
            if (fd == -1)
                *why = strerror(errno);
            break;
        }
    }
    setitimer(ITIMER_REAL, &stop, nullptr);
    if (pid_fd != -1)
        close(pid_fd);
    return fd;
}

// Whether a reply may be written into the file `st`: a FIFO of the server's
// own user, which also owns the request FIFO it made, and never the request
// FIFO itself, whose reader is the server.
static bool is_reply_fifo(const struct stat &st, const struct stat &requests, const char **why)
{
    if (!S_ISFIFO(st.st_mode))
        *why = "not a FIFO";
    else if (st.st_uid != requests.st_uid)
        *why = "owned by another user";
    else if (st.st_dev == requests.st_dev && st.st_ino == requests.st_ino)
        *why = "is the request FIFO";
    else
        return true;
    return false;
}

// Opens the reply FIFO for writing, reached without a symbolic link, and
// keeps it only if it is one to reply into: the path comes from whoever
// wrote the record. Non-blocking, so that a full FIFO fails the write rather
// than stalls the server, and so that without a reader yet the open fails
// and the wait begins.
static int open_reply_fifo(const char *path, int client_pid, const struct stat &requests,
                           const char **why)
{
    struct stat st;
    int fd = open(path, reply_open_flags | O_NONBLOCK);
    if (fd == -1 && errno == ENXIO) {
        // Only a FIFO of our own is worth waiting for.
        if (lstat(path, &st) == -1 || !is_reply_fifo(st, requests, why))
            return -1;
        fd = await_reader(path, client_pid, why);
        if (fd != -1)
            fcntl(fd, F_SETFL, O_NONBLOCK);
    } else if (fd == -1)
        *why = errno == ELOOP ? "is a symbolic link" : strerror(errno);
    if (fd == -1)
        return -1;
    // Checked on the open file, which no renaming can swap.
    if (fstat(fd, &st) == -1 || !is_reply_fifo(st, requests, why)) {
        close(fd);
        return -1;
    }
    return fd;
}

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    // A client that leaves before its reply is written costs a log line, not the server.
    signal(SIGPIPE, SIG_IGN);
    int pid = getpid();

    struct sigaction tick_action = {};
    tick_action.sa_handler = on_tick;  // and no SA_RESTART, so that it ends a waiting open
    sigaction(SIGALRM, &tick_action, nullptr);

    printf("SERVER %5d: starting up\n", pid);
    remove(requests_fifo_path);  // usually there is nothing to remove
    if (mkfifo(requests_fifo_path, 0600) == -1)
        err(2, "cannot create '%s'", requests_fifo_path);
    printf("SERVER %5d: created new requests.fifo, now opening it\n", pid);
    int requests_fd = open_retry(requests_fifo_path, O_RDONLY | O_CLOEXEC);
    if (requests_fd == -1)
        err(2, "cannot open '%s'", requests_fifo_path);
    struct stat requests;
    if (fstat(requests_fd, &requests) == -1 || !S_ISFIFO(requests.st_mode))
        errx(2, "'%s' is not a FIFO", requests_fifo_path);
    printf("SERVER %5d: opened requests.fifo, listening for requests\n", pid);

    for (;;) {
        request_t request;
        int nread = static_cast<int>(read_retry(requests_fd, &request, sizeof request));
        if (nread != sizeof request) {
            printf("SERVER: read %d bytes from requests.fifo; empty pipe, exiting\n", nread);
            return 0;
        }
        char fifo_text[log_text_size], name_text[log_text_size];
        escape_field(request.client_fifo, fifo_text);
        escape_field(request.query_name, name_text);
        printf("SERVER %5d: received request {client_fifo='%s' query_name='%s' }\n", pid,
               fifo_text, name_text);
        const char *email = choose_reply(request.query_name);

        reply_target_t target = check_reply_name(request.client_fifo);
        if (target.refusal != nullptr) {
            printf("SERVER %5d: dropped request for '%s': %s\n", pid, fifo_text, target.refusal);
            continue;
        }
        printf("SERVER %5d: opening client FIFO '%s'\n", pid, fifo_text);
        const char *why = nullptr;
        int client_fifo_fd =
            open_reply_fifo(request.client_fifo, target.client_pid, requests, &why);
        if (client_fifo_fd == -1) {
            printf("SERVER %5d: dropped request for '%s': %s\n", pid, fifo_text, why);
            continue;
        }
        printf("SERVER %5d: writing email '%s' for query_name '%s'\n", pid, email, name_text);
        size_t length = strlen(email);
        if (write_retry(client_fifo_fd, email, length) != static_cast<ssize_t>(length)) {
            printf("SERVER %5d: dropped request for '%s': %s\n", pid, fifo_text,
                   strerror(errno));
            close(client_fifo_fd);
            continue;
        }
        printf("SERVER %5d: closing connection to fifo '%s'\n", pid, fifo_text);
        close(client_fifo_fd);
    }
}
