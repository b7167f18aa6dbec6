// rosterd: serves name-to-address lookups that arrive through "requests.fifo",
// one at a time, and ends once no client holds the FIFO open.
#include "log_text.h"
#include "message.h"
#include "record.h"
#include "request.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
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
// How long to wait before trying again: a reply open that failed for want
// of descriptors or memory, or the directory's lock.
constexpr int retry_ms = 10;
// How long start-up waits for the directory's lock, which any user who can
// read the directory can hold.
constexpr int directory_lock_wait_ms = 5000;
// Descriptors the server needs besides 0, 1 and 2 while it serves: the lock
// on requests.fifo, its read end, a reply FIFO and the watch on a client.
constexpr int descriptors_needed = 4;

constexpr int reply_open_flags = O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

// Records are read as many at a time as are queued: each is one write of
// 512 bytes, which a FIFO never splits.
constexpr std::size_t batch_records = 128;

[[noreturn]] [[gnu::format(printf, 2, 3)]] static void fail(int error, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    vsay("rosterd", error, format, args);
    va_end(args);
    exit(2);
}

// Writes one log line, whole, at once. A log that cannot be written (a full
// disk, a file size limit, a reader gone) does not stop the service, since
// the replies are what clients wait for; it is said once on standard error.
[[gnu::format(printf, 1, 2)]] static void log_line(const char *format, ...)
{
    static char line[2 * escaped_size(field_size) + 256];
    static bool failed = false;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::size_t length = n < 0 ? 0 : std::min(static_cast<std::size_t>(n), sizeof line - 1);
    if (!write_all(STDOUT_FILENO, line, length) && !failed) {
        failed = true;
        say("rosterd", errno, "cannot write the log to standard output (serving goes on)");
    }
}

static void sleep_ms(int ms)
{
    timespec ts = {0, ms * 1000000L};
    nanosleep(&ts, nullptr);
}

static std::int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// The tick only has to interrupt a waiting open.
static void on_tick(int) {}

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

// Start-ups in one directory take turns under its lock, so that of two
// servers started at once one serves; anyone who can read the directory
// can hold it, so the wait is bounded (rosterd(1) says why it then ends).
// Returns the directory's descriptor, or -1 for one we may not read.
static int lock_directory()
{
    int dir_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd == -1)
        return -1;
    std::int64_t deadline = now_ms() + directory_lock_wait_ms;
    while (flock(dir_fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            fail(errno, "cannot lock the directory '%s'", working_directory_text());
        if (now_ms() >= deadline)
            fail(0, "cannot lock the directory '%s': another process has held its lock for %d s",
                 working_directory_text(), directory_lock_wait_ms / 1000);
        sleep_ms(retry_ms);
    }
    return dir_fd;
}

// Refuses to start where a live rosterd holds the lock on its FIFO, tried
// through a read-only descriptor, which wakes no server as a writer would.
// A FIFO that cannot be probed may be a live server's, so it is left alone.
static void refuse_live_server()
{
    struct stat st;
    if (lstat(requests_fifo_path, &st) == -1) {
        if (errno != ENOENT)
            fail(errno, "cannot examine '%s'", requests_fifo_path);
        return;
    }
    if (!S_ISFIFO(st.st_mode))
        return;
    int probe_fd = open(requests_fifo_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (probe_fd == -1)
        fail(errno, "cannot probe '%s', so it is left as it is", requests_fifo_path);
    if (flock(probe_fd, LOCK_EX | LOCK_NB) == -1) {
        if (errno == EWOULDBLOCK)
            fail(0, "cannot serve '%s': another rosterd is serving it", requests_fifo_path);
        fail(errno, "cannot probe '%s', so it is left as it is", requests_fifo_path);
    }
    close(probe_fd);
}

// Makes "requests.fifo" anew, unless a live rosterd serves it, and returns
// the descriptor that holds its lock.
static int claim_requests_fifo()
{
    int dir_fd = lock_directory();
    refuse_live_server();
    // What an earlier run left; usually nothing.
    if (remove(requests_fifo_path) == -1 && errno != ENOENT)
        fail(errno, "cannot replace '%s'", requests_fifo_path);
    if (mkfifo(requests_fifo_path, 0600) == -1)
        fail(errno, "cannot create '%s'", requests_fifo_path);
    int lock_fd = open(requests_fifo_path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (lock_fd == -1)
        fail(errno, "cannot open '%s'", requests_fifo_path);
    if (flock(lock_fd, LOCK_EX | LOCK_NB) == -1)
        fail(errno, "cannot lock '%s'", requests_fifo_path);
    if (dir_fd != -1)
        close(dir_fd);
    return lock_fd;
}

// Sets O_NONBLOCK on `fd` and keeps its other status flags.
static bool set_nonblocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    return flags != -1 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) != -1;
}

