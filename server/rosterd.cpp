// rosterd: serves name-to-address lookups that arrive through "requests.fifo",
// one at a time, and ends once no client holds the FIFO open.
#include "log_text.h"
#include "message.h"
#include "record.h"
#include "request.h"
#include "syscalls.h"
#include "workdir.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// How long a live client's reply may wait: for a reader of its FIFO, which
// rosterq opens before it sends but other clients open after, and which
// under heavy load may wait seconds for a CPU; or for a failure that passes
// (no memory or descriptors for now, an I/O error, a full FIFO). A client
// that has exited is noticed at once instead.
constexpr int reply_wait_ms = 10000;
// How long to wait before a step is tried again.
constexpr int retry_ms = 10;
// How long a starting server rides out the shared locks that clients take
// on the directory for a moment, to see whether a server lives.
constexpr int lock_ride_out_ms = 2000;
// Descriptors the server needs besides 0, 1 and 2 while it serves: the
// directory that it holds locked, the read end of requests.fifo, a reply
// FIFO and the watch on a client.
constexpr int descriptors_needed = 4;

// Records are read as many at a time as are queued: each is one write of
// 512 bytes, which a FIFO never splits.
constexpr std::size_t batch_records = 128;

// Writes one log line, whole, at once. A log that cannot be written (a full
// disk, a file size limit, a reader gone) does not stop the service, since
// the replies are what clients wait for; it is said once on standard error.
[[gnu::format(printf, 1, 2)]] static void log_line(const char *format, ...)
{
    // The longest line: two fields escaped to their full size and a reason.
    static char line[2 * escaped_size(field_size) + 256];
    static bool failed = false;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::size_t length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof line - 1);
    if (!write_all(STDOUT_FILENO, line, length) && !failed) {
        failed = true;
        say(errno, "cannot write the log to standard output (serving goes on)");
    }
}

// Under a descriptor limit that leaves no room to serve, every reply would
// be dropped while the clients wait; better not to start.
static void check_descriptor_room()
{
    int spare[descriptors_needed], made = 0;
    while (made < descriptors_needed && (spare[made] = fcntl(0, F_DUPFD_CLOEXEC, 0)) != -1)
        made++;
    int error = errno;
    for (int i = 0; i < made; i++)
        close(spare[i]);
    if (made < descriptors_needed)
        fail(error, "cannot serve: 'ulimit -n' leaves %d of the %d free descriptors it needs", made,
             descriptors_needed);
}

// Takes the lock that marks this directory as served, for the whole run, or
// ends the start. Clients take a shared lock for a moment to test it, which
// is ridden out; a lock held otherwise is another server's.
static void lock_directory(int dir_fd)
{
    std::int64_t deadline = monotonic_ms() + lock_ride_out_ms;
    while (flock(dir_fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            fail(errno,
                 "cannot lock the directory %s, which marks a live server (on a network "
                 "file system, run rosterd in a local directory)",
                 working_directory_text());
        // The clients' test, a shared lock, is granted beside clients' shared
        // locks only: refused, it is a server's lock.
        bool only_clients = test_server_lock(dir_fd) == no_server_lock;
        if (!only_clients || monotonic_ms() >= deadline)
            fail(0,
                 "cannot serve %s: another rosterd is serving it (a process holds the "
                 "directory's lock); stop that server first, or start rosterd in another "
                 "directory",
                 working_directory_text());
        sleep_ms(1);
    }
}

// Makes "requests.fifo" anew, in place of what an earlier run of our user
// left (no server holds the lock, so it is stale), and returns its status.
// Another user's file is theirs: it is never removed.
static struct stat make_requests_fifo()
{
    struct stat st;
    if (lstat(requests_fifo_path, &st) == 0) {
        if (st.st_uid != geteuid())
            fail(0,
                 "cannot replace '%s': it belongs to %s; ask them to remove it, or start "
                 "rosterd in another directory",
                 requests_fifo_path, user_text(st.st_uid));
        if (unlink(requests_fifo_path) == -1 && errno != ENOENT)
            fail(errno, "cannot replace '%s'", requests_fifo_path);
    } else if (errno != ENOENT)
        fail(errno, "cannot examine '%s'", requests_fifo_path);
    if (mkfifo(requests_fifo_path, 0600) == -1)
        fail(errno, "cannot create '%s'", requests_fifo_path);
    if (lstat(requests_fifo_path, &st) == -1)
        fail(errno, "cannot examine '%s'", requests_fifo_path);
    return st;
}

// Sets O_NONBLOCK on `fd` and keeps its other status flags.
static bool set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Opens the request FIFO for reading, which waits for a first client, and
// makes sure that it is still the FIFO this server made.
static int open_requests_fifo(const struct stat &made, struct stat &requests)
{
    int requests_fd = open_seen(requests_fifo_path, O_RDONLY, made, requests);
    if (requests_fd == -1 && errno == 0)
        fail(0, "'%s' was replaced while the server started", requests_fifo_path);
    if (requests_fd == -1)
        fail(errno, "cannot open '%s'", requests_fifo_path);
    if (!set_nonblocking(requests_fd))  // so that a read tells a wait ahead
        fail(errno, "cannot set up '%s'", requests_fifo_path);
    return requests_fd;
}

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
    if (same_file(st, requests))
        return "is the request FIFO";
    if (expected != nullptr && !same_identity(identity_of(st), *expected))
        return "not the FIFO the request was made for";
    return nullptr;
}

