// rosterd: serves name-to-address lookups that arrive through "requests.fifo",
// one at a time, and ends once no client has held the FIFO open for a grace.
#include "failures.h"
#include "fifos.h"
#include "log_text.h"
#include "message.h"
#include "record.h"
#include "request.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// How long a live client's reply may wait: for a reader of its FIFO, which
// rosterq opens before it sends but other clients open after, and which
// under heavy load may wait seconds for a CPU; or for a failure that passes
// (no memory or descriptors for now, an I/O error, a full FIFO). A client
// that has exited is noticed at once instead.
constexpr int reply_wait_ms = 10000;
// How long the server outlives its last client: a script's next lookup, or
// one of many started at once that is still starting, opens requests.fifo
// a moment after the one before has closed it, and is served within it.
constexpr int idle_grace_ms = 500;
// How long a starting server tries again what fails for a passing reason,
// rides out the shared lock that a client takes on requests.fifo for a
// moment, to see whether it is a server's, and waits for a server of the
// directory that is ending: its grace, and a margin for a loaded machine.
constexpr int start_wait_ms = 2000;
static_assert(start_wait_ms >= idle_grace_ms + 1000);
// How long the wait for records rides out failures that pass, before it
// takes them for lasting.
constexpr int read_wait_ms = 10000;
// How long a log line waits for room in a pipe that is full for now. Any
// other failure of its write, a full disk among them, is said at once.
constexpr int log_wait_ms = 1000;
// Descriptors the server needs besides 0, 1 and 2 while it serves: the
// directory that it holds locked, the locked and the read end of
// requests.fifo, a reply FIFO and the watch on a client.
constexpr int descriptors_needed = 5;

// Records are read as many at a time as are queued: each is one write of
// 512 bytes, which a FIFO never splits.
constexpr std::size_t batch_records = 128;

// Reads what is queued in the non-blocking request FIFO `fd`, up to `size`
// bytes. While nothing is and clients hold it open, it waits in poll
// without a bound: that is the server at rest, not a failure. A failure of
// the read or the wait that may pass is tried again for up to
// read_wait_ms; -1 with errno set once it lasts.
static ssize_t read_records(int fd, void *buf, std::size_t size)
{
    retry_t failing;
    for (bool ready = false;;) {  // whether the last wait said that `fd` is ready
        ssize_t n = read_retry(fd, buf, size);
        if (n != -1)
            return n;
        if (errno == EAGAIN && !ready) {
            pollfd p = {fd, POLLIN, 0};
            ready = poll(&p, 1, -1) == 1;
            if (ready)
                continue;
        }
        // A failure of the wait or of the read, or nothing to read where the
        // wait said there was.
        if (!may_retry(failing, errno, read_wait_ms))
            return -1;
        ready = false;
        sleep_ms(retry_pause_ms);
    }
}

// Writes one log line, whole, at once. A log that cannot be written (a full
// disk, a file size limit, a reader gone, a pipe full for longer than
// log_wait_ms) does not stop the service, since the replies are what
// clients wait for; it is said once on standard error.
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
    // Once the log has failed, a line is tried once: waiting for each in turn
    // would stall the service.
    if (!write_all(STDOUT_FILENO, line, length, failed ? 0 : log_wait_ms) && !failed) {
        failed = true;
        say(errno, "cannot write the log to standard output (serving goes on)");
    }
}

// Under a descriptor limit that leaves no room to serve, every reply would
// be dropped while the clients wait; better not to start.
static void check_descriptor_room()
{
    fd_t spare[descriptors_needed];
    int made = 0;
    while (made < descriptors_needed && (spare[made].fd = fcntl(0, F_DUPFD_CLOEXEC, 0)) != -1)
        made++;
    if (made == descriptors_needed)
        return;
    if (errno != EMFILE)
        fail(errno, "cannot count the free descriptors");
    fail(errno, "cannot serve: 'ulimit -n' leaves %d of the %d free descriptors it needs", made,
         descriptors_needed);
}

