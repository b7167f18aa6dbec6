// rosterq: asks the rosterd of the working directory for the e-mail address
// of one full name, prints the answer and ends.
#include "failures.h"
#include "fifos.h"
#include "log_text.h"
#include "message.h"
#include "request.h"
#include "syscalls.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

// How long a server that is only starting gets to make and open its FIFO.
constexpr int server_grace_ms = 500;
constexpr int server_retry_ms = 5;
// How often the wait looks at what can keep the reply from ever coming.
constexpr int look_interval_ms = 500;
// How long a reader of "requests.fifo" that holds no server's lock (a
// server that takes no locks, or a stray client holding the FIFO open for
// reading) may go without reading a record or replying.
constexpr int progress_wait_ms = 10000;
// How long a shared lock on a reply FIFO is waited out: only a server
// holds one, while it writes an old record's answer into the FIFO (thrown
// away once ours is taken), which lasts one write; on a loaded machine the
// server may wait for a CPU meanwhile.
constexpr int lock_wait_ms = progress_wait_ms;
// How often room in requests.fifo that poll showed may be taken by another
// client first before the write's failure is taken for lasting: 10 s of
// tries, each after a pause of retry_pause_ms.
constexpr int room_tries = progress_wait_ms / retry_pause_ms;
// How often the reply FIFO is made again when a twin removes it meanwhile.
constexpr int make_tries = 100;
static_assert(lock_wait_ms == 10000, "the messages name the bound");

// The reply FIFO, known to the signal handler, and whether it is ours to remove.
static char reply_fifo_path[field_size];
static volatile sig_atomic_t reply_fifo_is_ours = 0;

static void remove_reply_fifo()
{
    if (reply_fifo_is_ours)
        unlink(reply_fifo_path);
    reply_fifo_is_ours = 0;
}

// Started with a standard descriptor closed, a FIFO would take its place
// and the log lines would go into it. Without standard output the answer
// could not be printed at all.
static void check_standard_fds()
{
    int filled = fill_standard_fds();
    if (filled == -1)
        fail(errno,
             "cannot set up the standard descriptors (a closed one is opened on '/dev/null')");
    if ((filled & 1 << STDOUT_FILENO) != 0)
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

// The signals that end a process by default and that a user or the system
// plausibly sends a lookup: a terminal that closes (SIGHUP), Ctrl-C and
// Ctrl-\ (SIGINT, SIGQUIT), kill(1), timeout(1) or a shutdown (SIGTERM), a
// caller's alarm (SIGALRM), the user's own signals (SIGUSR1, SIGUSR2) and a
// CPU time limit (SIGXCPU). The others that end a process are faults of the
// program itself (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP,
// SIGSYS), timers and I/O signals that only a process's own set-up brings
// (SIGPROF, SIGVTALRM, SIGIO), or signals that no one sends a lookup (the
// real-time ones, SIGSTKFLT, SIGPWR): one of those leaves the reply FIFO
// behind, which the next rosterq of that pid finds stale and replaces. A
// broken pipe and a file too large are failures said in words; SIGKILL
// cannot be caught.
constexpr int ending_signals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGTERM,
                                  SIGALRM, SIGUSR1, SIGUSR2, SIGXCPU};

static sigset_t fatal_signal_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int sig : ending_signals)
        sigaddset(&set, sig);
    return set;
}