// One record on its way to its reply FIFO.
struct reply_t {
    const char *path;                  // the FIFO the record names
    const reply_identity_t *expected;  // the identity it carries, or null
    const char *email;                 // the answer
    const char *name_text;             // the name asked for, escaped
    int pid;                           // the server's, for the log
    bool announced;                    // whether "writing email" is logged
};

// The end of one attempt at a reply: none (written), a verdict that no
// later attempt would change, or a failure that may pass.
struct attempt_t {
    const char *why;
    bool final;
};
constexpr attempt_t written = {nullptr, true};
static attempt_t verdict(const char *why)
{
    return {why, true};
}
static attempt_t passing(const char *why)
{
    return {why, false};
}

// Writes the reply in one write; a FIFO takes up to PIPE_BUF bytes whole or
// not at all, so a failed write leaves nothing to take back.
static attempt_t write_reply(int fd, reply_t &reply)
{
    if (!reply.announced)
        log_line("SERVER %5d: writing email '%s' for query_name '%s'\n", reply.pid, reply.email,
                 reply.name_text);
    reply.announced = true;
    std::size_t length = strlen(reply.email);
    ssize_t n = write_retry(fd, reply.email, length);
    if (n == static_cast<ssize_t>(length))
        return written;
    if (n != -1)
        return verdict("short write");
    return errno == EPIPE ? verdict(strerror(EPIPE)) : passing(strerror(errno));
}

// One attempt: the name looked at, the file opened without waiting (so that
// a FIFO without a reader, or a full one, fails the call rather than
// stalling the server), checked again as opened, and the reply written.
// The name comes from outside, so the open file must be the one looked at.
static attempt_t try_reply(const struct stat &requests, reply_t &reply)
{
    static_assert(reply_wait_ms == 10000, "the reason below names the bound");
    static constexpr char no_reader[] = "no reader within 10 s";
    struct stat seen, opened;
    if (lstat(reply.path, &seen) == -1)
        return errno == ENOENT ? verdict(strerror(errno)) : passing(strerror(errno));
    if (const char *why = unfit_reply_fifo(seen, requests, reply.expected))
        return verdict(why);
    int fd = open_seen(reply.path, O_WRONLY | O_NONBLOCK, seen, opened);
    if (fd == -1 && errno == ELOOP)
        return verdict("is a symbolic link");
    // rosterq holds its FIFO open from before it sends to its end, so a
    // marked record's FIFO without a reader is a client that has exited,
    // whatever process its pid now names.
    if (fd == -1 && errno == ENXIO)
        return reply.expected != nullptr ? verdict("client has exited") : passing(no_reader);
    if (fd == -1)
        return passing(errno == 0 ? "replaced while it was opened" : strerror(errno));
    attempt_t result = written;
    if (const char *why = unfit_reply_fifo(opened, requests, reply.expected))
        result = verdict(why);
    // rosterq holds a lock on its FIFO for its whole run and marks its
    // records; a record without the mark is an old one of another client
    // under the same name. The shared lock, tried without waiting, disturbs
    // no holder, and is kept until the reply is written and the FIFO closed.
    else if (reply.expected == nullptr && flock(fd, LOCK_SH | LOCK_NB) == -1)
        result = errno == EWOULDBLOCK ? verdict("held by a rosterq, whose records are marked")
                                      : passing(strerror(errno));
    else
        result = write_reply(fd, reply);
    close(fd);
    return result;
}

// A live rosterq waits for its reply as long as the server lives, and
// watches its FIFO's times, which are part of the identity it sent: moving
// them tells it that no reply will come, where a failure that outlasted
// the wait keeps the reply from going in. Only the very FIFO that the
// record was made for is touched.
static void tell_dropped(const struct stat &requests, const reply_t &reply)
{
    struct stat st;
    if (reply.expected == nullptr || lstat(reply.path, &st) == -1 ||
        unfit_reply_fifo(st, requests, reply.expected) != nullptr)
        return;
    timespec times[2] = {{0, UTIME_OMIT}, {0, UTIME_NOW}};
    utimensat(AT_FDCWD, reply.path, times, AT_SYMLINK_NOFOLLOW);  // nothing more to do if not
}

