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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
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
// and waits for a server of the directory that is ending: its grace, and a
// margin for a loaded machine.
constexpr int start_wait_ms = 2000;
static_assert(start_wait_ms >= idle_grace_ms + 1000);
// How long the wait for records rides out failures that pass, before it
// takes them for lasting.
constexpr int read_wait_ms = 10000;
// Descriptors the server needs besides 0, 1 and 2 while it serves: the
// directory that it holds locked, the locked and the read end of
// requests.fifo, a reply FIFO, and the watches on a client's process and
// on the opening of its FIFO.
constexpr int descriptors_needed = 6;

// Records are read as many at a time as are queued: each is one write of
// 512 bytes, which a FIFO never splits.
constexpr std::size_t batch_records = 128;

// Where a new requests.fifo is made and locked before it takes its name, so
// that a client never finds the FIFO with a reader but without its server's
// lock. Only a server that holds the directory's lock uses it.
constexpr char new_requests_path[] = ".requests.fifo.new";
static bool new_fifo_made = false;

static void remove_new_fifo()
{
    if (new_fifo_made)
        unlink(new_requests_path);
}

// The options: -k (--keep) serves on after the last client has gone, until
// the server is stopped. Other arguments are ignored.
static bool read_options(int argc, char *argv[])
{
    bool keep = false;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "--help") == 0 || strcmp(argv[i], "-h") == 0)
            usage(argv[0], " [-k]", 0);  // asked for: nothing is made or started
        else if (strcmp(argv[i], "--keep") == 0 || strcmp(argv[i], "-k") == 0)
            keep = true;
        else if (argv[i][0] == '-')
            usage(argv[0], " [-k]", 2);  // a typo must not start a server
    }
    return keep;
}