static void catch_fatal_signals()
{
    struct sigaction action = {};
    action.sa_handler = die_by_signal;
    action.sa_mask = fatal_signal_set();
    for (int sig : ending_signals) {
        struct sigaction old;
        // A signal the caller ignores (a background job's SIGINT) stays ignored.
        if (sigaction(sig, &action, &old) == 0 && old.sa_handler == SIG_IGN)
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

// Refuses the file at the reply FIFO's path, of kind `mode`, which is not
// ours to use or remove, and leaves it as it is.
[[noreturn]] static void refuse_reply_path(mode_t mode)
{
    fail(0, "cannot create '%s': %s is in the way; remove it, or run rosterq in another directory",
         reply_fifo_path, kind_of(mode));
}

[[noreturn]] static void refuse_fifo_in_use()
{
    fail(0,
         "cannot create '%s': another client is using that name (one with the same process id "
         "in another pid namespace); run this lookup from another directory",
         reply_fifo_path);
}

// Looks at what is at the reply FIFO's name, as `named`: false where
// nothing is. A look that fails ends the lookup.
static bool examine_name(struct stat &named)
{
    if (lstat(reply_fifo_path, &named) == 0)
        return true;
    if (errno != ENOENT)
        fail(errno, "cannot examine '%s'", reply_fifo_path);
    return false;
}

// Whether `a` and `b` are one file, as made: a FIFO made anew often gets
// the inode just freed (a twin's, in place of ours), but not its change
// time, which opens and locks leave as it is.
static bool same_fifo(const struct stat &a, const struct stat &b)
{
    return same_file(a, b) && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
           a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Whether the reply FIFO's name still leads to the file `opened`.
static bool still_named(const struct stat &opened)
{
    struct stat named;
    return examine_name(named) && same_fifo(named, opened);
}

// Takes the exclusive lock of the reply FIFO `fd`, waiting out a server's
// shared one (it writes an old record's answer into the FIFO): false where
// another holds an exclusive one, as a rosterq does on its own FIFO for
// its whole run. Ends the lookup where the lock cannot be had.
static bool lock_reply_fifo(int fd)
{
    if (lock_within(fd, lock_wait_ms, wait_out_shared))
        return true;
    if (errno == EWOULDBLOCK)
        return false;
    if (errno == ETIMEDOUT)
        fail(0, "cannot lock '%s': a server held a lock on it for 10 s", reply_fifo_path);
    fail(errno, "cannot lock '%s'", reply_fifo_path);
}

// Removes the file that an earlier run under our pid left, once it is known
// to be a stale FIFO of ours: one that nobody reads and no rosterq holds
// locked. One that is read is another client's, under the same pid in
// another pid namespace, whether or not it takes locks: an open for
// writing that does not wait succeeds only then. Opens that truncate
// nothing change no file, so what is at the name is judged as opened.
static void remove_stale_fifo()
{
    struct stat st;
    fd_t fd = open_file(reply_fifo_path, O_WRONLY | O_NONBLOCK, st);
    if (fd.fd != -1)
        S_ISFIFO(st.st_mode) ? refuse_fifo_in_use() : refuse_reply_path(st.st_mode);
    if (errno == ELOOP || errno == EISDIR)
        refuse_reply_path(errno == ELOOP ? S_IFLNK : S_IFDIR);
    if (errno == ENOENT)
        return;          // gone meanwhile
    if (errno == ENXIO)  // a FIFO that nobody reads
        fd = open_file(reply_fifo_path, O_RDONLY | O_NONBLOCK, st);
    if (fd.fd == -1 && errno == ENOENT)
        return;
    if (fd.fd == -1)
        fail(errno, "cannot open '%s'", reply_fifo_path);
    if (!S_ISFIFO(st.st_mode) || st.st_uid != own_uid())
        refuse_reply_path(st.st_mode);
    if (!lock_reply_fifo(fd.fd))
        refuse_fifo_in_use();
    if (still_named(st) && unlink(reply_fifo_path) == -1 && errno != ENOENT)
        fail(errno, "cannot replace '%s'", reply_fifo_path);
}

// Throws away what is in the FIFO `fd` before anything is sent: a server
// that answered an old record of our name into it did so while it held
// the FIFO's shared lock, so once we hold the exclusive one, all of that is
// there to read, and no more than that is read.
static void empty_fifo(int fd)
{
    int queued = 0;
    if (ioctl(fd, FIONREAD, &queued) == -1)
        fail(errno, "cannot empty '%s'", reply_fifo_path);
    for (char junk[4096]; queued > 0;) {
        ssize_t nread =
            read_retry(fd, junk, std::min(sizeof junk, static_cast<std::size_t>(queued)));
        if (nread <= 0)
            fail(nread == 0 ? 0 : errno, "cannot empty '%s'", reply_fifo_path);
        queued -= static_cast<int>(nread);
    }
}

// Opens read-write the FIFO that we just made, locks it for our whole run,
// empties and marks it; or gives no descriptor where a twin removed it
// meanwhile, and its own FIFO took the name. The FIFO is looked at before
// it is opened: what is opened is then known to be ours, not a twin's.
static fd_t open_made_fifo(reply_identity_t &identity)
{
    struct stat made, opened;
    if (!examine_name(made))
        return fd_t();
    fd_t fd = open_file(reply_fifo_path, O_RDWR, opened);
    if (fd.fd == -1 && errno != ENOENT && errno != ELOOP)
        fail(errno, "cannot open '%s'", reply_fifo_path);
    if (fd.fd == -1 || !same_fifo(opened, made))
        return fd_t();
    // Locked by another, ours: a twin that took it for stale holds it for a
    // moment, removes it and lets go, which is waited out while the name
    // leads to it; past the bound, the lock has failed.
    std::int64_t deadline = monotonic_ms() + lock_wait_ms;
    while (!lock_reply_fifo(fd.fd)) {
        if (!still_named(opened))
            return fd_t();
        if (monotonic_ms() >= deadline)
            fail(0, "cannot lock '%s': another process held a lock on it for 10 s",
                 reply_fifo_path);
        sleep_ms(1);
    }
    if (!still_named(opened))
        return fd_t();
    empty_fifo(fd.fd);
    if (!mark_reply_fifo(fd.fd, identity))
        fail(errno, "cannot mark '%s'", reply_fifo_path);
    return fd;
}

// Makes the reply FIFO anew, in place of a stale one, and opens it before
// the request goes out, so that the server never waits for us.
static fd_t make_reply_fifo(reply_identity_t &identity)
{
    fd_t fd;
    for (int tries = 0; fd.fd == -1; tries++) {
        if (tries == make_tries)
            fail(0, "cannot create '%s': it is removed as soon as it is made", reply_fifo_path);
        if (mkfifo(reply_fifo_path, 0600) == -1) {
            if (errno == EACCES || errno == EROFS)
                fail(0,
                     "cannot create '%s': %s; run rosterd and rosterq in a directory that you "
                     "may write to",
                     reply_fifo_path, strerror(errno));
            if (errno != EEXIST)
                fail(errno, "cannot create '%s'", reply_fifo_path);
            remove_stale_fifo();
            continue;
        }
        reply_fifo_is_ours = 1;
        fd = open_made_fifo(identity);
        if (fd.fd == -1)
            reply_fifo_is_ours = 0;  // what is at the name now is not ours
    }
    return fd;
}

// What the lookup watches while it waits: the request FIFO it wrote into,
// with what was seen of its reader, and the reply FIFO with the identity
// sent.
struct exchange_t {
    fd_t requests;
    fd_t reply;
    reply_identity_t identity;
    bool server_locked;        // a server's lock on the request FIFO was seen
    int queued;                // the bytes in the request FIFO at the last look
    std::int64_t progress_ms;  // when its reader was last seen to read
};

[[noreturn]] static void no_server(const char *why)
{
    fail(0,
         "no server is running in %s: %s; start rosterd in that directory, or run rosterq in "
         "the server's directory",
         working_directory_text(), why);
}

// The request FIFO is another directory's, whose server replies there.
[[noreturn]] static void wrong_directory(const char *why)
{
    fail(0, "cannot use '%s': %s; run rosterq in the server's own directory", requests_fifo_path,
         why);
}

[[noreturn]] static void server_went_away(const char *how)
{
    fail(0, "the server went away before it replied: %s", how);
}

// One try at opening "requests.fifo" for writing, without waiting (see
// roster-protocol(7)): null once it is open, or why not yet. An open that
// truncates nothing changes no file of ours, so what is at the name is
// judged as opened. Whether its reader is a live rosterd, the lock on the
// very FIFO opened says.
static const char *open_requests_fifo(exchange_t &exchange)
{
    struct stat st;
    exchange.requests = open_file(requests_fifo_path, O_WRONLY | O_NONBLOCK, st);
    if (exchange.requests.fd == -1) {
        if (errno == ENOENT)
            return "there is no 'requests.fifo' here";
        if (errno == ENXIO)
            return "nobody reads 'requests.fifo' (a server ends half a second after its last "
                   "client, unless it was started with -k)";
        if (errno == ELOOP)
            wrong_directory("it is a symbolic link");
        if (errno == EISDIR)
            fail(0,
                 "no server is running in %s: 'requests.fifo' is a directory; remove it (rmdir "
                 "requests.fifo), then start rosterd in that directory",
                 working_directory_text());
        fail(errno, "cannot open '%s'", requests_fifo_path);
    }
    if (!S_ISFIFO(st.st_mode)) {
        exchange.requests = fd_t();
        return "'requests.fifo' is not a FIFO";
    }
    if (st.st_uid != own_uid())
        fail(0,
             "cannot use '%s': it belongs to another user (uid %u), whose server cannot reply to "
             "this one; run rosterq in a directory of your own",
             requests_fifo_path, static_cast<unsigned>(st.st_uid));
    // A server makes its FIFO with one name, in its own directory, where it
    // looks for the reply FIFOs: one with another name may be another
    // directory's, whose server would drop the request where it cannot tell
    // the client so, and the client would wait as long as that server lives.
    if (st.st_nlink > 1)
        wrong_directory("it has another name (a hard link), so its server may serve another "
                        "directory");
    return nullptr;
}

// Opens "requests.fifo", tried for the grace that a starting server needs.
static void connect_to_server(exchange_t &exchange)
{
    std::int64_t deadline = monotonic_ms() + server_grace_ms;
    while (const char *why = open_requests_fifo(exchange)) {
        if (monotonic_ms() >= deadline)
            no_server(why);
        sleep_ms(server_retry_ms);
    }
    exchange.server_locked = test_lock(exchange.requests.fd) == lock_held;
    exchange.progress_ms = monotonic_ms();
    exchange.queued = INT_MAX;
}

// Ends the lookup where the reader of the request FIFO will not reply, as
// a look sees. A live rosterd holds its lock for its whole run: the lookup
// waits as long as it does, and it has gone once the lock has. A reader
// without the lock is waited for as long as it reads: what is queued goes
// down.
static void look_at_server(exchange_t &exchange)
{
    lock_state_t lock = test_lock(exchange.requests.fd);
    if (lock == lock_failed)
        fail(errno, "cannot examine '%s'", requests_fifo_path);
    if (lock == lock_held) {
        exchange.server_locked = true;
        return;
    }
    if (exchange.server_locked)
        server_went_away("it no longer holds its lock on 'requests.fifo'");
    int queued = 0;
    if (ioctl(exchange.requests.fd, FIONREAD, &queued) == -1)
        fail(errno, "cannot examine '%s'", requests_fifo_path);
    std::int64_t now = monotonic_ms();
    if (queued < exchange.queued)
        exchange.progress_ms = now;
    exchange.queued = queued;
    static_assert(progress_wait_ms == 10000, "the messages below name the bound");
    if (now - exchange.progress_ms < progress_wait_ms)
        return;
    // A reader that reads nothing may be a server that takes no locks and is
    // held up (by a client that does not open its reply FIFO), or a process
    // that is no server: from here the two look the same.
    if (queued > 0)
        fail(0,
             "no reply: the reader of 'requests.fifo' holds no server's lock and read none of "
             "the %d bytes queued there in 10 s (a server that takes no locks and is held up, "
             "or a process that holds the FIFO open for reading and is no server)",
             queued);
    fail(0, "no reply: the reader of 'requests.fifo', which holds no server's lock, read the "
            "request but did not reply within 10 s");
}

// Ends the lookup where a look during the wait sees that the reply can no
// longer come. The times are read before what is queued: a server's write
// puts the bytes in before it moves the times.
static void look(exchange_t &exchange)
{
    struct stat held, named;
    int queued = 0;
    bool gone = false;
    if (fstat(exchange.reply.fd, &held) == -1 ||
        ioctl(exchange.reply.fd, FIONREAD, &queued) == -1 ||
        (queued == 0 && (gone = lstat(reply_fifo_path, &named) == -1) && errno != ENOENT))
        fail(errno, "cannot wait for the reply: cannot examine '%s'", reply_fifo_path);
    if (queued > 0)
        return;
    if (gone || held.st_nlink == 0 || !same_file(held, named)) {
        reply_fifo_is_ours = 0;  // what is at the name now is not ours
        fail(0, "cannot wait for the reply: '%s' was removed or replaced", reply_fifo_path);
    }
    if (!same_identity(identity_of(held), exchange.identity)) {
        if (is_drop_mark(held))  // set by the server, which logged why
            fail(0, "no reply: the server dropped the request (see its log for why)");
        fail(0,
             "cannot wait for the reply: the times of '%s' were changed, so the server will not "
             "reply into it",
             reply_fifo_path);
    }
    look_at_server(exchange);
}

// Waits until `fd` is ready for `events`, or ends the lookup where it never
// will be: the write end of "requests.fifo" reports an error once nobody
// holds its read end, and a look every look_interval_ms sees what no poll
// reports.
static void wait_for(exchange_t &exchange, int fd, short events)
{
    for (;;) {
        pollfd fds[] = {{fd, events, 0}, {exchange.requests.fd, 0, 0}};
        int ready = poll(fds, 2, look_interval_ms);
        if (ready == -1)
            fail(errno, "cannot wait for the reply");
        if (ready > 0 && (fds[1].revents & POLLERR) != 0)
            server_went_away("nobody reads 'requests.fifo' any more");
        if (ready > 0 && (fds[0].revents & events) != 0)
            return;
        if (ready != 1)
            look(exchange);
    }
}

// Writes the record, waiting for room in a full FIFO as for the reply. Room
// that poll shows may be taken by another client first; that is tried
// again, up to room_tries times in all, so that a write that fails so for
// good ends, while a wait for a live server counts for nothing.
static void send_request(exchange_t &exchange, const request_t &request)
{
    int lost = 0;                 // the times room was taken first
    for (bool ready = false;;) {  // whether the last wait said there is room
        ssize_t written = write_retry(exchange.requests.fd, &request, sizeof request);
        if (written == sizeof request)
            return;
        if (written != -1)  // a FIFO takes 512 bytes whole, so only in theory
            fail(0, "cannot send the request to '%s': short write", requests_fifo_path);
        if (errno == EPIPE)
            server_went_away("nobody reads 'requests.fifo' any more");
        if (errno == EAGAIN && !ready) {
            wait_for(exchange, exchange.requests.fd, POLLOUT);
            ready = true;
            continue;
        }
        if (errno != EAGAIN || ++lost == room_tries)
            fail(errno, "cannot send the request to '%s'", requests_fifo_path);
        ready = false;
        sleep_ms(retry_pause_ms);
    }
}

// Reads the reply and prints it, unless it is no answer: no address holds
// a NUL byte.
static void print_answer(int pid, int reply_fd, const char *name_text)
{
    char response[reply_max + 1];
    ssize_t nread = read_retry(reply_fd, response, reply_max);
    if (nread == -1)
        fail(errno, "cannot read the reply from '%s'", reply_fifo_path);
    if (memchr(response, '\0', static_cast<std::size_t>(nread)) != nullptr)
        fail(0,
             "the reply in '%s' holds a NUL byte, so it is no address (something other than the "
             "server wrote into the FIFO)",
             reply_fifo_path);
    response[nread] = '\0';
    char response_text[escaped_size(reply_max)];
    escape_text(response, response_text, escape_quotes);
    print("CLIENT %5d: response for name '%s' is email '%s'\n", pid, name_text, response_text);
}

// The name to look up, the first argument: after "--" where it starts with
// "-". Any other first argument that starts so is refused with the usage
// line, so that a mistyped option is never looked up as a name. Later
// arguments are ignored.
static const char *read_name(int argc, char *argv[])
{
    const char *name = argc > 1 ? argv[1] : nullptr;
    if (name != nullptr && (strcmp(name, "--help") == 0 || strcmp(name, "-h") == 0))
        usage(argv[0], " <name>", 0);
    if (name != nullptr && strcmp(name, "--") == 0)
        name = argc > 2 ? argv[2] : nullptr;
    else if (name != nullptr && name[0] == '-')
        name = nullptr;
    if (name == nullptr)
        usage(argv[0], " <name>", 1);
    return name;
}

int main(int argc, char *argv[])
{
    set_program("rosterq", remove_reply_fifo, held_output);
    const char *name = read_name(argc, argv);
    check_standard_fds();
    int pid = getpid();
    request_t request = build_request(name, pid);
    // Only the check counts: nothing of the lookup uses the directory's
    // descriptor, which the end of the process closes.
    struct stat dir;
    open_trusted_directory(dir);
    exchange_t exchange = {{}, {}, {}, false, 0, 0};
    catch_fatal_signals();
    exchange.reply = make_reply_fifo(exchange.identity);
    put_identity(request, exchange.identity);
    char name_text[escaped_size(field_size)];
    escape_field(request.query_name, name_text, keep_quotes);

    connect_to_server(exchange);
    // Said once a server is found, as the record goes out.
    print("CLIENT %5d: sending request: {fifo_file='%s' query_name='%s' }\n", pid,
          request.client_fifo, name_text);
    send_request(exchange, request);
    // The reply FIFO is open already; the two lines keep the steps of the
    // exchange in their usual order.
    print("CLIENT %5d: opening '%s'\n", pid, request.client_fifo);
    print("CLIENT %5d: fifo opened, awaiting server response\n", pid);
    wait_for(exchange, exchange.reply.fd, POLLIN);
    print_answer(pid, exchange.reply.fd, name_text);

    // Removed while it is still locked, so that a client that takes the
    // name over at this moment cannot lose its FIFO to us.
    reply_fifo_is_ours = 0;
    if (unlink(reply_fifo_path) == -1)
        say(errno, "cannot remove '%s' (the answer above stands)", reply_fifo_path);
    if (!flush_printed())
        fail(errno, "cannot write to standard output");
    return 0;
}
