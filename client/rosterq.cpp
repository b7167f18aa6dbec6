// rosterq: asks the rosterd of the working directory for the e-mail address
// of one full name, prints the answer and ends.
#include "log_text.h"
#include "message.h"
#include "request.h"
#include "syscalls.h"
#include "workdir.h"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

// How long a server that is only starting gets to make and open its FIFO.
constexpr int server_grace_ms = 500;
constexpr int server_retry_ms = 5;
// How often the wait looks at what can keep the reply from ever coming.
constexpr int look_interval_ms = 500;
// How long a lock held by a server's check of the FIFO is waited out.
constexpr int lock_wait_ms = 50;
// How often the reply FIFO is made again when a twin removes it meanwhile.
constexpr int make_tries = 100;

// The reply FIFO, known to the signal handler, and whether it is ours to remove.
static char reply_fifo_path[field_size];
static volatile sig_atomic_t reply_fifo_is_ours = 0;

static void remove_reply_fifo()
{
    if (reply_fifo_is_ours)
        unlink(reply_fifo_path);
    reply_fifo_is_ours = 0;
}

// Why the lookup cannot go on, for the one place that says it and exits:
// the formatted text, then ": strerror(error)" unless error is 0.
[[gnu::format(printf, 2, 3)]] static const char *reason(int error, const char *format, ...)
{
    static char text[24 * 1024];  // room for an escaped working directory
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if (error != 0 && n >= 0 && static_cast<std::size_t>(n) < sizeof text)
        snprintf(text + n, sizeof text - static_cast<std::size_t>(n), ": %s", strerror(error));
    return text;
}

[[noreturn]] static void usage(const char *program)
{
    char text[escaped_size(PATH_MAX)];
    escape_text(program, text, escape_quotes);
    printf("usage: %s <name>\n", text);
    exit(1);
}

// Started with a standard descriptor closed, a FIFO would take its place
// and the log lines would go into it. Without standard output the answer
// could not be printed at all.
static void check_standard_fds()
{
    bool no_output = fcntl(STDOUT_FILENO, F_GETFD) == -1;
    if (!fill_standard_fds())
        fail(errno, "cannot open '/dev/null'");
    if (no_output)
        fail(0, "cannot print the answer: standard output is closed");
    // The answer is then said to be unprintable rather than lost to a signal.
    signal(SIGXFSZ, SIG_IGN);
}

static request_t build_request(const char *name, int pid)
{
    size_t name_length = strnlen(name, field_size);
    if (name_length >= field_size) {
        say(0, "name is longer than %zu bytes", field_size - 1);
        exit(1);
    }
    request_t request = {};
    snprintf(request.client_fifo, sizeof request.client_fifo, client_fifo_format, pid);
    memcpy(request.query_name, name, name_length + 1);
    strcpy(reply_fifo_path, request.client_fifo);
    return request;
}

// Ends by the same signal, so that the calling shell sees the interruption,
// but without leaving the reply FIFO behind.
static void die_by_signal(int sig)
{
    remove_reply_fifo();
    signal(sig, SIG_DFL);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, sig);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(sig);
    // Still here: the first process of a pid namespace, which no signal's
    // default action ends. The status says the same.
    _exit(128 + sig);
}

// The signals whose default action ends the process and which can be
// caught. A broken pipe and a file too large are failures said in words.
static bool ends_process(int sig)
{
    switch (sig) {
    case SIGKILL:
    case SIGSTOP:
    case SIGCHLD:
    case SIGCONT:
    case SIGURG:
    case SIGWINCH:
    case SIGTSTP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGPIPE:
    case SIGXFSZ: return false;
    }
    return sig < 32 || (sig >= SIGRTMIN && sig <= SIGRTMAX);
}

static sigset_t fatal_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig = 1; sig <= SIGRTMAX; sig++)
        if (ends_process(sig))
            sigaddset(&set, sig);
    return set;
}

static void catch_fatal_signals()
{
    struct sigaction action = {};
    action.sa_handler = die_by_signal;
    action.sa_mask = fatal_signal_set();
    for (int sig = 1; sig <= SIGRTMAX; sig++) {
        struct sigaction old;
        // A signal the caller ignores (a background job's SIGINT) stays ignored.
        if (ends_process(sig) && sigaction(sig, &action, &old) == 0 && old.sa_handler == SIG_IGN)
            sigaction(sig, &old, nullptr);
    }
    // A server gone at the wrong moment makes the write fail; it must not kill us.
    signal(SIGPIPE, SIG_IGN);
}

static const char *kind_of(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFIFO: return "a FIFO";
    case S_IFREG: return "a regular file";
    case S_IFDIR: return "a directory";
    case S_IFLNK: return "a symbolic link";
    case S_IFSOCK: return "a socket";
    default: return "a device";
    }
}