// Takes the lock that keeps a second server out of this directory, for the
// whole run, or ends the start. A server that is ending, its last client
// gone, holds it for its grace yet: that is waited out.
static void lock_directory(int dir_fd)
{
    if (lock_within(dir_fd, start_wait_ms))
        return;
    if (errno == EWOULDBLOCK)
        fail(0,
             "cannot serve %s: another rosterd is serving it (a process holds the "
             "directory's lock); stop that server first, or start rosterd in another "
             "directory",
             working_directory_text());
    fail(errno,
         "cannot lock the directory %s, which keeps a second server out (on a network "
         "file system, run rosterd in a local directory)",
         working_directory_text());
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
    if (mkfifo(requests_fifo_path, 0600) == -1) {
        if (errno == EACCES || errno == EROFS)
            fail(0, "cannot create '%s': %s; start rosterd in a directory that you may write to",
                 requests_fifo_path, strerror(errno));
        fail(errno, "cannot create '%s'", requests_fifo_path);
    }
    if (lstat(requests_fifo_path, &st) == -1)
        fail(errno, "cannot examine '%s'", requests_fifo_path);
    return st;
}

// Opens the FIFO this server made, as `made`, or ends the start.
static fd_t open_made_fifo(const struct stat &made, int flags)
{
    struct stat opened;
    fd_t fd = open_file(requests_fifo_path, flags, opened);
    if (fd.fd == -1)
        fail(errno, "cannot open '%s'", requests_fifo_path);
    if (!same_file(opened, made))
        fail(0, "'%s' was replaced while the server started", requests_fifo_path);
    return fd;
}

// Opens the FIFO this server made without waiting, and locks it: the lock,
// which only our user can take, is what tells a client that a live server
// reads the FIFO it writes into, whatever happens to the name. A client's
// test of it is ridden out. The descriptor is to be held until the server
// ends.
static fd_t lock_requests_fifo(const struct stat &made)
{
    fd_t lock_fd = open_made_fifo(made, O_RDONLY | O_NONBLOCK);
    if (lock_within(lock_fd.fd, start_wait_ms))
        return lock_fd;
    if (errno == EWOULDBLOCK)
        fail(0, "cannot lock '%s': another process holds a lock on it", requests_fifo_path);
    fail(errno, "cannot lock '%s'", requests_fifo_path);
}

