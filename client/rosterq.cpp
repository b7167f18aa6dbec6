// rosterq: asks the rosterd of the working directory for the e-mail address
// of one full name, prints the answer and ends.
#include "log_text.h"
#include "message.h"
#include "request.h"
#include "syscalls.h"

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

// How long a server that is only starting, or one that takes over from a
// server that went away, gets to make and open its FIFO.
constexpr int server_grace_ms = 500;
constexpr int server_retry_ms = 5;
// How often the wait for the reply looks whether the reply FIFO is still
// at its name, where the server looks for it.
constexpr int reply_check_ms = 500;
// How long a lock held by a server's check of the FIFO is waited out.
constexpr int lock_tries = 50;
// How often the reply FIFO is made again when a twin removes it meanwhile.
constexpr int make_tries = 100;
// How often a record lost with a server that went away is sent again.
constexpr int send_tries = 3;

// The reply FIFO, known to the signal handler, and whether it is ours to remove.
static char reply_fifo_path[field_size];
static volatile sig_atomic_t reply_fifo_is_ours = 0;

static void remove_reply_fifo()
{
    if (reply_fifo_is_ours)
        unlink(reply_fifo_path);
    reply_fifo_is_ours = 0;
}

// Removes the reply FIFO, says what failed, with strerror(error) unless
// error is 0, and exits 2.
[[noreturn]] [[gnu::format(printf, 2, 3)]] static void fail(int error, const char *format, ...)
{
    remove_reply_fifo();
    va_list args;
    va_start(args, format);
    vsay("rosterq", error, format, args);
    va_end(args);
    exit(2);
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
        say("rosterq", 0, "name is longer than %zu bytes", field_size - 1);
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
    raise(sig);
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

// Refuses the file at the reply FIFO's path, which is not ours to use or
// remove, and leaves it as it is.
[[noreturn]] static void refuse_reply_path(const char *why)
{
    reply_fifo_is_ours = 0;
    fail(0, "cannot create '%s': %s", reply_fifo_path, why);
}

// Takes the lock that every client holds on its FIFO for its whole run:
// an unlocked FIFO is stale, a locked one a twin's under the same pid in
// another pid namespace. A server checking a record without identity
// holds a shared lock for a moment, which is waited out.
static void lock_own_fifo(int fd)
{
    for (int tries = 1; flock(fd, LOCK_EX | LOCK_NB) == -1; tries++) {
        if (errno != EWOULDBLOCK && errno != EINTR)
            fail(errno, "cannot lock '%s'", reply_fifo_path);
        if (tries == lock_tries)
            refuse_reply_path("another rosterq is using it");
        usleep(1000);
    }
}

// Throws away what an earlier run's server wrote into a FIFO taken over.
static void drain(int fd)
{
    char junk[reply_max];
    int queued;
    while (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0)
        if (read_retry(fd, junk, sizeof junk) <= 0)
            break;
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

// Opens the reply FIFO read-write once it is known to be ours to use: a
// FIFO of our user with one name, the very one looked at, locked by no one
// else. Returns -1 when a twin removed it meanwhile. Sets `identity`.
static int open_own_fifo(reply_identity_t &identity)
{
    const char *path = reply_fifo_path;
    struct stat seen, opened;
    if (lstat(path, &seen) == -1) {
        if (errno == ENOENT)
            return -1;
        fail(errno, "cannot create '%s'", path);
    }
    if (seen.st_nlink == 0)  // looked at just as a twin removed it
        return -1;
    if (!S_ISFIFO(seen.st_mode) || seen.st_uid != geteuid() || seen.st_nlink > 1)
        refuse_reply_path("another file is in the way");
    int fd = open(path, O_RDWR | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
    if (fd == -1 && errno == ELOOP)
        refuse_reply_path("another file is in the way");
    if (fd == -1 && errno == ENOENT)
        return -1;
    if (fd == -1 || fstat(fd, &opened) == -1)
        fail(errno, "cannot open '%s'", path);
    if (opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino)
        refuse_reply_path("another file is in the way");
    lock_own_fifo(fd);
    if (fstat(fd, &opened) == -1 || opened.st_nlink == 0 || lstat(path, &seen) == -1 ||
        opened.st_dev != seen.st_dev || opened.st_ino != seen.st_ino) {
        close(fd);
        return -1;
    }
    drain(fd);
    timespec times[2] = {{0, UTIME_OMIT}, random_time()};
    if (futimens(fd, times) == -1 || fstat(fd, &opened) == -1)
        fail(errno, "cannot mark '%s'", path);
    identity = identity_of(opened);
    reply_fifo_is_ours = 1;
    return fd;
}

// Makes the reply FIFO, or takes over one that an earlier run under our
// pid left, and opens it before the request goes out, so that the server
// never waits for us. Signals wait meanwhile, so that the handler removes
// exactly what is ours.
static int make_reply_fifo(reply_identity_t &identity)
{
    sigset_t fatal = fatal_signal_set(), old;
    sigprocmask(SIG_BLOCK, &fatal, &old);
    int fd = -1;
    for (int tries = 0; fd == -1; tries++) {
        if (tries == make_tries)
            fail(0, "cannot create '%s': it is removed as soon as it is made", reply_fifo_path);
        reply_fifo_is_ours = 0;
        if (mkfifo(reply_fifo_path, 0600) == 0)
            reply_fifo_is_ours = 1;
        else if (errno != EEXIST)
            fail(errno, "cannot create '%s'", reply_fifo_path);
        fd = open_own_fifo(identity);
    }
    sigprocmask(SIG_SETMASK, &old, nullptr);
    return fd;
}

[[noreturn]] static void no_server(const char *why)
{
    fail(0, "no server is running in '%s': %s", working_directory_text(), why);
}

constexpr char symbolic_link[] = "it is a symbolic link; run rosterq in the server's own directory";

[[noreturn]] static void refuse_requests_fifo(const char *why)
{
    fail(0, "cannot use '%s': %s", requests_fifo_path, why);
}

// Why the file at "requests.fifo" cannot be one to send to, where it never
// will be: the server of a FIFO reached through another name looks for the
// reply FIFO in another directory, and another user's server would refuse
// this client's FIFO.
static void check_requests_fifo(const struct stat &st)
{
    static char other_user[96];
    if (S_ISLNK(st.st_mode))
        refuse_requests_fifo(symbolic_link);
    if (!S_ISFIFO(st.st_mode))
        return;
    if (st.st_uid != geteuid()) {
        snprintf(other_user, sizeof other_user,
                 "it belongs to another user (uid %u), whose server cannot reply to this one",
                 static_cast<unsigned>(st.st_uid));
        refuse_requests_fifo(other_user);
    }
    if (st.st_nlink > 1)
        refuse_requests_fifo(
            "it has more than one name; run rosterq in the server's own directory");
}

// Opens "requests.fifo" once a server reads it, tried for the grace that a
// starting server needs, and only after a look shows a FIFO of our user
// with one name, other than the lost FIFO held open as `lost_fd` (or -1).
// Write-only and non-blocking: see rosterq(1). Returns -1 after the grace.
static int connect_to_server(int lost_fd, const char **why)
{
    struct stat lost = {}, st;
    if (lost_fd != -1 && fstat(lost_fd, &lost) == -1)
        fail(errno, "cannot examine '%s'", requests_fifo_path);
    for (int waited_ms = 0; waited_ms <= server_grace_ms; waited_ms += server_retry_ms) {
        if (waited_ms > 0)
            usleep(server_retry_ms * 1000);
        if (lstat(requests_fifo_path, &st) == -1) {
            if (errno != ENOENT)
                fail(errno, "cannot examine '%s'", requests_fifo_path);
            *why = "there is no 'requests.fifo' here";
            continue;
        }
        check_requests_fifo(st);
        *why =
            S_ISFIFO(st.st_mode) ? "nobody reads 'requests.fifo'" : "'requests.fifo' is not a FIFO";
        // A link count of 0: looked at just as a starting server removed it.
        if (!S_ISFIFO(st.st_mode) || st.st_nlink == 0 ||
            (lost_fd != -1 && lost.st_dev == st.st_dev && lost.st_ino == st.st_ino))
            continue;
        int fd =
            open(requests_fifo_path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
        if (fd == -1 && errno == ELOOP)
            refuse_requests_fifo(symbolic_link);
        if (fd == -1 && errno != ENXIO && errno != ENOENT)
            fail(errno, "cannot open '%s'", requests_fifo_path);
        struct stat opened;
        if (fd != -1 && fstat(fd, &opened) == 0 && opened.st_dev == st.st_dev &&
            opened.st_ino == st.st_ino) {
            int flags = fcntl(fd, F_GETFL);  // from now on the write waits for room
            if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1)
                fail(errno, "cannot set up '%s'", requests_fifo_path);
            return fd;
        }
        if (fd != -1)
            close(fd);  // replaced between the look and the open
    }
    return -1;
}

// Connects and sends the record, again to a new FIFO when the reader goes
// away first (a starting server's probe); `lost_fd` is a FIFO lost so,
// held open by the caller so that no new FIFO gets its inode number, or -1.
static int send_request(const request_t &request, int lost_fd)
{
    int broken_fd = -1;  // the FIFO that the last write found without a reader
    for (int tries = 1;; tries++) {
        const char *why = nullptr;
        int fd = connect_to_server(broken_fd != -1 ? broken_fd : lost_fd, &why);
        if (fd == -1 && broken_fd != -1)
            fail(EPIPE, "cannot send the request to '%s'", requests_fifo_path);
        if (fd == -1 && lost_fd != -1)
            fail(0, "the server went away before it replied");
        if (fd == -1)
            no_server(why);
        if (broken_fd != -1)
            close(broken_fd);
        ssize_t written = write_retry(fd, &request, sizeof request);
        if (written == sizeof request)
            return fd;
        if (written != -1)  // a FIFO takes 512 bytes whole, so only in theory
            fail(0, "cannot send the request to '%s': short write", requests_fifo_path);
        if (errno != EPIPE || tries == send_tries)
            fail(errno, "cannot send the request to '%s'", requests_fifo_path);
        broken_fd = fd;
    }
}

// Whether the reply FIFO is still at its name, where the server looks for it.
static bool still_at_name(int client_fifo_fd)
{
    struct stat held, named;
    return fstat(client_fifo_fd, &held) == 0 && lstat(reply_fifo_path, &named) == 0 &&
           held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

// Waits for the reply, or for the server to go away: the write end of
// "requests.fifo" reports an error once nobody holds its read end. A record
// that a server going away takes with it goes to its successor, if one
// takes over within the grace.
static int await_reply(int client_fifo_fd, int requests_fd, const request_t &request)
{
    pollfd fds[] = {{client_fifo_fd, POLLIN, 0}, {requests_fd, 0, 0}};
    for (int resent = 0;;) {
        int ready = poll(fds, 2, reply_check_ms);
        if (ready == -1 && errno != EINTR)
            fail(errno, "cannot wait for the reply");
        if (ready == -1)
            continue;
        if (fds[0].revents & POLLIN)
            return fds[1].fd;
        if (ready == 0 && !still_at_name(client_fifo_fd)) {
            reply_fifo_is_ours = 0;  // what is at the name now is not ours
            fail(0, "cannot wait for the reply: '%s' was removed or replaced", reply_fifo_path);
        }
        if (fds[1].revents & (POLLERR | POLLHUP)) {
            if (++resent == send_tries)
                fail(0, "the server went away before it replied");
            int lost_fd = fds[1].fd;
            fds[1].fd = send_request(request, lost_fd);
            close(lost_fd);
        }
    }
}

static void print_answer(int pid, int client_fifo_fd, const char *name_text)
{
    char response[reply_max + 1];
    ssize_t nread = read_retry(client_fifo_fd, response, reply_max);
    if (nread == -1)
        fail(errno, "cannot read the reply from '%s'", reply_fifo_path);
    response[nread] = '\0';
    char response_text[escaped_size(reply_max)];
    escape_text(response, response_text, escape_quotes);
    printf("CLIENT %5d: response for name '%s' is email '%s'\n", pid, name_text, response_text);
}

int main(int argc, char *argv[])
{
    check_standard_fds();
    if (argc <= 1)
        usage(argv[0]);
    int pid = getpid();
    request_t request = build_request(argv[1], pid);
    catch_fatal_signals();
    reply_identity_t identity;
    int client_fifo_fd = make_reply_fifo(identity);
    put_identity(request, identity);
    char name_text[escaped_size(field_size)];
    escape_field(request.query_name, name_text, keep_quotes);
    printf("CLIENT %5d: sending request: {fifo_file='%s' query_name='%s' }\n", pid,
           request.client_fifo, name_text);

    int requests_fd = send_request(request, -1);
    // The reply FIFO is open already; the two lines keep the steps of the
    // exchange in their usual order.
    printf("CLIENT %5d: opening '%s'\n", pid, request.client_fifo);
    printf("CLIENT %5d: fifo opened, awaiting server response\n", pid);
    requests_fd = await_reply(client_fifo_fd, requests_fd, request);
    print_answer(pid, client_fifo_fd, name_text);

    // Removed while it is still locked, so that a client that takes the
    // name over at this moment cannot lose its FIFO to us.
    remove_reply_fifo();
    close(client_fifo_fd);
    close(requests_fd);
    if (fflush(stdout) != 0 || ferror(stdout))
        fail(errno ? errno : EIO, "cannot write to standard output");
    return 0;
}