// Refuses the file at the reply FIFO's path, which is not ours to use or
// remove, and leaves it as it is.
[[noreturn]] static void refuse_reply_path(const struct stat &st)
{
    fail(0,
         "cannot create '%s': %s of %s is in the way; remove it, or run rosterq in another "
         "directory",
         reply_fifo_path, kind_of(st.st_mode), user_text(st.st_uid));
}

// Takes the lock of `fd` without waiting for long: a server checking a
// record without identity holds a shared lock for a moment.
static bool lock_soon(int fd)
{
    std::int64_t deadline = monotonic_ms() + lock_wait_ms;
    while (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            fail(errno, "cannot lock '%s'", reply_fifo_path);
        if (monotonic_ms() >= deadline)
            return false;
        sleep_ms(1);
    }
    return true;
}

// Whether the open FIFO `fd` is still the one at its name.
static bool still_at_name(int fd)
{
    struct stat held, named;
    return fstat(fd, &held) == 0 && held.st_nlink > 0 && lstat(reply_fifo_path, &named) == 0 &&
           same_file(held, named);
}

// Removes the FIFO that an earlier run under our pid left, once it is known
// to be stale: a FIFO of our user that no rosterq holds locked. A locked one
// is a twin's, under the same pid in another pid namespace.
static void remove_stale_fifo()
{
    struct stat seen, opened;
    if (lstat(reply_fifo_path, &seen) == -1) {
        if (errno != ENOENT)
            fail(errno, "cannot examine '%s'", reply_fifo_path);
        return;
    }
    if (!S_ISFIFO(seen.st_mode) || seen.st_uid != geteuid())
        refuse_reply_path(seen);
    int fd = open_seen(reply_fifo_path, O_RDONLY | O_NONBLOCK, seen, opened);
    if (fd == -1 && errno == ELOOP)
        refuse_reply_path(seen);
    if (fd == -1 && errno != ENOENT && errno != 0)
        fail(errno, "cannot open '%s'", reply_fifo_path);
    if (fd == -1)
        return;  // another file took the name: looked at again
    if (!lock_soon(fd))
        fail(0,
             "cannot create '%s': another rosterq is using it (the same process id in "
             "another pid namespace); run this lookup from another directory",
             reply_fifo_path);
    if (still_at_name(fd))
        unlink(reply_fifo_path);  // a failure shows at the next mkfifo
    close(fd);
}

// A modification time that no later FIFO of this name shares, even on a
// reused inode of a file system that keeps whole seconds: random seconds
// and nanoseconds. The clock serves where the kernel has no getrandom.
static timespec random_time()
{
    std::uint32_t r[2];
    if (getrandom(r, sizeof r, GRND_NONBLOCK) != sizeof r) {
        timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        return now;
    }
    return {static_cast<time_t>(1 + r[0] % (INT32_MAX - 1)), static_cast<long>(r[1] % 1000000000)};
}

// Opens read-write the FIFO that we just made, locks it for our whole run
// and marks it, or returns -1 when a twin removed it meanwhile.
static int open_made_fifo(reply_identity_t &identity)
{
    struct stat seen, opened;
    if (lstat(reply_fifo_path, &seen) == -1) {
        if (errno == ENOENT)
            return -1;
        fail(errno, "cannot examine '%s'", reply_fifo_path);
    }
    int fd = open_seen(reply_fifo_path, O_RDWR, seen, opened);
    if (fd == -1 && errno != ENOENT && errno != ELOOP && errno != 0)
        fail(errno, "cannot open '%s'", reply_fifo_path);
    if (fd == -1)
        return -1;
    if (!lock_soon(fd) || !still_at_name(fd)) {
        close(fd);
        return -1;
    }
    timespec times[2] = {{0, UTIME_OMIT}, random_time()};
    if (futimens(fd, times) == -1 || fstat(fd, &opened) == -1)
        fail(errno, "cannot mark '%s'", reply_fifo_path);
    identity = identity_of(opened);
    return fd;
}

