// rosterd: serves name-to-address lookups that arrive through "requests.fifo",
// one at a time, and ends once no client holds the FIFO open.
#include "log_text.h"
#include "record.h"
#include "request.h"
#include "syscalls.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

// How long a reply FIFO may go without a reader before its request is
// dropped. rosterq opens its FIFO before it sends, so this is for other
// clients, which open theirs after; under heavy load such a client may wait
// seconds for a CPU. A client that has exited is noticed at once instead.
constexpr int reply_wait_ms = 10000;
constexpr int reply_tick_ms = 100;

constexpr int reply_open_flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// The log lines not yet written. Lines are written out together, in one
// write, before each reply and before each step at which the server may
// wait or end: a line is out before the reply it announces, and none is
// held while the server waits, at a fraction of the cost of one write a
// line. Standard output itself stays unbuffered, so nothing else holds a
// line back.
static char log_pending[8 * log_text_size];
static size_t log_length = 0;
static bool log_failed = false;

// Writes the pending log lines. A log that cannot be written (a full disk,
// a reader gone) does not stop the service, since the replies are what
// clients wait for; it is said once on standard error.
static void flush_log()
{
    if (log_length > 0 && fwrite(log_pending, 1, log_length, stdout) != log_length && !log_failed) {
        log_failed = true;
        warn("cannot write the log to standard output (serving goes on)");
    }
    log_length = 0;
}

[[gnu::format(printf, 1, 2)]] static void log_line(const char *format, ...)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        size_t room = sizeof log_pending - log_length;
        va_list args;
        va_start(args, format);
        int n = vsnprintf(log_pending + log_length, room, format, args);
        va_end(args);
        if (n >= 0 && static_cast<size_t>(n) < room) {
            log_length += static_cast<size_t>(n);
            return;
        }
        flush_log();  // and again, into the empty buffer, which holds any line
    }
}

static std::int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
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

static const char *open_failure(int error)
{
    return error == ELOOP ? "is a symbolic link" : strerror(error);
}

