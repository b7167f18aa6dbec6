// rosterq: asks the rosterd of the working directory for the e-mail address
// of one full name, prints the answer and ends.
#include "log_text.h"
#include "request.h"
#include "syscalls.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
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

// Remove the reply FIFO, say what failed, with strerror(errno) (fail) or
// without (failx), and exit 2.
[[noreturn]] [[gnu::format(printf, 1, 2)]] static void fail(const char *format, ...)
{
    int saved = errno;
    remove_reply_fifo();
    errno = saved;
    va_list args;
    va_start(args, format);
    verr(2, format, args);
}

[[noreturn]] [[gnu::format(printf, 1, 2)]] static void failx(const char *format, ...)
{
    remove_reply_fifo();
    va_list args;
    va_start(args, format);
    verrx(2, format, args);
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

// Refuses the file at the reply FIFO's path, which is not ours to use or
// remove, and leaves it as it is.
[[noreturn]] static void refuse_reply_path(const char *path, const char *why)
{
    reply_fifo_is_ours = 0;
    failx("cannot create '%s': %s", path, why);
}

// Opens the FIFO at the reply path read-write, once it is known to be one
// this client may use: a FIFO of its own user with no other name, opened
// without following a symbolic link and checked on the open file, and held
// by no other client. Each client holds an advisory lock on its FIFO for
// its whole run, so an unlocked one is stale; a locked one belongs to a
// twin under the same pid in another pid namespace. Sets `identity`.
static int open_own_fifo(const char *path, reply_identity_t &identity)
{
    struct stat seen, opened;
    if (lstat(path, &seen) == -1)
        fail("cannot create '%s'", path);
    if (!S_ISFIFO(seen.st_mode) || seen.st_uid != geteuid() || seen.st_nlink != 1)
        refuse_reply_path(path, "another file is in the way");
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd == -1 && errno == ELOOP)
        refuse_reply_path(path, "another file is in the way");
    if (fd == -1 || fstat(fd, &opened) == -1)
        fail("cannot open '%s'", path);
    if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        refuse_reply_path(path, "another file is in the way");
    if (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK)
            refuse_reply_path(path, "another rosterq is using it");
        fail("cannot lock '%s'", path);
    }
    // A modification time of now, to the nanosecond, tells this FIFO from
    // any earlier one of this name, even on a reused inode, and from its own
    // past under a stale record.
    timespec times[2] = {{0, UTIME_OMIT}, {}};
    clock_gettime(CLOCK_REALTIME, &times[1]);
    if (futimens(fd, times) == -1 || fstat(fd, &opened) == -1)
        fail("cannot mark '%s'", path);
    identity = identity_of(opened);
    reply_fifo_is_ours = 1;
    return fd;
}

// Makes the reply FIFO, or takes over one that an earlier run under the same
// process id left behind, and opens it. It is open before the request goes
// out, so that the server finds a reader at once and never has to wait for
// this client or drop its request. Signals wait meanwhile, so that the
// handler removes exactly what is ours.
static int make_reply_fifo(const char *path, reply_identity_t &identity)
{
    sigset_t fatal = fatal_signal_set(), old;
    sigprocmask(SIG_BLOCK, &fatal, &old);
    if (mkfifo(path, 0600) == 0)
        reply_fifo_is_ours = 1;
    else if (errno != EEXIST)
        fail("cannot create '%s'", path);
    int fd = open_own_fifo(path, identity);
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return fd;
}

[[noreturn]] static void no_server(const char *why)
{
    char cwd[PATH_MAX];
    failx("no server is running in '%s': %s", getcwd(cwd, sizeof cwd) ? cwd : ".", why);
}

// Opens "requests.fifo" for writing, once a server is there to read it, and
// only a server that can reply into our FIFO: one of our own user.
// Write-only, so that poll() tells when that server is gone.
static int open_requests_fifo(int client_fifo_fd)
{
    for (int waited_ms = 0;; waited_ms += server_retry_ms) {
        int fd = open(requests_fifo_path, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat st, reply;
        if (fd != -1 && fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) {
            if (st.st_uid != geteuid())
                failx("cannot use '%s': it belongs to another user (uid %u), whose server "
                      "cannot reply to this one",
                      requests_fifo_path, static_cast<unsigned>(st.st_uid));
            if (fstat(client_fifo_fd, &reply) == 0 && reply.st_dev == st.st_dev &&
                reply.st_ino == st.st_ino) {
                reply_fifo_is_ours = 0;
                failx("cannot create '%s': it is the request FIFO", reply_fifo_path);
            }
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
        if (waited_ms >= server_grace_ms)
            no_server(why);
        usleep(server_retry_ms * 1000);
    }
}

static void send_request(int requests_fd, const request_t &request)
{
    ssize_t written = write_retry(requests_fd, &request, sizeof request);
    if (written == -1)
        fail("cannot send the request to '%s'", requests_fifo_path);
    if (written != sizeof request)  // a FIFO takes 512 bytes whole, so only in theory
        failx("cannot send the request to '%s': short write", requests_fifo_path);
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
        if (fds[1].revents & (POLLERR | POLLHUP))
            failx("the server went away before it replied");
    }
}

int main(int argc, char *argv[])
{
    // Started with a standard descriptor closed, a FIFO would take its place
    // and the log lines would go into it. Without standard output the answer
    // could not be printed at all.
    bool no_output = fcntl(STDOUT_FILENO, F_GETFD) == -1;
    if (!fill_standard_fds())
        err(2, "cannot open '/dev/null'");
    if (no_output)
        errx(2, "cannot print the answer: standard output is closed");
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
    reply_identity_t identity;
    int client_fifo_fd = make_reply_fifo(request.client_fifo, identity);
    put_identity(request, identity);
    char name_text[log_text_size];
    escape_text(request.query_name, name_text);
    printf("CLIENT %5d: sending request: {fifo_file='%s' query_name='%s' }\n", pid,
           request.client_fifo, name_text);

    int requests_fd = open_requests_fifo(client_fifo_fd);
    send_request(requests_fd, request);
    // The reply FIFO is open already; the two lines keep the steps of the
    // exchange in their usual order.
    printf("CLIENT %5d: opening '%s'\n", pid, request.client_fifo);
    printf("CLIENT %5d: fifo opened, awaiting server response\n", pid);

    await_reply(client_fifo_fd, requests_fd);
    char response[reply_max + 1];
    ssize_t nread = read_retry(client_fifo_fd, response, reply_max);
    if (nread == -1)
        fail("cannot read the reply from '%s'", request.client_fifo);
    response[nread] = '\0';
    char response_text[log_text_size];
    escape_text(response, response_text);
    printf("CLIENT %5d: response for name '%s' is email '%s'\n", pid, name_text, response_text);

    // Removed while it is still locked, so that a client that takes the
    // name over at this moment cannot lose its FIFO to us.
    remove_reply_fifo();
    close(client_fifo_fd);
    close(requests_fd);
    bool print_failed = ferror(stdout);
    if (fclose(stdout) != 0 || print_failed)
        err(2, "cannot write to standard output");
    return 0;
}