// Delivers the reply, trying again what fails for a passing reason until
// reply_wait_ms is over, or says why not. Between attempts the wait is
// slept in poll on the client's process, where the record names one: its
// exit ends the wait at once. A marked record's client is known by its
// FIFO's reader instead, since its pid may name a process of another pid
// namespace.
static const char *deliver(const struct stat &requests, reply_t &reply, int client_pid)
{
    std::int64_t deadline = monotonic_ms() + reply_wait_ms;
    attempt_t attempt = try_reply(requests, reply);
    int pid_fd = -1;
    if (!attempt.final && reply.expected == nullptr) {
        pid_fd = watch_process(client_pid);
        if (pid_fd == -1 && errno == ESRCH)
            return "client has exited";
    }
    while (!attempt.final && monotonic_ms() < deadline) {
        pollfd p = {pid_fd, POLLIN, 0};
        if (poll(&p, pid_fd != -1 ? 1 : 0, ms_until(deadline, retry_ms)) == 1) {
            attempt = verdict("client has exited");
            break;
        }
        attempt = try_reply(requests, reply);
    }
    if (pid_fd != -1)
        close(pid_fd);
    if (!attempt.final)
        tell_dropped(requests, reply);
    return attempt.why;
}

// Reads what is queued, up to `count` records, waiting only when nothing is.
static int read_requests(int requests_fd, request_t *batch, std::size_t count)
{
    for (;;) {
        ssize_t nread = read_retry(requests_fd, batch, count * sizeof *batch);
        if (nread != -1 || errno != EAGAIN)
            return static_cast<int>(nread);
        pollfd p = {requests_fd, POLLIN, 0};
        if (poll(&p, 1, -1) == -1 && errno != EINTR)
            return -1;
    }
}

// Serves one record: the lookup and, where the record names a FIFO to reply
// into, the reply. A record that gets no reply is logged as dropped.
static void serve(const request_t &request, int pid, const struct stat &requests)
{
    char fifo_text[escaped_size(field_size)], name_text[escaped_size(field_size)];
    escape_field(request.client_fifo, fifo_text, escape_quotes);
    escape_field(request.query_name, name_text, keep_quotes);
    log_line("SERVER %5d: received request {client_fifo='%s' query_name='%s' }\n", pid, fifo_text,
             name_text);

    reply_target_t target = check_reply_name(request.client_fifo);
    if (target.refusal != nullptr) {
        log_line("SERVER %5d: dropped request for '%s': %s\n", pid, fifo_text, target.refusal);
        return;
    }
    log_line("SERVER %5d: opening client FIFO '%s'\n", pid, fifo_text);
    reply_identity_t identity;
    reply_t reply = {request.client_fifo,
                     get_identity(request, identity) ? &identity : nullptr,
                     choose_reply(request.query_name),
                     name_text,
                     pid,
                     false};
    if (const char *why = deliver(requests, reply, target.client_pid))
        log_line("SERVER %5d: dropped request for '%s': %s\n", pid, fifo_text, why);
    else
        log_line("SERVER %5d: closing connection to fifo '%s'\n", pid, fifo_text);
}

int main()
{
    // Started with a standard descriptor closed, the FIFOs would take its
    // place and the log lines would go into them.
    if (!fill_standard_fds())
        fail(errno, "cannot open '/dev/null'");
    set_program("rosterd", nullptr);
    // A client that leaves before its reply is written costs a log line, and
    // a log past the file size limit a message, not the server.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    check_descriptor_room();
    int pid = getpid();

    log_line("SERVER %5d: starting up\n", pid);
    int dir_fd = open_trusted_directory();
    lock_directory(dir_fd);  // held until the server ends
    struct stat made = make_requests_fifo();
    log_line("SERVER %5d: created new requests.fifo, now opening it\n", pid);
    struct stat requests;
    int requests_fd = open_requests_fifo(made, requests);
    log_line("SERVER %5d: opened requests.fifo, listening for requests\n", pid);

    static request_t batch[batch_records];
    for (;;) {
        int nread = read_requests(requests_fd, batch, std::size(batch));
        int whole = nread > 0 ? nread / static_cast<int>(sizeof(request_t)) : 0;
        for (int i = 0; i < whole; i++)
            serve(batch[i], pid, requests);
        int rest = nread - whole * static_cast<int>(sizeof(request_t));  // or 0, or -1
        if (whole == 0 || rest != 0) {
            int error = errno;
            log_line("SERVER: read %d bytes from requests.fifo; empty pipe, exiting\n", rest);
            if (rest == -1)
                fail(error, "cannot read '%s'", requests_fifo_path);
            return 0;
        }
    }
}