// Makes "requests.fifo" anew, unless a live rosterd serves it. Each server
// holds an advisory lock on its FIFO for its whole run, which a newcomer
// tries through a read-only descriptor without waiting: neither wakes nor
// ends a server, as a writer's open and close would. Start-ups in one
// directory take turns under a lock on the directory, so that of two
// servers started at the same moment exactly one serves. Returns the
// descriptor that holds the lock.
static int claim_requests_fifo()
{
    int dir_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd != -1)
        flock(dir_fd, LOCK_EX);  // a directory we may not read goes without
    struct stat st;
    if (lstat(requests_fifo_path, &st) == 0 && S_ISFIFO(st.st_mode)) {
        int probe_fd = open(requests_fifo_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
        if (probe_fd != -1 && flock(probe_fd, LOCK_EX | LOCK_NB) == -1 && errno == EWOULDBLOCK)
            errx(2, "cannot serve '%s': another rosterd is serving it", requests_fifo_path);
        if (probe_fd != -1)
            close(probe_fd);
    }
    remove(requests_fifo_path);  // what an earlier run left; usually nothing
    if (mkfifo(requests_fifo_path, 0600) == -1)
        err(2, "cannot create '%s'", requests_fifo_path);
    int lock_fd = open(requests_fifo_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (lock_fd == -1 || flock(lock_fd, LOCK_EX | LOCK_NB) == -1)
        err(2, "cannot lock '%s'", requests_fifo_path);
    if (dir_fd != -1)
        close(dir_fd);
    return lock_fd;
}

// Opens the request FIFO for reading, which waits for a first client, and
// makes sure that it is still the FIFO this server has locked.
static int open_requests_fifo(int lock_fd, struct stat &requests)
{
    int requests_fd = open_retry(requests_fifo_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (requests_fd == -1)
        err(2, "cannot open '%s'", requests_fifo_path);
    struct stat locked;
    if (fstat(requests_fd, &requests) == -1 || fstat(lock_fd, &locked) == -1)
        err(2, "cannot examine '%s'", requests_fifo_path);
    if (requests.st_dev != locked.st_dev || requests.st_ino != locked.st_ino)
        errx(2, "'%s' was replaced while the server started", requests_fifo_path);
    fcntl(requests_fd, F_SETFL, O_NONBLOCK);  // so that a read tells a wait ahead
    return requests_fd;
}

// Why no reply may be written into the file `st`, or null: it must be a FIFO
// of the server's own user, which also owns the request FIFO it made; never
// the request FIFO itself, whose reader is the server; and, where the
// record says which FIFO it was made for, that very one.
static const char *unfit_reply_fifo(const struct stat &st, const struct stat &requests,
                                    const reply_identity_t *expected)
{
    if (!S_ISFIFO(st.st_mode))
        return S_ISLNK(st.st_mode) ? "is a symbolic link" : "not a FIFO";
    if (st.st_uid != requests.st_uid)
        return "owned by another user";
    if (st.st_dev == requests.st_dev && st.st_ino == requests.st_ino)
        return "is the request FIFO";
    if (expected != nullptr && !same_identity(identity_of(st), *expected))
        return "not the FIFO the request was made for";
    return nullptr;
}

// Waits in the open until the client opens its end of the reply FIFO. A
// tick interrupts the wait now and then, to see whether the client has
// exited and to give up after reply_wait_ms; a client that opens is served
// at once, without waiting for a tick.
static const char *await_reader(const char *path, int client_pid, int *fd)
{
    flush_log();
    int pid_fd = watch_process(client_pid);
    if (pid_fd == -1 && errno == ESRCH)
        return "client has exited";
    constexpr itimerval tick = {{0, reply_tick_ms * 1000}, {0, reply_tick_ms * 1000}};
    constexpr itimerval stop = {};
    setitimer(ITIMER_REAL, &tick, nullptr);
    std::int64_t deadline = now_ms() + reply_wait_ms;
    const char *why = nullptr;
    static char no_reader[40];
    for (;;) {
        if (has_exited(pid_fd)) {
            why = "client has exited";
            break;
        }
        if (now_ms() >= deadline) {
            snprintf(no_reader, sizeof no_reader, "no reader within %d s", reply_wait_ms / 1000);
            why = no_reader;
            break;
        }
        *fd = open(path, reply_open_flags & ~O_NONBLOCK);
        if (*fd != -1) {
            fcntl(*fd, F_SETFL, O_NONBLOCK);  // a full FIFO fails the write, not the server
            break;
        }
        if (errno != EINTR) {
            why = open_failure(errno);
            break;
        }
    }
    setitimer(ITIMER_REAL, &stop, nullptr);
    if (pid_fd != -1)
        close(pid_fd);
    return why;
}

// Opens the reply FIFO that a record names, for writing, or says why not.
// The name comes from whoever wrote the record, so the path is looked at,
// without following a symbolic link, before anything is opened, and the
// open file must be the one looked at. Non-blocking, so that a full FIFO
// fails the write rather than stalls the server, and so that without a
// reader yet the open fails and the wait begins.
static const char *open_reply_fifo(const request_t &request, int client_pid,
                                   const struct stat &requests, int *fd)
{
    const char *path = request.client_fifo;
    reply_identity_t identity;
    const reply_identity_t *expected = get_identity(request, identity) ? &identity : nullptr;
    struct stat seen, opened;
    if (lstat(path, &seen) == -1)
        return strerror(errno);
    if (const char *why = unfit_reply_fifo(seen, requests, expected))
        return why;
    *fd = open(path, reply_open_flags);
    if (*fd == -1 && errno == ENXIO) {
        if (const char *why = await_reader(path, client_pid, fd))
            return why;
    } else if (*fd == -1)
        return open_failure(errno);

    const char *why = nullptr;
    if (fstat(*fd, &opened) == -1)
        why = strerror(errno);
    else if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        why = "replaced while it was opened";
    else
        why = unfit_reply_fifo(opened, requests, expected);
    if (why != nullptr) {
        close(*fd);
        *fd = -1;
    }
    return why;
}

// Writes the reply in one write, or says why that failed.
static const char *write_reply(int client_fifo_fd, const char *email)
{
    size_t length = strlen(email);
    ssize_t written = write_retry(client_fifo_fd, email, length);
    if (written == -1)
        return strerror(errno);
    return static_cast<size_t>(written) == length ? nullptr : "short write";
}

// Reads the next record. One that is queued already is read at once; only
// before the server waits for the next does it write out its log.
static int read_request(int requests_fd, request_t &request)
{
    for (;;) {
        ssize_t nread = read_retry(requests_fd, &request, sizeof request);
        if (nread != -1 || errno != EAGAIN)
            return static_cast<int>(nread);
        flush_log();
        pollfd p = {requests_fd, POLLIN, 0};
        if (poll(&p, 1, -1) == -1 && errno != EINTR)
            return -1;
    }
}

// Serves one record: the lookup and, where the record names a FIFO to reply
// into, the reply. A record that gets no reply is logged as dropped.
static void serve(const request_t &request, int pid, const struct stat &requests)
{
    char fifo_text[log_text_size], name_text[log_text_size];
    escape_field(request.client_fifo, fifo_text);
    escape_field(request.query_name, name_text);
    log_line("SERVER %5d: received request {client_fifo='%s' query_name='%s' }\n", pid, fifo_text,
             name_text);
    const char *email = choose_reply(request.query_name);

    reply_target_t target = check_reply_name(request.client_fifo);
    if (target.refusal != nullptr) {
        log_line("SERVER %5d: dropped request for '%s': %s\n", pid, fifo_text, target.refusal);
        return;
    }
    log_line("SERVER %5d: opening client FIFO '%s'\n", pid, fifo_text);
    int client_fifo_fd = -1;
    const char *why = open_reply_fifo(request, target.client_pid, requests, &client_fifo_fd);
    if (why == nullptr) {
        log_line("SERVER %5d: writing email '%s' for query_name '%s'\n", pid, email, name_text);
        flush_log();
        why = write_reply(client_fifo_fd, email);
    }
    if (why != nullptr)
        log_line("SERVER %5d: dropped request for '%s': %s\n", pid, fifo_text, why);
    else
        log_line("SERVER %5d: closing connection to fifo '%s'\n", pid, fifo_text);
    if (client_fifo_fd != -1)
        close(client_fifo_fd);
}

int main()
{
    // Started with a standard descriptor closed, the FIFOs would take its
    // place and the log lines would go into them.
    if (!fill_standard_fds())
        return 2;
    setvbuf(stdout, nullptr, _IONBF, 0);
    // A client that leaves before its reply is written costs a log line, not the server.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction tick_action = {};
    tick_action.sa_handler = on_tick;  // and no SA_RESTART, so that it ends a waiting open
    sigaction(SIGALRM, &tick_action, nullptr);
    int pid = getpid();

    log_line("SERVER %5d: starting up\n", pid);
    flush_log();
    int lock_fd = claim_requests_fifo();
    log_line("SERVER %5d: created new requests.fifo, now opening it\n", pid);
    flush_log();
    struct stat requests;
    int requests_fd = open_requests_fifo(lock_fd, requests);
    log_line("SERVER %5d: opened requests.fifo, listening for requests\n", pid);

    for (;;) {
        request_t request;
        int nread = read_request(requests_fd, request);
        if (nread != sizeof request) {
            log_line("SERVER: read %d bytes from requests.fifo; empty pipe, exiting\n", nread);
            flush_log();
            return 0;
        }
        serve(request, pid, requests);
    }
}