// Makes the reply FIFO anew, in place of a stale one, and opens it before
// the request goes out, so that the server never waits for us. Signals wait
// meanwhile, so that the handler removes exactly what is ours.
static int make_reply_fifo(reply_identity_t &identity)
{
    sigset_t fatal = fatal_signal_set(), old;
    sigprocmask(SIG_BLOCK, &fatal, &old);
    int fd = -1;
    for (int tries = 0; fd == -1; tries++) {
        if (tries == make_tries)
            fail(0, "cannot create '%s': it is removed as soon as it is made", reply_fifo_path);
        if (mkfifo(reply_fifo_path, 0600) == -1) {
            if (errno != EEXIST)
                fail(errno, "cannot create '%s'", reply_fifo_path);
            remove_stale_fifo();
            continue;
        }
        reply_fifo_is_ours = 1;
        fd = open_made_fifo(identity);
        if (fd == -1)
            reply_fifo_is_ours = 0;  // what is at the name now is not ours
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return fd;
}

// What the lookup watches while it waits: the directory, whose lock a live
// server holds; the request FIFO; and the reply FIFO with the identity sent.
struct exchange_t {
    int dir_fd;
    int requests_fd;
    int reply_fd;
    reply_identity_t identity;
};

static const char *no_server(const char *why)
{
    return reason(0,
                  "no server is running in %s: %s; start rosterd in that directory, or run "
                  "rosterq in the server's directory",
                  working_directory_text(), why);
}

// Opens "requests.fifo" once a server holds the directory's lock and reads
// the FIFO, tried for the grace that a starting server needs, and only
// after a look shows a FIFO of our user. The lock is tested before the
// open, since a writer that comes and goes would end a server's start.
// Write-only and non-blocking: see rosterq(1).
static const char *connect_to_server(exchange_t &exchange)
{
    std::int64_t deadline = monotonic_ms() + server_grace_ms;
    const char *why = "";
    for (bool first = true;; first = false) {
        if (!first && monotonic_ms() >= deadline)
            return no_server(why);
        if (!first)
            sleep_ms(server_retry_ms);
        struct stat seen, opened, own;
        if (lstat(requests_fifo_path, &seen) == -1) {
            if (errno != ENOENT)
                return reason(errno, "cannot examine '%s'", requests_fifo_path);
            why = "there is no 'requests.fifo' here";
            continue;
        }
        if (S_ISLNK(seen.st_mode))
            return reason(0,
                          "cannot use '%s': it is a symbolic link; run rosterq in the "
                          "server's own directory",
                          requests_fifo_path);
        if (!S_ISFIFO(seen.st_mode)) {
            why = "'requests.fifo' is not a FIFO";
            continue;
        }
        if (seen.st_uid != geteuid())
            return reason(0,
                          "cannot use '%s': it belongs to %s, whose server cannot reply to "
                          "this one; run rosterq as that user, or in a directory of your own",
                          requests_fifo_path, user_text(seen.st_uid));
        server_lock_t lock = test_server_lock(exchange.dir_fd);
        if (lock == server_lock_unknown)
            return reason(errno, "cannot test the lock of the directory %s",
                          working_directory_text());
        if (lock == no_server_lock) {
            why = "no rosterd holds the directory's lock";
            continue;
        }
        int fd = open_seen(requests_fifo_path, O_WRONLY | O_NONBLOCK, seen, opened);
        if (fd == -1 && errno != ENXIO && errno != ENOENT && errno != ELOOP && errno != 0)
            return reason(errno, "cannot open '%s'", requests_fifo_path);
        if (fd == -1) {
            why = "nobody reads 'requests.fifo'";
            continue;
        }
        if (fstat(exchange.reply_fd, &own) == 0 && same_file(opened, own)) {
            close(fd);
            return reason(0, "cannot use '%s': it is this rosterq's own reply FIFO",
                          requests_fifo_path);
        }
        exchange.requests_fd = fd;
        return nullptr;
    }
}

// Why the reply can no longer come, seen at a look during the wait, or
// null. The times are read before what is queued: a server's write puts
// the bytes in before it moves the times.
static const char *look(const exchange_t &exchange)
{
    struct stat held, named, requests_held, requests_named;
    if (fstat(exchange.reply_fd, &held) == -1)
        return reason(errno, "cannot wait for the reply: cannot examine '%s'", reply_fifo_path);
    int queued = 0;
    if (ioctl(exchange.reply_fd, FIONREAD, &queued) == -1)
        return reason(errno, "cannot wait for the reply: cannot examine '%s'", reply_fifo_path);
    if (queued > 0)
        return nullptr;
    bool gone = lstat(reply_fifo_path, &named) == -1;
    if (gone && errno != ENOENT)
        return reason(errno, "cannot wait for the reply: cannot examine '%s'", reply_fifo_path);
    if (gone || held.st_nlink == 0 || !same_file(held, named)) {
        reply_fifo_is_ours = 0;  // what is at the name now is not ours
        return reason(0, "cannot wait for the reply: '%s' was removed or replaced",
                      reply_fifo_path);
    }
    if (!same_identity(identity_of(held), exchange.identity))
        return reason(0,
                      "cannot wait for the reply: the times of '%s' were changed, so the "
                      "server will not reply into it",
                      reply_fifo_path);
    server_lock_t lock = test_server_lock(exchange.dir_fd);
    if (lock == server_lock_unknown)
        return reason(errno, "cannot test the lock of the directory %s", working_directory_text());
    if (lock == no_server_lock)
        return reason(0, "the server went away before it replied");
    if (fstat(exchange.requests_fd, &requests_held) == -1 ||
        lstat(requests_fifo_path, &requests_named) == -1 ||
        !same_file(requests_held, requests_named))
        return reason(0, "the server went away before it replied: '%s' was removed or replaced",
                      requests_fifo_path);
    return nullptr;
}

// Waits until `fd` is ready for `events`, or says why it never will be: the
// write end of "requests.fifo" reports an error once nobody holds its read
// end, and a look every look_interval_ms sees what no poll reports.
static const char *wait_for(const exchange_t &exchange, int fd, short events)
{
    for (;;) {
        pollfd fds[] = {{fd, events, 0}, {exchange.requests_fd, 0, 0}};
        int ready = poll(fds, 2, look_interval_ms);
        if (ready == -1 && errno != EINTR)
            return reason(errno, "cannot wait for the reply");
        if (ready > 0 && (fds[1].revents & POLLERR) != 0)
            return reason(0, "the server went away before it replied");
        if (ready > 0 && (fds[0].revents & events) != 0)
            return nullptr;
        if (ready == 0)
            if (const char *why = look(exchange))
                return why;
    }
}

// Writes the record, waiting for room in a full FIFO as for the reply.
static const char *send_request(const exchange_t &exchange, const request_t &request)
{
    for (;;) {
        ssize_t written = write_retry(exchange.requests_fd, &request, sizeof request);
        if (written == sizeof request)
            return nullptr;
        if (written != -1)  // a FIFO takes 512 bytes whole, so only in theory
            return reason(0, "cannot send the request to '%s': short write", requests_fifo_path);
        if (errno == EPIPE)
            return reason(0, "the server went away before it replied");
        if (errno != EAGAIN)
            return reason(errno, "cannot send the request to '%s'", requests_fifo_path);
        if (const char *why = wait_for(exchange, exchange.requests_fd, POLLOUT))
            return why;
    }
}

// Reads the reply and prints it, or says why it is no answer: no address
// holds a NUL byte.
static const char *print_answer(int pid, int reply_fd, const char *name_text)
{
    char response[reply_max + 1];
    ssize_t nread = read_retry(reply_fd, response, reply_max);
    if (nread == -1)
        return reason(errno, "cannot read the reply from '%s'", reply_fifo_path);
    if (memchr(response, '\0', static_cast<std::size_t>(nread)) != nullptr)
        return reason(0,
                      "the reply in '%s' holds a NUL byte, so it is no address (something "
                      "other than the server wrote into the FIFO)",
                      reply_fifo_path);
    response[nread] = '\0';
    char response_text[escaped_size(reply_max)];
    escape_text(response, response_text, escape_quotes);
    printf("CLIENT %5d: response for name '%s' is email '%s'\n", pid, name_text, response_text);
    return nullptr;
}

int main(int argc, char *argv[])
{
    set_program("rosterq", remove_reply_fifo);
    check_standard_fds();
    if (argc <= 1)
        usage(argv[0]);
    int pid = getpid();
    request_t request = build_request(argv[1], pid);
    exchange_t exchange = {open_trusted_directory(), -1, -1, {}};
    catch_fatal_signals();
    exchange.reply_fd = make_reply_fifo(exchange.identity);
    put_identity(request, exchange.identity);
    char name_text[escaped_size(field_size)];
    escape_field(request.query_name, name_text, keep_quotes);
    printf("CLIENT %5d: sending request: {fifo_file='%s' query_name='%s' }\n", pid,
           request.client_fifo, name_text);

    const char *why = connect_to_server(exchange);
    if (why == nullptr)
        why = send_request(exchange, request);
    if (why == nullptr) {
        // The reply FIFO is open already; the two lines keep the steps of
        // the exchange in their usual order.
        printf("CLIENT %5d: opening '%s'\n", pid, request.client_fifo);
        printf("CLIENT %5d: fifo opened, awaiting server response\n", pid);
        why = wait_for(exchange, exchange.reply_fd, POLLIN);
    }
    if (why == nullptr)
        why = print_answer(pid, exchange.reply_fd, name_text);
    if (why != nullptr)
        fail(0, "%s", why);

    // Removed while it is still locked, so that a client that takes the
    // name over at this moment cannot lose its FIFO to us.
    reply_fifo_is_ours = 0;
    if (unlink(reply_fifo_path) == -1)
        say(errno, "cannot remove '%s' (the answer above stands)", reply_fifo_path);
    if (fflush(stdout) != 0 || ferror(stdout))
        fail(errno ? errno : EIO, "cannot write to standard output");
    return 0;
}