// Opens the request FIFO for reading, which waits for a first client, and
// makes sure that it is still the FIFO this server made.
static fd_t open_requests_fifo(const struct stat &made)
{
    fd_t requests_fd = open_made_fifo(made, O_RDONLY);
    // So that a read tells a wait ahead. The descriptor's only other status
    // flag is its access mode, which F_SETFL keeps.
    if (fcntl(requests_fd.fd, F_SETFL, O_NONBLOCK) == -1)
        fail(errno, "cannot set up '%s'", requests_fifo_path);
    return requests_fd;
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
// A call that failed with `error`: tried again, where the failure may pass.
static attempt_t failed_call(int error)
{
    return transient(error) ? passing(strerror(error)) : verdict(strerror(error));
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

// Why the reply may not be written into the open FIFO `fd`, by its lock,
// or null; a shared lock granted here is kept until `fd` is closed. rosterq
// holds an exclusive lock on its FIFO for its whole run and marks its
// records: a marked record is answered only while its rosterq holds the
// lock, whoever else reads the FIFO, and a record without the mark never
// into a FIFO that a rosterq holds (an old record of another client under
// the same name). The shared lock kept meanwhile keeps a rosterq that is
// taking the name over from locking it, and so from sending, until the
// write is done; it empties its FIFO once it has the lock.
static attempt_t check_lock(int fd, const reply_t &reply)
{
    lock_state_t lock = take_shared_lock(fd);
    if (lock == lock_failed)
        return failed_call(errno);
    if (reply.expected != nullptr && lock == lock_free)
        return verdict("client has exited");
    if (reply.expected == nullptr && lock == lock_held)
        return verdict("held by a rosterq, whose records are marked");
    return written;
}

// One attempt: the name looked at, so that no file that is not a reply
// FIFO of ours is ever opened (an open is a use: a reader of another's FIFO
// sees a writer come and go); the file opened without waiting (so that a
// FIFO without a reader, or a full one, fails the call rather than
// stalling the server) and judged again as opened, since the name may lead
// to another file by then, even one that reuses the inode; and the reply
// written.
static attempt_t try_reply(const struct stat &requests, reply_t &reply)
{
    static_assert(reply_wait_ms == 10000, "the reason below names the bound");
    static constexpr char no_reader[] = "no reader within 10 s";
    struct stat seen, opened;
    if (lstat(reply.path, &seen) == -1)
        return failed_call(errno);
    if (const char *why = unfit_reply_fifo(seen, requests, reply.expected))
        return verdict(why);
    fd_t fd = open_file(reply.path, O_WRONLY | O_NONBLOCK, opened);
    if (fd.fd == -1 && errno == ELOOP)
        return verdict("is a symbolic link");
    // rosterq holds its FIFO open from before it sends to its end, so a
    // marked record's FIFO without a reader is a client that has exited,
    // whatever process its pid now names.
    if (fd.fd == -1 && errno == ENXIO)
        return reply.expected != nullptr ? verdict("client has exited") : passing(no_reader);
    if (fd.fd == -1)
        return failed_call(errno);
    if (const char *why = unfit_reply_fifo(opened, requests, reply.expected))
        return verdict(why);
    attempt_t checked = check_lock(fd.fd, reply);
    return checked.why != nullptr ? checked : write_reply(fd.fd, reply);
}

// A live rosterq waits for its reply as long as the server lives, and
// watches its FIFO's times, which are part of the identity it sent: moving
// them tells it that no reply will come. They are moved through a
// descriptor of the very FIFO that the record was made for, opened for
// reading without waiting, which disturbs no holder. Returns why the client
// could not be told, or null: told, or no FIFO of that identity is left.
static const char *tell_dropped(const struct stat &requests, const reply_t &reply)
{
    struct stat seen, opened;
    if (lstat(reply.path, &seen) == -1)
        return errno == ENOENT ? nullptr : strerror(errno);
    if (unfit_reply_fifo(seen, requests, reply.expected) != nullptr)
        return nullptr;
    fd_t fd = open_file(reply.path, O_RDONLY | O_NONBLOCK, opened);
    if (fd.fd == -1)
        return errno == ENOENT || errno == ELOOP ? nullptr : strerror(errno);
    if (unfit_reply_fifo(opened, requests, reply.expected) != nullptr)
        return nullptr;
    return unmark_reply_fifo(fd.fd) ? nullptr : strerror(errno);
}

// Delivers the reply, trying again what fails for a passing reason until
// reply_wait_ms is over, or says why not. Between attempts the wait is
// slept in poll on the client's process, where the record names one: its
// exit ends the wait at once. A marked record's client is known by its
// FIFO's lock instead, since its pid may name a process of another pid
// namespace.
static attempt_t deliver(const struct stat &requests, reply_t &reply, int client_pid)
{
    std::int64_t deadline = monotonic_ms() + reply_wait_ms;
    attempt_t attempt = try_reply(requests, reply);
    // Readable once the process has ended.
    fd_t pid_fd;
    if (!attempt.final && reply.expected == nullptr && client_pid > 0) {
        pid_fd.fd = static_cast<int>(syscall(SYS_pidfd_open, client_pid, 0));
        if (pid_fd.fd == -1 && errno == ESRCH)
            return verdict("client has exited");
    }
    while (!attempt.final && monotonic_ms() < deadline) {
        pollfd p = {pid_fd.fd, POLLIN, 0};
        if (poll(&p, pid_fd.fd != -1 ? 1 : 0, ms_until(deadline, retry_pause_ms)) == 1)
            return verdict("client has exited");
        attempt = try_reply(requests, reply);
    }
    return attempt;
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
    attempt_t attempt = deliver(requests, reply, target.client_pid);
    if (attempt.why == nullptr) {
        log_line("SERVER %5d: closing connection to fifo '%s'\n", pid, fifo_text);
        return;
    }
    // The rosterq of a marked record may still be waiting for it, whatever
    // the reason of the drop.
    const char *untold = reply.expected == nullptr ? nullptr : tell_dropped(requests, reply);
    log_line("SERVER %5d: dropped request for '%s': %s\n", pid, fifo_text, attempt.why);
    if (untold != nullptr)
        log_line("SERVER %5d: could not tell the client of '%s' that its request is dropped: %s\n",
                 pid, fifo_text, untold);
}

// Whether the name "requests.fifo" leads to the FIFO `made` no more
// (removed, or another file in its place), so that no client can come to
// it; otherwise opens it anew into `fd`, without waiting, or leaves `fd` at
// -1 with errno set. The name is looked at first, since an open is a use:
// it may hold another user's FIFO by now.
static bool made_fifo_gone(const struct stat &made, fd_t &fd)
{
    struct stat st;
    if (lstat(requests_fifo_path, &st) == -1)
        return errno == ENOENT;
    if (!same_file(st, made))
        return true;
    fd = open_file(requests_fifo_path, O_RDONLY | O_NONBLOCK, st);
    if (fd.fd == -1)
        return errno == ENOENT || errno == ELOOP;
    return !same_file(st, made);
}

// Reads what comes within the grace into the FIFO `made`, which no client
// holds now and in which nothing is queued: the records that came, or -1
// with errno set, EAGAIN where a client holds the FIFO and has sent
// nothing yet; 0 where none came. The server's read end sees the end of
// the FIFO at once now, so the wait is slept in poll on a read end opened
// anew, which sees a record come, or a writer that came and went. Where
// the name leads to this FIFO no more, no client can come to it. A failure
// that passes is tried again within the grace; a lasting one is said, and
// ends it.
static int read_within_grace(int requests_fd, const struct stat &made, void *batch,
                             std::size_t size)
{
    std::int64_t deadline = monotonic_ms() + idle_grace_ms;
    for (;;) {
        fd_t watch;
        if (made_fifo_gone(made, watch))
            return 0;
        pollfd p = {watch.fd, POLLIN, 0};
        bool waited = watch.fd != -1 && poll(&p, 1, ms_until(deadline, idle_grace_ms)) != -1;
        bool lasting = !waited && !transient(errno);
        if (lasting)
            say(errno, "cannot wait for another client (the server ends now)");
        else if (!waited)
            sleep_ms(ms_until(deadline, retry_pause_ms));
        ssize_t nread = read_retry(requests_fd, batch, size);
        if (nread != 0 || lasting || monotonic_ms() >= deadline)
            return static_cast<int>(nread);
    }
}

int main(int argc, char *argv[])
{
    set_program("rosterd", nullptr);
    // Other arguments are ignored.
    if (argc > 1 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0))
        usage(argv[0], "", 0);  // asked for: nothing is made or started
    // Started with a standard descriptor closed, the FIFOs would take its
    // place and the log lines would go into them.
    if (!fill_standard_fds())
        fail(errno, "cannot open '/dev/null'");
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
    fd_t lock_fd = lock_requests_fifo(made);  // held until the server ends
    log_line("SERVER %5d: created new requests.fifo, now opening it\n", pid);
    fd_t requests_fd = open_requests_fifo(made);
    log_line("SERVER %5d: opened requests.fifo, listening for requests\n", pid);

    static request_t batch[batch_records];
    for (;;) {
        // What is queued, waiting only when nothing is; 0 once no client
        // holds the FIFO, and none came within the grace; -1 once failures
        // have lasted read_wait_ms, or at once for a lasting one.
        int nread = static_cast<int>(read_records(requests_fd.fd, batch, sizeof batch));
        if (nread == 0) {
            nread = read_within_grace(requests_fd.fd, made, batch, sizeof batch);
            if (nread == -1 && transient(errno))
                continue;  // a client came, or a failure that the read rides out
        }
        int whole = nread > 0 ? nread / static_cast<int>(sizeof(request_t)) : 0;
        for (int i = 0; i < whole; i++)
            serve(batch[i], pid, made);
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