// Reads what is queued in the non-blocking request FIFO `fd`, up to `size`
// bytes, waiting first where the last read emptied it. While nothing is
// queued and clients hold it open, it waits in poll without a bound: that
// is the server at rest, not a failure. A failure of the read or the wait
// that may pass is tried again for up to read_wait_ms; -1 with errno set
// once it lasts.
static ssize_t read_records(int fd, void *buf, std::size_t size, bool wait_first)
{
    retry_t failing;
    for (bool wait = wait_first;;) {
        pollfd p = {fd, POLLIN, 0};
        bool waited = !wait || poll(&p, 1, -1) == 1;
        ssize_t n = waited ? read_retry(fd, buf, size) : -1;
        if (n != -1)
            return n;
        if (waited && errno == EAGAIN && !wait) {
            wait = true;
            continue;
        }
        // A failure of the wait or of the read, or nothing to read where the
        // wait said there was.
        if (!may_retry(failing, errno, read_wait_ms))
            return -1;
        wait = false;
        sleep_ms(retry_pause_ms);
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
    if (lock_within(dir_fd, start_wait_ms, wait_out_any))
        return;
    if (errno == ETIMEDOUT)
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

// Makes "requests.fifo" anew, in place of what an earlier run left (no
// server holds the directory's lock, so it is stale): made under a name of
// its own, opened without waiting and locked, then renamed into place. The
// lock, which only our user can take, is what tells a client that a live
// server reads the FIFO it writes into, whatever happens to the name.
// Returns the locked descriptor, to be held until the server ends, and the
// FIFO's status in `made`.
static fd_t make_requests_fifo(struct stat &made)
{
    struct stat old;
    bool old_file = lstat(requests_fifo_path, &old) == 0;
    if (!old_file && errno != ENOENT)
        fail(errno, "cannot examine '%s'", requests_fifo_path);
    if (old_file && S_ISDIR(old.st_mode))
        fail(0,
             "cannot replace '%s': it is a directory; remove it (rmdir %s), or start rosterd "
             "in another directory",
             requests_fifo_path, requests_fifo_path);
    // Left by a server that was killed while it started.
    if (unlink(new_requests_path) == -1 && errno != ENOENT)
        fail(errno, "cannot replace '%s'", new_requests_path);
    if (mkfifo(new_requests_path, 0600) == -1) {
        if (errno == EACCES || errno == EROFS)
            fail(0, "cannot create '%s': %s; start rosterd in a directory that you may write to",
                 requests_fifo_path, strerror(errno));
        fail(errno, "cannot create '%s'", requests_fifo_path);
    }
    new_fifo_made = true;
    fd_t lock_fd = open_file(new_requests_path, O_RDONLY | O_NONBLOCK, made);
    if (lock_fd.fd == -1)
        fail(errno, "cannot open '%s'", new_requests_path);
    if (!lock_within(lock_fd.fd, start_wait_ms, wait_out_any))
        fail(errno == ETIMEDOUT ? 0 : errno, "cannot lock '%s'%s", requests_fifo_path,
             errno == ETIMEDOUT ? ": another process holds a lock on it" : "");
    if (rename(new_requests_path, requests_fifo_path) == -1)
        fail(errno, "cannot replace '%s'", requests_fifo_path);
    new_fifo_made = false;
    // A shell's "exec 3>requests.fifo" before the server has made its FIFO
    // makes such a file, and then holds nothing that keeps the server up.
    if (old_file && S_ISREG(old.st_mode))
        say(0,
            "replaced the regular file '%s' with the server's FIFO (a holder opened before the "
            "line \"created new requests.fifo\" opened that file, and keeps no server up)",
            requests_fifo_path);
    return lock_fd;
}

// Opens the request FIFO for reading, which waits for a first client, and
// makes sure that it is still the FIFO this server made.
static fd_t open_requests_fifo(const struct stat &made)
{
    struct stat opened;
    fd_t requests_fd = open_file(requests_fifo_path, O_RDONLY, opened);
    if (requests_fd.fd == -1)
        fail(errno, "cannot open '%s'", requests_fifo_path);
    if (!same_file(opened, made))
        fail(0, "'%s' was replaced while the server started", requests_fifo_path);
    // So that a read tells a wait ahead. The descriptor's only other status
    // flag is its access mode, which F_SETFL keeps.
    if (fcntl(requests_fd.fd, F_SETFL, O_NONBLOCK) == -1)
        fail(errno, "cannot set up '%s'", requests_fifo_path);
    return requests_fd;
}

// What serving needs to know of this server.
struct server_t {
    int pid;
    struct stat made;  // its requests.fifo
    int lock_fd;       // the locked descriptor of it
    struct stat dir;   // the working directory
};

// Why a record is dropped whose client is known to have gone: nobody waits
// to be told.
static constexpr char client_exited[] = "client has exited";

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
        print("SERVER %5d: writing email '%s' for query_name '%s'\n", reply.pid, reply.email,
              reply.name_text);
    reply.announced = true;
    std::size_t length = strlen(reply.email);
    ssize_t n = write_retry(fd, reply.email, length);
    if (n == static_cast<ssize_t>(length))
        return written;
    return n == -1 ? failed_call(errno) : verdict("short write");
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
        return verdict(client_exited);
    if (reply.expected == nullptr && lock == lock_held)
        return verdict("held by a rosterq, whose records are marked");
    return written;
}

// One attempt: the file at the name opened without following a link and
// without waiting (so that a FIFO without a reader, or a full one, fails
// the call rather than stalling the server; an open for writing that
// truncates nothing changes no file of ours), judged as opened, and the
// reply written.
static attempt_t try_reply(const struct stat &requests, reply_t &reply)
{
    static_assert(reply_wait_ms == 10000, "the reason below names the bound");
    static constexpr char no_reader[] = "no reader within 10 s";
    struct stat opened;
    fd_t fd = open_file(reply.path, O_WRONLY | O_NONBLOCK, opened);
    if (fd.fd == -1 && errno == ELOOP)
        return verdict("is a symbolic link");
    // rosterq holds its FIFO open from before it sends to its end, so a
    // marked record's FIFO without a reader is a client that has exited,
    // whatever process its pid now names.
    if (fd.fd == -1 && errno == ENXIO)
        return reply.expected != nullptr ? verdict(client_exited) : passing(no_reader);
    if (fd.fd == -1)
        return failed_call(errno);
    if (const char *why = unfit_reply_fifo(opened, requests, reply.expected))
        return verdict(why);
    attempt_t checked = check_lock(fd.fd, reply);
    return checked.why != nullptr ? checked : write_reply(fd.fd, reply);
}

// A live rosterq waits for its reply as long as the server lives, and
// watches its FIFO's times, which are part of the identity it sent: the
// drop mark on them tells it that no reply will come. Set only on the very
// FIFO that the record was made for: judged through a descriptor opened
// with O_PATH, which opens nothing that the FIFO's reader or writers see
// (a newcomer of the same name would take a reader for a twin's), and set
// through that descriptor. Where that open fails (or a kernel before 5.8
// takes no descriptor of O_PATH here), it is judged and set by the FIFO's
// name, so that a server that cannot open the FIFO still tells. Returns
// why the client could not be told, or null: told, or no FIFO of that
// identity is left.
static const char *tell_dropped(const struct stat &requests, const reply_t &reply)
{
    struct stat seen;
    fd_t at(open(reply.path, O_PATH | O_NOFOLLOW | O_CLOEXEC));
    bool held = at.fd != -1 && fstat(at.fd, &seen) == 0;
    // Where the FIFO cannot be had or judged so, its name is judged: no FIFO
    // is there only where both say so.
    if (!held && lstat(reply.path, &seen) == -1)
        return at.fd == -1 && errno == ENOENT ? nullptr : strerror(errno);
    if (unfit_reply_fifo(seen, requests, reply.expected) != nullptr)
        return nullptr;
    if (held && unmark_reply_fifo(at.fd, "", AT_EMPTY_PATH))
        return nullptr;
    return unmark_reply_fifo(AT_FDCWD, reply.path, AT_SYMLINK_NOFOLLOW) ? nullptr : strerror(errno);
}

// Whether requests.fifo has been moved out of the server's directory: it
// has a name still, but in another directory, as the link of its
// descriptor in /proc says. Its clients there are then where no reply of
// ours can reach them, and wait for as long as the server lives.
static bool requests_fifo_moved(const server_t &server)
{
    struct stat held, named, now_in;
    if (fstat(server.lock_fd, &held) == -1 || held.st_nlink == 0 ||
        (lstat(requests_fifo_path, &named) == 0 && same_file(named, server.made)))
        return false;
    char link[32], where[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", server.lock_fd);
    ssize_t n = readlink(link, where, sizeof where - 1);
    if (n <= 0)
        return false;  // no /proc: not known to have moved
    where[n] = '\0';
    char *slash = strrchr(where, '/');
    if (slash == nullptr)
        return false;
    *slash = '\0';
    return stat(where[0] == '\0' ? "/" : where, &now_in) == 0 && !same_file(now_in, server.dir);
}

// The first pause between two attempts at a reply, in microseconds: it
// doubles up to retry_pause_ms, so that a reader that comes a moment after
// the first attempt (a client that opens its FIFO after sending) is met a
// moment later, and one that is slow costs a try every retry_pause_ms.
constexpr long first_pause_us = 20;

// The watch that wakes a reply's wait when its FIFO is opened: a reader
// whose open does not wait (read-write or non-blocking) is met as it comes;
// one whose open waits for a writer shows only to the next attempt. One
// instance for the whole run, since closing one waits for the kernel.
struct opening_watch_t {
    int fd;  // the inotify instance, or -1 where none could be had
    int wd;  // the watch of the FIFO awaited, or -1
};

static opening_watch_t watch_opening(const char *path)
{
    static fd_t instance(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    int wd =
        instance.fd == -1 ? -1 : inotify_add_watch(instance.fd, path, IN_OPEN | IN_DONT_FOLLOW);
    return {wd == -1 ? -1 : instance.fd, wd};
}

// Empties the watch of the events it holds.
static void drain_watch(const opening_watch_t &watch)
{
    for (char events[4096]; watch.fd != -1 && read(watch.fd, events, sizeof events) > 0;) {
    }
}

static void end_watch(const opening_watch_t &watch)
{
    if (watch.wd != -1)
        inotify_rm_watch(watch.fd, watch.wd);
    drain_watch(watch);
}

// Delivers the reply, trying again what fails for a passing reason until
// reply_wait_ms is over, or says why not. Between attempts the pause is
// slept in poll on the opening of the FIFO, and on the client's process,
// where a plain record names one: its exit ends the wait at once. A marked
// record's client is known by its FIFO's lock instead, since its pid may
// name a process of another pid namespace.
static attempt_t deliver(const struct stat &requests, reply_t &reply, int client_pid)
{
    std::int64_t deadline = monotonic_ms() + reply_wait_ms;
    attempt_t attempt = try_reply(requests, reply);
    if (attempt.final)
        return attempt;
    fd_t pid_fd;
    if (reply.expected == nullptr && client_pid > 0) {
        pid_fd.fd = static_cast<int>(syscall(SYS_pidfd_open, client_pid, 0));
        if (pid_fd.fd == -1 && errno == ESRCH)
            return verdict(client_exited);
    }
    opening_watch_t watch = watch_opening(reply.path);
    // The reader may have come before the watch was set.
    attempt = try_reply(requests, reply);
    for (long pause_us = first_pause_us; !attempt.final && monotonic_ms() < deadline;
         pause_us = std::min(2 * pause_us, 1000L * retry_pause_ms)) {
        pollfd p[] = {{pid_fd.fd, POLLIN, 0}, {watch.fd, POLLIN, 0}};
        timespec pause = {0, 1000 * pause_us};
        if (ppoll(p, 2, &pause, nullptr) > 0 && (p[0].revents & POLLIN) != 0) {
            attempt = verdict(client_exited);
            break;
        }
        drain_watch(watch);
        attempt = try_reply(requests, reply);
    }
    end_watch(watch);
    return attempt;
}

// Whether a plain record `at` of the batch of `count` is known to be stale:
// a later plain record in it names the same FIFO. A plain client sends one
// record a run, so the older one's client has gone and a later client
// took its pid; its answer in that FIFO would be read as the newcomer's.
static bool superseded(const request_t *batch, int at, int count)
{
    reply_identity_t id;
    if (get_identity(batch[at], id))
        return false;
    for (int later = at + 1; later < count; later++)
        if (!get_identity(batch[later], id) &&
            strncmp(batch[later].client_fifo, batch[at].client_fifo, field_size) == 0)
            return true;
    return false;
}

// Serves one record: the lookup and, where the record names a FIFO to reply
// into, the reply. A record that gets no reply is logged as dropped.
static void serve(const request_t &request, const server_t &server, bool stale)
{
    int pid = server.pid;
    char fifo_text[escaped_size(field_size)], name_text[escaped_size(field_size)];
    escape_field(request.client_fifo, fifo_text, escape_quotes);
    escape_field(request.query_name, name_text, keep_quotes);
    print("SERVER %5d: received request {client_fifo='%s' query_name='%s' }\n", pid, fifo_text,
          name_text);

    reply_target_t target = check_reply_name(request.client_fifo);
    if (target.refusal == nullptr && stale)
        target.refusal = "a later record names the same FIFO";
    if (target.refusal != nullptr) {
        print("SERVER %5d: dropped request for '%s': %s\n", pid, fifo_text, target.refusal);
        return;
    }
    print("SERVER %5d: opening client FIFO '%s'\n", pid, fifo_text);
    reply_identity_t identity;
    reply_t reply = {request.client_fifo,
                     get_identity(request, identity) ? &identity : nullptr,
                     choose_reply(request.query_name),
                     name_text,
                     pid,
                     false};
    attempt_t attempt = deliver(server.made, reply, target.client_pid);
    if (attempt.why == nullptr) {
        print("SERVER %5d: closing connection to fifo '%s'\n", pid, fifo_text);
        return;
    }
    // The rosterq of a marked record may still be waiting for it, whatever
    // the reason of the drop.
    const char *untold = reply.expected == nullptr ? nullptr : tell_dropped(server.made, reply);
    print("SERVER %5d: dropped request for '%s': %s\n", pid, fifo_text, attempt.why);
    if (untold != nullptr)
        print("SERVER %5d: could not tell the client of '%s' that its request is dropped: %s\n",
              pid, fifo_text, untold);
    // A rosterq that may be waiting, and was not told, would wait for as
    // long as the server lives, and hold it up meanwhile: the end of the
    // server is what it then sees.
    if (untold != nullptr && attempt.why != client_exited)
        fail(0,
             "cannot tell the client of '%s' that its request is dropped (%s); the server ends, "
             "so that the client stops waiting for it",
             fifo_text, untold);
    if (requests_fifo_moved(server))
        fail(0,
             "'%s' was moved out of %s, so its clients are in another directory, where no "
             "reply can reach them; the server ends",
             requests_fifo_path, working_directory_text());
}

// Whether the name "requests.fifo" leads to the FIFO `made` no more
// (removed, or another file in its place), so that no client can come to
// it; otherwise opens it anew into `fd`, without waiting, or leaves `fd` at
// -1 with errno set.
static bool made_fifo_gone(const struct stat &made, fd_t &fd)
{
    struct stat st;
    fd = open_file(requests_fifo_path, O_RDONLY | O_NONBLOCK, st);
    if (fd.fd == -1)
        return errno == ENOENT || errno == ELOOP;
    if (same_file(st, made))
        return false;
    fd = fd_t();
    return true;
}

// Reads what comes within the grace (or, with `keep`, whenever it comes)
// into the FIFO `made`, which no client holds now and in which nothing is
// queued: the records that came, or -1 with errno set, EAGAIN where a
// client holds the FIFO and has sent nothing yet; 0 where none came. The
// server's read end sees the end of the FIFO at once now, so the wait is
// slept in poll on a read end opened anew, which sees a record come, or a
// writer that came and went. Where the name leads to this FIFO no more, no
// client can come to it. A failure that passes is tried again within the
// grace; a lasting one is said, and ends it.
static int read_within_grace(int requests_fd, const struct stat &made, void *batch,
                             std::size_t size, bool keep)
{
    std::int64_t deadline = monotonic_ms() + idle_grace_ms;
    for (;;) {
        fd_t watch;
        if (made_fifo_gone(made, watch))
            return 0;
        pollfd p = {watch.fd, POLLIN, 0};
        int wait_ms = keep ? -1 : ms_until(deadline, idle_grace_ms);
        bool waited = watch.fd != -1 && poll(&p, 1, wait_ms) != -1;
        bool lasting = !waited && !transient(errno);
        if (lasting)
            say(errno, "cannot wait for another client (the server ends now)");
        else if (!waited)
            sleep_ms(keep ? retry_pause_ms : ms_until(deadline, retry_pause_ms));
        ssize_t nread = read_retry(requests_fd, batch, size);
        if (nread != 0 || lasting || (!keep && monotonic_ms() >= deadline))
            return static_cast<int>(nread);
    }
}

int main(int argc, char *argv[])
{
    set_program("rosterd", remove_new_fifo, logged_output);
    bool keep = read_options(argc, argv);
    // Started with a standard descriptor closed, the FIFOs would take its
    // place and the log lines would go into them.
    if (fill_standard_fds() == -1)
        fail(errno,
             "cannot set up the standard descriptors (a closed one is opened on '/dev/null')");
    // A client that leaves before its reply is written costs a log line, and
    // a log past the file size limit a message, not the server.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    check_descriptor_room();
    // The pauses of a reply's wait are tens of microseconds at first: the
    // default slack of 50 us on each would double them.
    prctl(PR_SET_TIMERSLACK, 1UL);
    server_t server = {getpid(), {}, -1, {}};
    int pid = server.pid;

    print("SERVER %5d: starting up\n", pid);
    int dir_fd = open_trusted_directory(server.dir);
    lock_directory(dir_fd);                          // held until the server ends
    fd_t lock_fd = make_requests_fifo(server.made);  // held until the server ends
    server.lock_fd = lock_fd.fd;
    print("SERVER %5d: created new requests.fifo, now opening it\n", pid);
    fd_t requests_fd = open_requests_fifo(server.made);
    print("SERVER %5d: opened requests.fifo, listening for requests\n", pid);

    static request_t batch[batch_records];
    for (bool emptied = false;;) {  // whether the last read took all that was queued
        // What is queued, waiting only when nothing is; 0 once no client
        // holds the FIFO, and none came within the grace; -1 once failures
        // have lasted read_wait_ms, or at once for a lasting one.
        int nread = static_cast<int>(read_records(requests_fd.fd, batch, sizeof batch, emptied));
        if (nread == 0) {
            nread = read_within_grace(requests_fd.fd, server.made, batch, sizeof batch, keep);
            emptied = true;
            if (nread == -1 && transient(errno))
                continue;  // a client came, or a failure that the read rides out
        }
        int whole = nread > 0 ? nread / static_cast<int>(sizeof(request_t)) : 0;
        for (int i = 0; i < whole; i++)
            serve(batch[i], server, superseded(batch, i, whole));
        int rest = nread - whole * static_cast<int>(sizeof(request_t));  // or 0, or -1
        if (whole == 0 || rest != 0) {
            int error = errno;
            print("SERVER: read %d bytes from requests.fifo; empty pipe, exiting\n", rest);
            if (rest == -1)
                fail(error, "cannot read '%s'", requests_fifo_path);
            return 0;
        }
        emptied = nread < static_cast<int>(sizeof batch);
    }
}