// Opens the request FIFO for reading, which waits for a first client, and
// makes sure that it is still the FIFO this server has locked.
static int open_requests_fifo(int lock_fd, struct stat &requests)
{
    int requests_fd = open_retry(requests_fifo_path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (requests_fd == -1)
        fail(errno, "cannot open '%s'", requests_fifo_path);
    struct stat locked;
    if (fstat(requests_fd, &requests) == -1 || fstat(lock_fd, &locked) == -1)
        fail(errno, "cannot examine '%s'", requests_fifo_path);
    if (requests.st_dev != locked.st_dev || requests.st_ino != locked.st_ino)
        fail(0, "'%s' was replaced while the server started", requests_fifo_path);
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

static bool has_exited(int pid_fd)
{
    pollfd p = {pid_fd, POLLIN, 0};
    return pid_fd != -1 && poll(&p, 1, 0) == 1;
}

// Failures of an open that pass once the system has room again.
static bool is_passing(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOMEM || error == EINTR;
}

static const char *open_failure(int error)
{
    return error == ELOOP ? "is a symbolic link" : strerror(error);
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

// Waits in the open until the client opens its end of the reply FIFO, or
// until the system has a descriptor to spare again. A tick interrupts the
// wait now and then, to see whether the client has exited and to give up
// after reply_wait_ms; a client that opens is served at once.
static const char *await_reader(const char *path, int client_pid, int *fd)
{
    int pid_fd = watch_process(client_pid);
    if (pid_fd == -1 && errno == ESRCH)
        return "client has exited";
    constexpr itimerval tick = {{0, reply_tick_ms * 1000}, {0, reply_tick_ms * 1000}};
    constexpr itimerval stop = {};
    bool ticking = setitimer(ITIMER_REAL, &tick, nullptr) == 0;
    std::int64_t deadline = now_ms() + reply_wait_ms;
    const char *why = nullptr;
    static char no_reader[40];
    int short_of = 0;  // the passing failure of the last open, if it was one
    for (;;) {
        if (has_exited(pid_fd)) {
            why = "client has exited";
            break;
        }
        if (now_ms() >= deadline) {
            snprintf(no_reader, sizeof no_reader, "no reader within %d s", reply_wait_ms / 1000);
            why = short_of == 0 ? no_reader : strerror(short_of);
            break;
        }
        // Without a tick, an open that waits could wait for ever.
        *fd = open(path, ticking ? reply_open_flags & ~O_NONBLOCK : reply_open_flags);
        if (*fd != -1) {
            if (!set_nonblocking(*fd))  // a full FIFO fails the write, not the server
                why = strerror(errno);
            break;
        }
        if (errno == EINTR)
            continue;
        if (errno != ENXIO && !is_passing(errno)) {
            why = open_failure(errno);
            break;
        }
        short_of = errno == ENXIO ? 0 : errno;
        sleep_ms(retry_ms);
    }
    if (ticking)
        setitimer(ITIMER_REAL, &stop, nullptr);
    if (pid_fd != -1)
        close(pid_fd);
    return why;
}

// Opens the reply FIFO that a record names, for writing, or says why not.
// The name comes from outside: the path is looked at before it is opened,
// and the open file must be the one looked at. Non-blocking, so that a
// full FIFO fails the write and a FIFO without a reader starts the wait.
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
    if (*fd == -1 && (errno == ENXIO || is_passing(errno))) {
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
    // rosterq holds a lock on its FIFO for its whole run and marks its
    // records; a record without the mark is an old one of another client
    // under the same name. The shared lock, tried without waiting, disturbs
    // no holder, and is kept until the reply is written and the FIFO closed.
    if (why == nullptr && expected == nullptr && flock(*fd, LOCK_SH | LOCK_NB) == -1)
        why =
            errno == EWOULDBLOCK ? "held by a rosterq, whose records are marked" : strerror(errno);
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
        fail(errno, "cannot open '/dev/null'");
    // A client that leaves before its reply is written costs a log line, and
    // a log past the file size limit a message, not the server.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    struct sigaction tick_action = {};
    tick_action.sa_handler = on_tick;  // and no SA_RESTART, so that it ends a waiting open
    if (sigaction(SIGALRM, &tick_action, nullptr) == -1)
        fail(errno, "cannot set up the wait for clients");
    check_descriptor_room();
    int pid = getpid();

    log_line("SERVER %5d: starting up\n", pid);
    int lock_fd = claim_requests_fifo();
    log_line("SERVER %5d: created new requests.fifo, now opening it\n", pid);
    struct stat requests;
    int requests_fd = open_requests_fifo(lock_fd, requests);
    log_line("SERVER %5d: opened requests.fifo, listening for requests\n", pid);

    static request_t batch[batch_records];
    for (;;) {
        int nread = read_requests(requests_fd, batch, std::size(batch));
        int whole = nread > 0 ? nread / static_cast<int>(sizeof(request_t)) : 0;
        for (int i = 0; i < whole; i++)
            serve(batch[i], pid, requests);
        int rest = nread - whole * static_cast<int>(sizeof(request_t));  // or 0, or -1
        if (whole == 0 || rest != 0) {
            log_line("SERVER: read %d bytes from requests.fifo; empty pipe, exiting\n", rest);
            return 0;
        }
    }
}
