// The real rosterd in a scratch directory, driven with raw records written
// into "requests.fifo" and reply FIFOs that the test makes, through the
// Server fixture (server_fixture.h). Every wait is bounded.
#include "fifos.h"
#include "record_fixture.h"
#include "request.h"
#include "server_fixture.h"
#include "syscalls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// The identity that rosterq puts into its record for the FIFO `fd`, which
// it holds locked as rosterq does: it gives the FIFO a modification time of
// now, to the nanosecond.
static reply_identity_t mark_fifo(int fd)
{
    timespec times[2] = {{0, UTIME_OMIT}, {}};
    clock_gettime(CLOCK_REALTIME, &times[1]);
    struct stat st;
    if (flock(fd, LOCK_EX | LOCK_NB) == -1 || futimens(fd, times) == -1 || fstat(fd, &st) == -1)
        ADD_FAILURE() << "cannot mark a FIFO: " << strerror(errno);
    return identity_of(st);
}

static size_t count(const std::string &text, const std::string &part)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size())
        n++;
    return n;
}

// The answer the tests expect, from the list of people (tests/directory.tsv,
// one "name<TAB>address" line each) rather than the server's own table.
static std::string find_answer(std::string_view name)
{
    std::ifstream people(ROSTER_PEOPLE);
    for (std::string line; std::getline(people, line);) {
        size_t tab = line.find('\t');
        if (tab != std::string::npos && line.substr(0, tab) == name)
            return line.substr(tab + 1);
    }
    return "NOT FOUND";
}

static bool have_strace()
{
    return system("strace -V >/dev/null 2>&1") == 0;
}

// The pid of a process that has just ended and been reaped.
static int dead_pid()
{
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

// The names in the directory `at`, sorted, each after a blank.
static std::string names_in(const std::string &at)
{
    std::vector<std::string> names;
    if (DIR *listing = opendir(at.c_str())) {
        for (dirent *entry; (entry = readdir(listing)) != nullptr;)
            if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
                names.push_back(entry->d_name);
        closedir(listing);
    }
    std::sort(names.begin(), names.end());
    std::string text;
    for (const auto &name : names)
        text += " " + name;
    return text;
}

TEST_F(Server, OneRequestLogsEveryStepAndEndsWhenTheFifoIsIdle)
{
    start_and_connect();
    std::string h = head();
    std::string fifo = std::to_string(getpid()) + ".fifo";
    int fd = client_fifo(fifo);
    send(make_request(fifo, "Ada M. Thornbury"));
    EXPECT_EQ(reply(fd), "ada.t@example.org");
    close(fd);
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(log(), h + "starting up\n" + h + "created new requests.fifo, now opening it\n" + h +
                         "opened requests.fifo, listening for requests\n" + h +
                         "received request {client_fifo='" + fifo +
                         "' query_name='Ada M. Thornbury' }\n" + h + "opening client FIFO '" +
                         fifo + "'\n" + h +
                         "writing email 'ada.t@example.org' for query_name 'Ada M. Thornbury'\n" +
                         h + "closing connection to fifo '" + fifo + "'\n" +
                         "SERVER: read 0 bytes from requests.fifo; empty pipe, exiting\n");
    struct stat st;
    ASSERT_EQ(stat(path(requests_fifo_path).c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(path("stderr")), "");
}

TEST_F(Server, RepliesWithoutTerminatorAndNotFoundForUnknownNames)
{
    start_and_connect();
    struct {
        std::string name, reply;
    } cases[] = {
        {"Nobody Atall", "NOT FOUND"},
        {"", "NOT FOUND"},
        {"Tomas Ruiz", "tomas@example.net"},
        {std::string(255, 'n'), "NOT FOUND"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ask(c.name), c.reply) << "name '" << c.name << "'";
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(log().find("writing email 'NOT FOUND' for query_name 'Nobody Atall'"),
              std::string::npos);
    EXPECT_NE(log().find("query_name='" + std::string(255, 'n') + "' }"), std::string::npos);
}

TEST_F(Server, TwoRecordsInOneWriteAreServedApart)
{
    start_and_connect();
    int first = client_fifo("1.fifo"), second = client_fifo("2.fifo");
    request_t both[2] = {make_request("1.fifo", "Hugo Ferreira"),
                         make_request("2.fifo", "Ines Calloway")};
    ASSERT_EQ(write_requests(both, sizeof both), 1024);
    EXPECT_EQ(reply(first), "hugo@example.org");
    EXPECT_EQ(reply(second), "ines@example.net");
    EXPECT_EQ(finish(), 0);
}

// What an earlier run left at the path is replaced: any file, and a FIFO
// that no live server holds. A regular file there is most often a shell's
// holder opened before the server made its FIFO, which keeps no server
// up: that is said.
TEST_F(Server, ReplacesWhatAnEarlierRunLeftAtTheRequestPath)
{
    for (bool fifo : {false, true}) {
        std::string at = path(requests_fifo_path), pinned = path("pinned");
        unlink(at.c_str());
        unlink(pinned.c_str());
        if (fifo)
            ASSERT_EQ(mkfifo(at.c_str(), 0644), 0);
        else
            std::ofstream(at) << "stale";
        chmod(at.c_str(), 0644);
        // A second name keeps the old inode, so that a new FIFO cannot reuse it.
        ASSERT_EQ(link(at.c_str(), pinned.c_str()), 0);
        struct stat before, after;
        ASSERT_EQ(stat(at.c_str(), &before), 0);
        start_and_connect();
        EXPECT_EQ(ask("Lena Moreau"), "lena@example.com");
        ASSERT_EQ(stat(at.c_str(), &after), 0);
        EXPECT_TRUE(S_ISFIFO(after.st_mode));
        EXPECT_NE(before.st_ino, after.st_ino) << "the old file was kept";
        EXPECT_EQ(after.st_mode & 07777, 0600u);
        EXPECT_EQ(finish(), 0);
        EXPECT_EQ(slurp(path("stderr")),
                  fifo ? ""
                       : "rosterd: replaced the regular file 'requests.fifo' with the server's "
                         "FIFO (a holder opened before the line \"created new requests.fifo\" "
                         "opened that file, and keeps no server up)\n");
        EXPECT_EQ(names_in(dir), " log pinned requests.fifo stderr");
    }
}

// A second server in the directory of a live one leaves it alone, whether
// the first waits for its first client or is serving.
TEST_F(Server, ASecondServerRefusesAndTheFirstServesOn)
{
    start();
    pid_t first = server;
    std::string at = path(requests_fifo_path);
    auto since = std::chrono::steady_clock::now();
    while (log().find("now opening it\n") == std::string::npos) {
        ASSERT_LT(elapsed_ms(since), wait_ms) << "server never made requests.fifo";
        pause_ms(1);
    }
    struct stat made, now;
    ASSERT_EQ(stat(at.c_str(), &made), 0);
    for (int round = 0; round < 2; round++) {
        if (round == 1) {  // now serving
            connect();
            ASSERT_NE(requests_fd, -1);
            EXPECT_EQ(ask("Hugo Ferreira"), "hugo@example.org");
        }
        std::string command =
            "cd '" + dir + "' && timeout 20 '" + rosterd_path + "' >second.log 2>second.err";
        int status = system(command.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << "round " << round;
        EXPECT_EQ(slurp(path("second.err")),
                  "rosterd: cannot serve '" + dir +
                      "': another rosterd is serving it (a process holds the directory's "
                      "lock); stop that server first, or start rosterd in another directory\n");
        ASSERT_EQ(stat(at.c_str(), &now), 0);
        EXPECT_EQ(now.st_ino, made.st_ino) << "the FIFO was replaced";
        EXPECT_EQ(waitpid(first, nullptr, WNOHANG), 0) << "the first server ended";
    }
    EXPECT_EQ(ask("Ines Calloway"), "ines@example.net");
    EXPECT_EQ(finish(), 0);
}

TEST_F(Server, ShortRecordEndsTheServerWithItsCount)
{
    start_and_connect();
    ASSERT_EQ(write_requests("hello\n", 6), 6);
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_NE(log().find("\nSERVER: read 6 bytes from requests.fifo; empty pipe, exiting\n"),
              std::string::npos);
}

// A directory at the path is no file an earlier run left: the server
// says what to do and ends, and leaves it as it is, empty or not, with
// nothing of its own left beside it.
TEST_F(Server, FailsLoudlyWhenItCannotMakeTheRequestFifo)
{
    for (bool empty : {true, false}) {
        ASSERT_EQ(mkdir(path(requests_fifo_path).c_str(), 0700), 0);
        if (!empty)
            std::ofstream(path("requests.fifo/keep")) << "x";
        start();
        EXPECT_EQ(wait_exit(), 2);
        EXPECT_EQ(slurp(path("stderr")),
                  "rosterd: cannot replace 'requests.fifo': it is a directory; remove it (rmdir "
                  "requests.fifo), or start rosterd in another directory\n")
            << "empty: " << empty;
        EXPECT_EQ(log().find("SERVER: read"), std::string::npos);
        struct stat st;
        ASSERT_EQ(lstat(path(requests_fifo_path).c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode)) << "empty: " << empty;
        EXPECT_EQ(slurp(path("requests.fifo/keep")), empty ? "" : "x");
        EXPECT_EQ(names_in(dir), " log requests.fifo stderr") << "empty: " << empty;
        ASSERT_EQ(system(("rm -rf '" + path(requests_fifo_path) + "'").c_str()), 0);
    }
}

// Records that name unsafe reply paths get no reply and a log line saying
// why, and the server serves the next request. It may open what a plain
// name in its directory is (without following a link, judged as opened),
// but writes a reply into nothing but a FIFO of its own user that the
// record names: no byte reaches a regular file, a directory, another
// user's FIFO, or one outside the directory or behind a link, which it
// never opens; and every such file keeps its content and times, also where
// the record is marked and its drop is told. Each case comes as a plain
// record and as one marked with the identity of what is at the name.
TEST_F(Server, WritesOnlyIntoItsOwnFifosInTheWorkingDirectory)
{
    std::string outer = path("outer"), work = outer + "/work";
    mkdir(outer.c_str(), 0700);
    mkdir(work.c_str(), 0700);
    dir = work;  // the server runs here; TearDown removes only this
    std::ofstream(outer + "/outside.txt") << "outside";
    mkfifo((outer + "/outside.fifo").c_str(), 0600);
    std::ofstream(path("config.txt")) << "keep";
    mkdir(path("subdir").c_str(), 0700);
    mkfifo(path("target.fifo").c_str(), 0600);
    symlink("target.fifo", path("link.fifo").c_str());
    symlink(path("config.txt").c_str(), path("link.txt").c_str());
    mkfifo(path("theirs.fifo").c_str(), 0600);
    bool as_root = chown(path("theirs.fifo").c_str(), 65534, 65534) == 0;
    if (!as_root)
        printf("[ SKIPPED  ] the case of a FIFO of another user: making one needs root\n");
    // Readers, so that a writer's open succeeds: a reply would wait in them.
    std::vector<int> readers;
    for (std::string fifo : {outer + "/outside.fifo", path("target.fifo"), path("theirs.fifo")})
        readers.push_back(open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
    // What no reply may touch, as it is now.
    const std::vector<std::string> kept = {"config.txt",  "subdir",      "target.fifo",
                                           "link.fifo",   "link.txt",    "theirs.fifo",
                                           "outside.txt", "outside.fifo"};
    auto at = [&](const std::string &name) {
        return name.starts_with("outside") ? outer + "/" + name : path(name);
    };
    std::vector<struct stat> before(kept.size());
    for (size_t i = 0; i < kept.size(); i++)
        ASSERT_EQ(lstat(at(kept[i]).c_str(), &before[i]), 0) << kept[i];
    int watch_fd = inotify_init1(IN_NONBLOCK);
    ASSERT_NE(watch_fd, -1);
    inotify_add_watch(watch_fd, outer.c_str(), IN_OPEN | IN_MODIFY | IN_ATTRIB);
    inotify_add_watch(watch_fd, work.c_str(), IN_OPEN | IN_MODIFY | IN_ATTRIB);

    struct {
        std::string name, why;
    } cases[] = {
        {"config.txt", "not a FIFO"},
        {"subdir", "Is a directory"},
        {"link.fifo", "is a symbolic link"},
        {"link.txt", "is a symbolic link"},
        {"missing.fifo", "No such file or directory"},
        {outer + "/outside.fifo", "not a plain file name in the working directory"},
        {outer + "/outside.txt", "not a plain file name in the working directory"},
        {"../outside.fifo", "not a plain file name in the working directory"},
        {"subdir/../target.fifo", "not a plain file name in the working directory"},
        {"", "not a plain file name in the working directory"},
        {"..", "not a plain file name in the working directory"},
        {"theirs.fifo", as_root ? "owned by another user" : ""},
    };
    start_and_connect();
    for (bool marked : {false, true})
        for (const auto &c : cases) {
            if (c.why.empty())
                continue;
            request_t request = make_request(c.name, "Ada Quill");
            struct stat st;
            if (marked && lstat(path(c.name).c_str(), &st) == 0)
                put_identity(request, identity_of(st));
            else if (marked)
                put_identity(request, identity_of(before[0]));
            size_t drops = count(log(), "dropped request for '" + c.name + "': " + c.why + "\n");
            send(request);
            EXPECT_EQ(ask("Mira Solberg"), "mira@example.org") << "after '" << c.name << "'";
            EXPECT_EQ(count(log(), "dropped request for '" + c.name + "': " + c.why + "\n"),
                      drops + 1)
                << "name '" << c.name << "', marked: " << marked << "\n"
                << log();
        }
    // A reply written into the request FIFO would come back as a record.
    link(path(requests_fifo_path).c_str(), path("hard.fifo").c_str());
    for (const char *name : {"requests.fifo", "hard.fifo"}) {
        send(make_request(name, "Ada Quill"));
        EXPECT_EQ(ask("Mira Solberg"), "mira@example.org") << "after '" << name << "'";
        EXPECT_NE(
            log().find("dropped request for '" + std::string(name) + "': is the request FIFO\n"),
            std::string::npos)
            << log();
    }
    EXPECT_EQ(finish(), 0);

    char events[4096];
    for (ssize_t n; (n = read(watch_fd, events, sizeof events)) > 0;)
        for (char *event_at = events; event_at < events + n;) {
            auto *event = reinterpret_cast<inotify_event *>(event_at);
            std::string name = event->len ? event->name : "";
            if (std::find(kept.begin(), kept.end(), name) != kept.end()) {
                EXPECT_EQ(event->mask & (IN_MODIFY | IN_ATTRIB), 0u) << "changed " << name;
                EXPECT_TRUE((event->mask & IN_OPEN) == 0 || name == "config.txt" ||
                            name == "theirs.fifo")
                    << "opened " << name << ", which no record names as a plain file name";
            }
            event_at += sizeof(inotify_event) + event->len;
        }
    for (int fd : readers) {
        int queued = -1;
        EXPECT_EQ(ioctl(fd, FIONREAD, &queued), 0);
        EXPECT_EQ(queued, 0) << "a reply went into a FIFO it had no business with";
        close(fd);
    }
    for (size_t i = 0; i < kept.size(); i++) {
        struct stat now;
        ASSERT_EQ(lstat(at(kept[i]).c_str(), &now), 0) << kept[i];
        EXPECT_TRUE(same_file(now, before[i]) && now.st_size == before[i].st_size &&
                    now.st_mtim.tv_sec == before[i].st_mtim.tv_sec &&
                    now.st_mtim.tv_nsec == before[i].st_mtim.tv_nsec &&
                    now.st_ctim.tv_sec == before[i].st_ctim.tv_sec &&
                    now.st_ctim.tv_nsec == before[i].st_ctim.tv_nsec)
            << kept[i] << " was changed";
    }
    EXPECT_EQ(slurp(path("config.txt")), "keep");
    EXPECT_EQ(log().find("writing email 'ada@example.com'"), std::string::npos) << log();
    close(watch_fd);
}

// A record outlives its client (interrupted after sending, its FIFO
// removed), and a new client makes a FIFO of the same name (a reused pid,
// or a twin in another pid namespace): the old record's answer must not
// reach it. A record that carries its FIFO's identity is answered only into
// that FIFO; one without is answered by name, as before.
TEST_F(Server, AMarkedRecordIsAnsweredOnlyIntoTheFifoItWasMadeFor)
{
    start_and_connect();
    std::string fifo = "4242.fifo";
    int old_fd = client_fifo(fifo);
    request_t old_request = make_request(fifo, "Clara Voss");
    put_identity(old_request, mark_fifo(old_fd));
    close(old_fd);
    unlink(path(fifo).c_str());

    int new_fd = client_fifo(fifo);  // often on the very inode the old one had
    request_t new_request = make_request(fifo, "Ada Quill");
    put_identity(new_request, mark_fifo(new_fd));
    send(old_request);
    send(new_request);
    EXPECT_EQ(reply(new_fd), "ada@example.com") << "only its own answer, once";
    EXPECT_EQ(reply(new_fd), no_reply_left);
    EXPECT_EQ(
        count(log(), "dropped request for '4242.fifo': not the FIFO the request was made for\n"),
        1u)
        << log();

    // Its client gone, a marked record is not answered into its very FIFO
    // either, whoever reads it now (a client of another kind under the pid).
    request_t left_request = make_request(fifo, "Jonas Pike");
    put_identity(left_request, mark_fifo(new_fd));
    int reader_fd = open(path(fifo).c_str(), O_RDWR);
    close(new_fd);
    send(left_request);
    EXPECT_EQ(reply(reader_fd, wait_ms, fifo), "(no reply: dropped request for '" + fifo + "')");
    EXPECT_NE(log().find("dropped request for '4242.fifo': client has exited\n"), std::string::npos)
        << log();

    // Unmarked, a record is served by name alone into a FIFO nobody locks.
    send(make_request(fifo, "Clara Voss"));
    EXPECT_EQ(reply(reader_fd), "cvoss@example.com");
    close(reader_fd);
    EXPECT_EQ(finish(), 0);
}

// How long a record waits for its client to open the reply FIFO, which
// clients other than rosterq do after sending: a slow client is answered,
// a reader that never comes (its name a live process's) holds the server
// 10 s at most, and a client that has exited costs next to nothing
// (waiting for each of 20 would cost 200 s), also one that exits while its
// record waits: the watch on its process ends the wait as it exits, for
// that reason, not at the bound. (It is reaped only after the drop, so
// that its pid names no other process meanwhile.) The request behind each
// is served within the case's bound. No signal sets these bounds: the
// server is started with every signal blocked, a mask that a caller passes
// on.
TEST_F(Server, AReplyWaitsForItsReaderOnlyWhileOneCanCome)
{
    block_signals = true;
    start_and_connect();
    std::string never = std::to_string(spawn({"sleep", "60"})) + ".fifo";  // lives, never reads
    enum client_t { us, never_reads, exited, exits_meanwhile };
    struct {
        const char *what;
        client_t client;      // whose pid names the FIFO
        int opens_after_ms;   // when the client opens its FIFO, or -1 for never
        const char *dropped;  // why the record is dropped, or null
        int times, bound_ms;  // how often, and the bound on all of them
    } cases[] = {
        {"a slow client", us, 1500, nullptr, 1, 30000},
        {"a reader that never comes", never_reads, -1, "no reader within 10 s", 1, 30000},
        {"an exited client", exited, -1, "client has exited", 20, 20000},
        {"a client that exits while its record waits", exits_meanwhile, -1, "client has exited", 3,
         20000},
    };
    for (const auto &c : cases) {
        auto since = std::chrono::steady_clock::now();
        for (int i = 0; i < c.times && elapsed_ms(since) < c.bound_ms; i++) {
            pid_t exits = c.client == exits_meanwhile ? spawn({"sleep", "60"}) : -1;
            std::string fifo = c.client == us            ? std::to_string(getpid()) + ".fifo"
                               : c.client == never_reads ? never
                               : c.client == exited      ? std::to_string(dead_pid()) + ".fifo"
                                                         : std::to_string(exits) + ".fifo";
            mkfifo(path(fifo).c_str(), 0600);
            send(make_request(fifo, "Olive Brennan"));
            if (c.opens_after_ms >= 0) {
                pause_ms(c.opens_after_ms);
                int fd = open(path(fifo).c_str(), O_RDWR);
                EXPECT_EQ(reply(fd), "olive@example.com") << c.what;
                close(fd);
            }
            if (exits != -1) {
                EXPECT_TRUE(await_log("opening client FIFO '" + fifo + "'\n")) << said();
                kill(exits, SIGKILL);
            }
            EXPECT_EQ(ask("Nils Ekdahl", c.bound_ms), "nils@example.net") << c.what;
            if (exits != -1) {
                EXPECT_EQ(wait_helper(exits), 128 + SIGKILL);
            }
            unlink(path(fifo).c_str());
            // The log is not shown: a drop for the 10 s bound, said there,
            // would read as a wait of the test's that ran out.
            if (c.dropped != nullptr) {
                EXPECT_NE(log().find("dropped request for '" + fifo + "': " + c.dropped + "\n"),
                          std::string::npos)
                    << c.what << ": not dropped for its reason";
            }
        }
        EXPECT_LT(elapsed_ms(since), c.bound_ms) << c.what << " held the server up";
    }
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(count(log(), "dropped"), 24u) << log();
}

// A failure that outlasts the wait drops a live rosterq's record, which
// would leave it waiting for ever: the server moves the times of the very
// FIFO the record was made for, which its client watches, by its name, so
// that a FIFO the server cannot open is told too; where it cannot set the
// mark either, the log says so. A call that is interrupted without end is
// such a failure. Each case waits out the bound, so each is a test of its
// own, run side by side: ARecordDroppedAtTheBoundIsToldToItsClient/CALLS_ERRNO.
struct dropped_case {
    const char *call, *error;  // fails so on the FIFO for the whole run (calls joined by ",")
    const char *why;           // the drop's reason
    bool told;
};
constexpr dropped_case dropped_cases[] = {
    {"write", "EIO", "Input/output error", true},
    {"openat", "EIO", "Input/output error", true},
    {"write", "EINTR", "Interrupted system call", true},
    {"flock", "EINTR", "Interrupted system call", true},
    {"write,utimensat", "EIO", "Input/output error", false},  // the mark cannot be set
};

// The case's name: its calls joined by "+", and its error.
static std::string dropped_name(const dropped_case &c)
{
    std::string calls = c.call;
    std::replace(calls.begin(), calls.end(), ',', '+');
    return calls + "_" + c.error;
}

class ARecordDroppedAtTheBound : public Server
{
  public:
    explicit ARecordDroppedAtTheBound(const dropped_case &which) : c(which) {}

    void TestBody() override
    {
        if (!have_strace())
            GTEST_SKIP() << "strace is not installed";
        std::string fifo = dropped_name(c) + ".fifo";
        start_and_connect({"strace", "-qq", "-o", "/dev/null", "-P", fifo, "-P", path(fifo), "-e",
                           std::string("trace=") + c.call, "-e",
                           std::string("inject=") + c.call + ":error=" + c.error});
        int fd = client_fifo(fifo);
        request_t request = make_request(fifo, "Ada Quill");
        reply_identity_t sent = mark_fifo(fd);
        put_identity(request, sent);
        send(request);
        std::string got = reply(fd, 60000, fifo);
        if (c.told)
            EXPECT_EQ(got, "(no reply: dropped request for '" + fifo + "')");
        else
            EXPECT_EQ(got.rfind("(no reply: the server has ended)", 0), 0u) << got;
        struct stat now;
        ASSERT_EQ(fstat(fd, &now), 0);
        EXPECT_EQ(!same_identity(identity_of(now), sent), c.told) << c.call;
        EXPECT_EQ(is_drop_mark(now), c.told) << c.call << ": the drop mark, which the client reads";
        close(fd);
        // A drop that cannot be told ends the server, which is what its
        // client then sees.
        EXPECT_EQ(finish(), c.told ? 0 : 2) << said();
        EXPECT_NE(log().find("dropped request for '" + fifo + "': " + c.why + "\n"),
                  std::string::npos)
            << log();
        std::string untold = "could not tell the client of '" + fifo +
                             "' that its request is dropped: " + c.why + "\n";
        EXPECT_EQ(log().find(untold) != std::string::npos, !c.told) << log();
        EXPECT_EQ(said().find("the server ends, so that the client stops waiting for it") !=
                      std::string::npos,
                  !c.told)
            << said();
    }

  private:
    dropped_case c;
};

static void register_dropped_at_the_bound()
{
    for (const dropped_case &c : dropped_cases) {
        std::string name = "ARecordDroppedAtTheBoundIsToldToItsClient/" + dropped_name(c);
        ::testing::RegisterTest("Server", name.c_str(), nullptr, nullptr, __FILE__, __LINE__,
                                [c]() -> Server * { return new ARecordDroppedAtTheBound(c); });
    }
}

// Every drop line gives a real reason, also when the reply FIFO comes and
// goes at the moment the server looks at it.
TEST_F(Server, EveryDropSaysWhy)
{
    start_and_connect();
    std::string fifo = std::to_string(dead_pid()) + ".fifo";
    pid_t flicker = fork();
    if (flicker == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);  // gone with the test, should it fail early
        for (;;) {
            mkfifo(path(fifo).c_str(), 0600);
            unlink(path(fifo).c_str());
        }
    }
    helpers.push_back(flicker);
    for (int i = 0; i < 300; i++)
        send(make_request(fifo, "Ada Quill"));
    EXPECT_EQ(ask("Olive Brennan", 30000), "olive@example.com");
    kill(flicker, SIGKILL);
    waitpid(flicker, nullptr, 0);
    helpers.pop_back();
    EXPECT_EQ(finish(), 0);
    std::string text = log(), drop = "dropped request for '" + fifo + "': ";
    EXPECT_EQ(count(text, drop), 300u) << text;
    for (size_t at = 0; (at = text.find(drop, at)) != std::string::npos; at += drop.size()) {
        std::string why = text.substr(at + drop.size(), text.find('\n', at) - at - drop.size());
        EXPECT_TRUE(why == "No such file or directory" || why == "client has exited" ||
                    why == "a later record names the same FIFO")
            << why;
    }
}

// The reader leaves between the server's open and its write: the write into
// that reply FIFO, and only that one, is made to fail with EPIPE and a
// SIGPIPE, as the kernel would.
TEST_F(Server, ABrokenPipeIsLoggedAndServingGoesOn)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    std::string fifo = "broken.fifo";
    start_and_connect({"strace", "-qq", "-o", "/dev/null", "-P", path(fifo), "-e", "trace=write",
                       "-e", "inject=write:error=EPIPE:signal=SIGPIPE"});
    int fd = client_fifo(fifo);
    send(make_request(fifo, "Greta Lindqvist"));
    EXPECT_EQ(ask("Greta Lindqvist"), "greta@example.com");
    EXPECT_EQ(reply(fd), no_reply_left);
    close(fd);
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(log().find("dropped request for '" + fifo + "': Broken pipe\n"), std::string::npos)
        << log();
}

// Started with standard input and output closed, the server must not let
// its FIFOs take their places: the log lines would go into the replies.
TEST_F(Server, ClosedStandardDescriptorsAreNotTakenByFifos)
{
    for (std::vector<int> closed : {std::vector<int>{0, 1}, {0, 1, 2}, {1}}) {
        start_and_connect({}, "log", closed);
        for (const char *name : {"Ada Quill", "Priya Raman", "Nobody Atall"})
            EXPECT_EQ(ask(name), find_answer(name)) << "closed: " << closed.size();
        EXPECT_EQ(finish(), 0);
        // The log goes to /dev/null, so that writing it fails nowhere.
        EXPECT_EQ(slurp(path("stderr")), "") << "closed: " << closed.size();
        // Without a log to say when the next server's FIFO is made, none
        // of this one's may be there to be opened first.
        unlink(path(requests_fifo_path).c_str());
    }
}

// Makes the FIFO `name` in the server's directory, small, and fills it:
// a pipe full for good, held open here for reading and writing, never read.
static int full_fifo(const std::string &name)
{
    mkfifo(name.c_str(), 0600);
    int fd = open(name.c_str(), O_RDWR | O_NONBLOCK);
    fcntl(fd, F_SETPIPE_SZ, 4096);
    char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    return fd;
}

TEST_F(Server, FieldsWithoutNulAreReadOnlyWithinTheirBytes)
{
    start_and_connect();
    int fd = client_fifo("7.fifo");
    request_t unterminated_name = make_request("7.fifo", std::string(field_size, 'q'));
    send(unterminated_name);
    EXPECT_EQ(reply(fd), "NOT FOUND");
    close(fd);

    request_t unterminated_fifo = make_request(std::string(field_size, 'f'), "Jonas Pike");
    send(unterminated_fifo);
    EXPECT_EQ(ask("Jonas Pike"), "jpike@example.com");
    EXPECT_EQ(finish(), 0);
    std::string text = log();
    EXPECT_NE(text.find("query_name='" + std::string(field_size, 'q') + "' }"), std::string::npos);
    EXPECT_NE(text.find("{client_fifo='" + std::string(field_size, 'f') +
                        "' query_name='Jonas Pike' }\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("dropped request for '" + std::string(field_size, 'f') +
                        "': client FIFO name has no terminating NUL\n"),
              std::string::npos)
        << text;
}

TEST_F(Server, ControlBytesAreEscapedInTheLogButUsedAsTheyAre)
{
    start_and_connect();
    std::string fifo = "odd\nname\x1b.fifo";
    int fd = client_fifo(fifo);
    send(make_request(fifo, "X\nSERVER 1: forged\r"));
    EXPECT_EQ(reply(fd), "NOT FOUND");
    close(fd);
    EXPECT_EQ(finish(), 0);
    std::string text = log();
    EXPECT_NE(text.find("{client_fifo='odd\\nname\\x1b.fifo' query_name='X\\nSERVER 1: "
                        "forged\\r' }\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("\nSERVER 1: forged"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

// The wrapper that starts rosterd under a shell's limit, such as "-n 5".
static std::vector<std::string> under_ulimit(const std::string &limit)
{
    return {"sh", "-c", "ulimit " + limit + " && exec \"$0\""};
}

// A failed read of the request FIFO is no empty pipe. One that may pass is
// tried again, and serving goes on; one that lasts, or that goes on
// passing for the read's 10 s (an interruption without end too), ends the
// server: the last line says what
// the read brought, a message says why, and the status is 2.
TEST_F(Server, AFailedReadOfRequestsEndsTheServerOnlyWhenItLasts)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    struct {
        const char *inject;
        const char *message;  // or null for a failure that passes
        long at_least_ms;
    } cases[] = {
        {"read:error=EIO:when=1", nullptr, 0},
        {"read:error=ENOMEM:when=1..5", nullptr, 0},
        {"poll:error=ENOMEM:when=1", nullptr, 0},
        {"read:error=EINTR:when=1..150", nullptr, 0},
        {"read:error=EINVAL:when=1", "cannot read 'requests.fifo': Invalid argument", 0},
        {"read:error=ENOMEM", "cannot read 'requests.fifo': Cannot allocate memory", 9900},
        {"read:error=EINTR", "cannot read 'requests.fifo': Interrupted system call", 9900},
        {"poll:error=EINTR", "cannot read 'requests.fifo': Interrupted system call", 9900},
    };
    for (const auto &c : cases) {
        auto since = std::chrono::steady_clock::now();
        std::string call = std::string(c.inject).substr(0, std::string(c.inject).find(':'));
        start_and_connect({"strace", "-qq", "-o", "/dev/null", "-P", path(requests_fifo_path), "-e",
                           "trace=" + call, "-e", std::string("inject=") + c.inject});
        if (c.message == nullptr) {
            EXPECT_EQ(ask("Ada Quill"), "ada@example.com") << c.inject << "\n" << log();
            EXPECT_EQ(finish(), 0) << c.inject;
            continue;
        }
        send(make_request("1.fifo", "Ada Quill"));
        EXPECT_EQ(wait_exit(), 2) << c.inject;
        EXPECT_GE(elapsed_ms(since), c.at_least_ms) << c.inject;
        EXPECT_NE(log().find("\nSERVER: read -1 bytes from requests.fifo; empty pipe, exiting\n"),
                  std::string::npos)
            << c.inject << "\n"
            << log();
        EXPECT_EQ(slurp(path("stderr")), std::string("rosterd: ") + c.message + "\n") << c.inject;
    }
}

// Standard output that is full for now (a non-blocking pipe, as a caller
// may pass on) is waited on for room as long as its reader needs, as a
// blocking one would be: a reader that keeps up, slowly, and one that
// begins to read 2 s late (twice as long as a message waits for room)
// get every line of 400 lookups, the last one too, and nothing is said
// on standard error.
TEST_F(Server, ANonBlockingLogThatFillsUpIsWaitedOnAsLongAsItsReaderNeeds)
{
    constexpr int lookups = 400;
    for (int late_ms : {0, 2000}) {
        int log_fd = -1;
        std::string text;
        std::thread reader = read_log_slowly(log_fd, text, late_ms);
        nonblocking_out = true;
        start({}, "log.fifo");
        connect();
        for (int i = 0; i < lookups; i++)
            ASSERT_EQ(ask("Ines Calloway", 30000), "ines@example.net") << late_ms << ", " << i;
        EXPECT_EQ(finish(), 0) << late_ms;
        reader.join();
        close(log_fd);
        unlink(path("log.fifo").c_str());
        for (const char *line :
             {"received request {", "opening client FIFO", "writing email", "closing connection"})
            EXPECT_EQ(count(text, line), static_cast<size_t>(lookups)) << late_ms << ": " << line;
        EXPECT_EQ(count(text, "\n"), 3u + 4 * lookups + 1) << late_ms;
        EXPECT_TRUE(
            text.ends_with("SERVER: read 0 bytes from requests.fifo; empty pipe, exiting\n"))
            << late_ms << ": " << text.substr(text.size() > 200 ? text.size() - 200 : 0);
        EXPECT_EQ(slurp(path("stderr")), "") << late_ms;
    }
}

// A descriptor limit that leaves no room to serve (6 besides the standard
// three) ends the start, where every reply would fail; one that leaves
// room serves. A test of the room
// that fails for another reason says that reason, not the limit.
TEST_F(Server, RefusesToStartWithoutDescriptorsToServe)
{
    // The first fcntl is the first test of the room (one poll looks at the
    // standard descriptors).
    std::vector<std::string> failing_test = {
        "strace", "-qq", "-o", "/dev/null", "-e", "inject=fcntl:error=EINVAL:when=1"};
    struct {
        std::vector<std::string> wrapper;
        const char *said;  // how standard error begins
    } cases[] = {
        {under_ulimit("-n 4"), "rosterd: cannot serve: 'ulimit -n' leaves 1 of the 6 free "},
        {under_ulimit("-n 8"), "rosterd: cannot serve: 'ulimit -n' leaves 5 of the 6 free "},
        {failing_test, "rosterd: cannot count the free descriptors: Invalid argument\n"},
    };
    for (const auto &c : cases) {
        if (c.wrapper[0] == "strace" && !have_strace())
            continue;
        start(c.wrapper);
        EXPECT_EQ(wait_exit(), 2) << c.said;
        EXPECT_EQ(slurp(path("stderr")).rfind(c.said, 0), 0u) << slurp(path("stderr"));
        EXPECT_EQ(access(path(requests_fifo_path).c_str(), F_OK), -1) << "made its FIFO";
    }
    start_and_connect(under_ulimit("-n 9"));
    for (const char *name : {"Ada Quill", "Priya Raman"})
        EXPECT_EQ(ask(name), find_answer(name));
    EXPECT_EQ(finish(), 0);
}

// A step on a live client's reply FIFO that fails for a reason that
// passes (no memory or descriptors for now, an I/O error, a full FIFO, a
// lock the file system cannot give for now) is tried again, and the client
// is answered: it never waits for a reply that was dropped.
TEST_F(Server, RetriesEveryStepThatFailsForAPassingReason)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    struct {
        const char *call, *error;
    } cases[] = {
        {"newfstatat", "EIO"}, {"newfstatat", "ENOMEM"}, {"openat", "EMFILE"}, {"openat", "ENFILE"},
        {"openat", "ENOMEM"},  {"write", "EIO"},         {"write", "ENOSPC"},  {"openat", "EIO"},
        {"write", "EAGAIN"},   {"flock", "ENOLCK"},
    };
    for (const auto &c : cases) {
        std::string what = std::string(c.call) + " " + c.error;
        std::string fifo = std::string(c.call) + "-" + c.error + ".fifo";
        // By its name in calls on the path, and in full in calls on a descriptor.
        start_and_connect({"strace", "-qq", "-o", "/dev/null", "-P", fifo, "-P", path(fifo), "-e",
                           std::string("trace=") + c.call, "-e",
                           std::string("inject=") + c.call + ":error=" + c.error + ":when=1..3"});
        int fd = client_fifo(fifo);
        send(make_request(fifo, "Edith Marlowe"));  // unmarked, so the lock is tried too
        EXPECT_EQ(reply(fd, wait_ms, fifo), "edith@example.com") << what << "\n"
                                                                 << log() << slurp(path("stderr"));
        close(fd);
        EXPECT_EQ(finish(), 0) << what;
        EXPECT_EQ(log().find("dropped"), std::string::npos) << what << "\n" << log();
        EXPECT_EQ(count(log(), "writing email"), 1u) << what << "\n" << log();
    }
}

// Where the directory's lock cannot be taken at all (a network file
// system), whether a server lives cannot be known: the start ends, and
// what an earlier run left is left as it is.
TEST_F(Server, ALockThatCannotBeTakenEndsTheStart)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    ASSERT_EQ(mkfifo(path(requests_fifo_path).c_str(), 0600), 0);
    struct stat left, now;
    ASSERT_EQ(stat(path(requests_fifo_path).c_str(), &left), 0);
    start({"strace", "-qq", "-o", "/dev/null", "-e", "trace=flock", "-e",
           "inject=flock:error=ENOLCK"});
    EXPECT_EQ(wait_exit(), 2);
    EXPECT_EQ(slurp(path("stderr")),
              "rosterd: cannot lock the directory '" + dir +
                  "', which keeps a second server out (on a network file system, run rosterd "
                  "in a local directory): No locks available\n");
    ASSERT_EQ(stat(path(requests_fifo_path).c_str(), &now), 0);
    EXPECT_EQ(now.st_ino, left.st_ino) << "the FIFO was replaced";
    // The second lock, of the FIFO just made, failing so from then on (tried
    // again for 2 s, as a failure that may pass): said as what it is.
    unlink(path("stderr").c_str());
    start({"strace", "-qq", "-o", "/dev/null", "-e", "trace=flock", "-e",
           "inject=flock:error=ENOLCK:when=2+"});
    EXPECT_EQ(wait_exit(), 2);
    EXPECT_EQ(slurp(path("stderr")), "rosterd: cannot lock 'requests.fifo': No locks available\n");
}

// The directory's lock held by something else, shared or exclusive (a live
// server's), ends the start at once with a message, and nothing is made.
TEST_F(Server, ADirectoryLockHeldByAnotherEndsTheStart)
{
    struct {
        const char *what;
        int lock;  // the lock the test holds
    } cases[] = {
        {"a shared lock", LOCK_SH},
        {"an exclusive lock", LOCK_EX},
    };
    for (const auto &c : cases) {
        unlink(path(requests_fifo_path).c_str());  // what the case before left
        int held = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_NE(held, -1) << strerror(errno);
        ASSERT_EQ(flock(held, c.lock), 0);
        start();
        EXPECT_EQ(wait_exit(), 2) << c.what;
        close(held);
        EXPECT_NE(slurp(path("stderr")).find("another rosterd is serving it"), std::string::npos)
            << c.what << ": " << slurp(path("stderr"));
        EXPECT_EQ(access(path(requests_fifo_path).c_str(), F_OK), -1) << c.what;
    }
}

// A log that cannot be written does not stop the service, nor a message
// that cannot go out about it: every request is answered, the log's
// failure is said once where it can be, and the message holds the server
// up once, for its bound at most (1 s for a pipe full for now, not at all
// for a full disk). (A log pipe that stays full holds the server up as long
// as its reader does, as a blocking one would.) A log at the file size limit is
// one such: the file keeps what it took up to the limit, the lines before
// it whole, and the part of the line that crosses it, whose rest is never
// written; each limit falls at another place in a line. At a limit that
// every file is at from the start, each write raises SIGXFSZ and not even
// the message can be written (that log is not watched for the server's
// lines).
TEST_F(Server, AnOutputThatCannotBeWrittenHoldsServingUpOnlyBriefly)
{
    const std::string said = "rosterd: cannot write the log to standard output (serving goes on): ";
    const std::string too_large = said + "File too large\n";
    struct {
        const char *what, *limit, *out, *err;  // limit: ulimit's option, or null for none
        std::string said;                      // on standard error, where that is "stderr"
        long bound_ms;                         // for the whole run, or 0 for none
        long size;  // what the log file holds in the end, or -1 where the log is no file
    } cases[] = {
        {"a full disk", nullptr, "/dev/full", "stderr", said + "No space left on device\n", 5000,
         -1},
        {"a full disk for the message too", nullptr, "/dev/full", "/dev/full", "", 5000, -1},
        {"a full disk, the message's pipe full", nullptr, "/dev/full", "err.fifo", "", 6000, -1},
        {"ulimit -f 1", "-f 1", "log", "stderr", too_large, 0, 512},
        {"ulimit -f 2", "-f 2", "log", "stderr", too_large, 0, 1024},
        {"ulimit -f 3", "-f 3", "log", "stderr", too_large, 0, 1536},
        {"ulimit -f 0", "-f 0", "full.log", "stderr", "", 0, 0},
    };
    // Enough lines to pass each limit of a file; the first few of every kind.
    std::vector<std::string> names = {"Ada Quill", "Tomas Ruiz", "Edith Marlowe", "Nobody Atall"};
    names.resize(30, "Tomas Ruiz");
    for (const auto &c : cases) {
        int full_fds[] = {full_fifo(path("log.fifo")), full_fifo(path("err.fifo"))};
        nonblocking_out = true;  // which a file ignores
        err_name = c.err;
        auto since = std::chrono::steady_clock::now();
        start(c.limit != nullptr ? under_ulimit(c.limit) : std::vector<std::string>{}, c.out);
        // A message that cannot go out holds the start up only as long as
        // its bound.
        while (c.bound_ms > 0 && access(path(requests_fifo_path).c_str(), F_OK) == -1 &&
               !server_ended() && elapsed_ms(since) < c.bound_ms)
            pause_ms(1);
        ASSERT_LT(elapsed_ms(since), c.bound_ms > 0 ? c.bound_ms : wait_ms)
            << c.what << " held the start up: " << slurp(path("stderr"));
        connect();
        for (size_t i = 0; i < names.size(); i++)
            EXPECT_EQ(ask(names[i]), find_answer(names[i])) << c.what << ", request " << i;
        EXPECT_EQ(finish(), 0) << c.what;
        if (c.bound_ms > 0) {
            EXPECT_LT(elapsed_ms(since), c.bound_ms) << c.what << " held the server up";
        }
        EXPECT_EQ(slurp(path("stderr")), c.said) << c.what;
        if (c.size >= 0) {
            std::string text = slurp(path(c.out));
            EXPECT_EQ(static_cast<long>(text.size()), c.size) << c.what;
            // Every line whole but the last, which the limit cut.
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) {
                bool whole = !lines.eof();
                EXPECT_TRUE(whole ? line.starts_with("SERVER")
                                  : std::string("SERVER").starts_with(line.substr(0, 6)))
                    << c.what << ": a torn line: " << line;
            }
        }
        for (int fd : full_fds)
            close(fd);
        unlink(path("log.fifo").c_str());
        unlink(path("err.fifo").c_str());
        unlink(path("stderr").c_str());
        unlink(path(requests_fifo_path).c_str());
    }
}

// The log goes to a pipe that is read slowly, so that its writes wait, and
// signals arrive all the while: every line still arrives whole.
TEST_F(Server, EveryLogLineArrivesWholeThroughSignals)
{
    int log_fd = -1;
    std::string text;
    std::thread reader = read_log_slowly(log_fd, text);
    start({}, "log.fifo");
    connect();
    // Stopped and continued without end, and sent signals that it ignores:
    // no call of the server's may end early for them.
    pid_t signaller = fork();
    if (signaller == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(requests_fd);  // or the server would never see its end
        for (;;) {
            kill(server, SIGSTOP);
            kill(server, SIGWINCH);
            kill(server, SIGCONT);
            usleep(100);
        }
    }
    helpers.push_back(signaller);
    for (int i = 0; i < 400; i++)
        send(make_request("not/here", "Ada Quill"));
    EXPECT_EQ(ask("Ines Calloway", 60000), "ines@example.net");
    // Stopped while the server lives: once it has ended, its pid may be
    // another process's.
    kill(signaller, SIGKILL);
    waitpid(signaller, nullptr, 0);
    helpers.pop_back();
    kill(server, SIGCONT);
    EXPECT_EQ(finish(), 0);
    reader.join();
    close(log_fd);
    EXPECT_EQ(count(text, "dropped request for 'not/here': not a plain file name in the working "
                          "directory\n"),
              400u);
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        EXPECT_EQ(line.rfind("SERVER", 0), 0u) << "a torn line: " << line;
}

// Text of `size` bytes each of which is logged as "\xHH", the longest form
// a byte takes: controls other than tab, newline and return, and bytes
// that can begin no UTF-8 sequence. `start` picks where in their list.
static std::string widest_text(size_t size, size_t start)
{
    std::string bytes;
    for (int c = 0x01; c < 0x20; c++)
        if (c != '\t' && c != '\n' && c != '\r')
            bytes += static_cast<char>(c);
    bytes += '\x7f';
    for (int c = 0x80; c <= 0xc1; c++)
        bytes += static_cast<char>(c);
    for (int c = 0xf5; c <= 0xff; c++)
        bytes += static_cast<char>(c);
    std::string text;
    for (size_t i = 0; i < size; i++)
        text += bytes[(start + 7 * i) % bytes.size()];
    return text;
}

static std::string as_hex_escapes(const std::string &text)
{
    std::string logged;
    for (char c : text) {
        char escape[5];
        snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(c));
        logged += escape;
    }
    return logged;
}

// Each kind of log line that shows a field, at its longest: fields that
// fill their 256 bytes, or 255 where a FIFO must be named by them, every
// byte shown in four characters. Each line is logged whole, as it should
// read.
TEST_F(Server, TheLongestLineOfEachKindIsLoggedWhole)
{
    std::string unterminated = widest_text(field_size, 0), fifo = widest_text(field_size - 1, 1),
                name = widest_text(field_size, 2);
    start_and_connect();
    std::string h = head();
    send(make_request(unterminated, name));
    int fd = client_fifo(fifo);
    ASSERT_NE(fd, -1) << strerror(errno);
    send(make_request(fifo, name));
    EXPECT_EQ(reply(fd), "NOT FOUND");
    close(fd);
    EXPECT_EQ(finish(), 0);

    std::string u = as_hex_escapes(unterminated), f = as_hex_escapes(fifo),
                n = as_hex_escapes(name);
    std::vector<std::string> expected = {
        h + "received request {client_fifo='" + u + "' query_name='" + n + "' }",
        h + "dropped request for '" + u + "': client FIFO name has no terminating NUL",
        h + "received request {client_fifo='" + f + "' query_name='" + n + "' }",
        h + "opening client FIFO '" + f + "'",
        h + "writing email 'NOT FOUND' for query_name '" + n + "'",
        h + "closing connection to fifo '" + f + "'",
        "SERVER: read 0 bytes from requests.fifo; empty pipe, exiting",
    };
    std::string text = log();
    std::string listening = h + "opened requests.fifo, listening for requests\n";
    size_t from = text.find(listening);
    ASSERT_NE(from, std::string::npos) << text;
    std::istringstream lines(text.substr(from + listening.size()));
    std::vector<std::string> got;
    for (std::string line; std::getline(lines, line);)
        got.push_back(line);
    ASSERT_EQ(got.size(), expected.size()) << text;
    for (size_t i = 0; i < got.size(); i++)
        EXPECT_EQ(got[i], expected[i]) << "line " << i << " of " << got[i].size() << " bytes";
    EXPECT_TRUE(text.ends_with("\n")) << "the last line is cut";
}

// The record as roster-protocol(7) lays it out, byte by byte, without this
// project's header: a peer written from the manual is answered, and a
// record whose identity is wrong is refused.
TEST_F(Server, AMarkedRecordFromTheManualsLayoutIsAnswered)
{
    start_and_connect();
    for (bool right : {true, false}) {
        std::string fifo = right ? "51.fifo" : "52.fifo";
        int fd = client_fifo(fifo);
        // Times of their own, so that one cannot pass for the other, and
        // the FIFO locked for as long as the answer is awaited.
        timespec times[2] = {{0, UTIME_OMIT}, {123456789, 987654321}};
        struct stat st;
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        ASSERT_EQ(futimens(fd, times), 0);
        ASSERT_EQ(fstat(fd, &st), 0);
        unsigned char record[512] = {};
        memcpy(record, fifo.c_str(), fifo.size() + 1);
        memcpy(record + 192, "\x7froster-reply-id", 16);
        auto put = [&](size_t at, std::uint64_t value) { memcpy(record + at, &value, 8); };
        put(208, st.st_dev);
        put(216, st.st_ino + (right ? 0 : 1));
        put(224, static_cast<std::uint64_t>(st.st_mtim.tv_sec));
        put(232, static_cast<std::uint64_t>(st.st_mtim.tv_nsec));
        put(240, static_cast<std::uint64_t>(st.st_ctim.tv_sec));
        put(248, static_cast<std::uint64_t>(st.st_ctim.tv_nsec));
        memcpy(record + 256, "Felix Ambrose", 14);
        ASSERT_EQ(write_requests(record, sizeof record), 512);
        EXPECT_EQ(reply(fd), right ? "felix@example.org" : no_reply_left);
        close(fd);
    }
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(log().find("dropped request for '52.fifo': not the FIFO the request was made for\n"),
              std::string::npos)
        << log();
}

// Each log line goes out in a write of its own at the step it tells of, as
// a reader of the log (tail -f, a pipe) sees it: traced, every write to
// standard output is exactly one line.
TEST_F(Server, EachLogLineIsOneWriteAtItsStep)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    start_and_connect({"strace", "-qq", "-o", path("trace"), "-e", "trace=write", "-e",
                       "signal=none", "-s", "4096"});
    const char *names[] = {"Ada Quill", "Nobody Atall", "Clara Voss"};
    int fds[3];
    for (int i = 0; i < 3; i++) {
        std::string fifo = std::to_string(71 + i) + ".fifo";
        fds[i] = client_fifo(fifo);
        send(make_request(fifo, names[i]));
    }
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(reply(fds[i]), find_answer(names[i]));
        close(fds[i]);
    }
    EXPECT_EQ(finish(), 0);
    std::istringstream trace(slurp(path("trace")));
    size_t writes = 0;
    for (std::string line; std::getline(trace, line);) {
        if (line.rfind("write(1, \"", 0) != 0)
            continue;
        writes++;
        std::string text = line.substr(10, line.find("\", ") - 10);
        EXPECT_EQ(count(text, "\\n"), 1u) << line;
        EXPECT_TRUE(text.ends_with("\\n")) << line;
    }
    EXPECT_EQ(writes, count(log(), "\n")) << log();
    EXPECT_EQ(writes, 3u + 3 * 4 + 1);
}

// A record without identity is an old one, or from a client that opens
// its FIFO after sending; a FIFO that a rosterq holds locked is never its
// target, and the holder sees nothing of the check.
TEST_F(Server, ARecordWithoutIdentityIsNeverAnsweredIntoALockedFifo)
{
    start_and_connect();
    int fd = client_fifo("61.fifo");
    ASSERT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0);
    send(make_request("61.fifo", "Ada Quill"));
    EXPECT_EQ(ask("Jonas Pike"), "jpike@example.com");
    EXPECT_EQ(reply(fd), no_reply_left);
    request_t marked = make_request("61.fifo", "Clara Voss");
    put_identity(marked, mark_fifo(fd));
    send(marked);
    EXPECT_EQ(reply(fd), "cvoss@example.com");
    close(fd);
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(log().find("dropped request for '61.fifo': held by a rosterq, whose records are "
                         "marked\n"),
              std::string::npos)
        << log();
}

static int open_descriptors(pid_t pid)
{
    DIR *fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (fds == nullptr)
        return -1;
    int n = 0;
    while (readdir(fds) != nullptr)
        n++;
    closedir(fds);
    return n;
}

// Whatever becomes of a request, the server keeps no descriptor of it.
TEST_F(Server, KeepsNoDescriptorOfARequest)
{
    start_and_connect();
    // Counted while the server is between requests: once it has dropped a
    // record that it opens nothing for, it has closed what came before.
    int marks = 0;
    auto count_when_idle = [&] {
        send(make_request("idle/" + std::to_string(++marks), "Ada Quill"));
        EXPECT_TRUE(await_log("dropped request for 'idle/" + std::to_string(marks) + "'"));
        return open_descriptors(server);
    };
    EXPECT_EQ(ask("Ada Quill"), "ada@example.com");
    int before = count_when_idle();
    ASSERT_GT(before, 0);
    mkfifo(path("other.fifo").c_str(), 0600);
    int other = open(path("other.fifo").c_str(), O_RDWR);
    ASSERT_EQ(flock(other, LOCK_EX), 0);
    for (int i = 0; i < 100; i++) {
        send(make_request(std::to_string(dead_pid()) + ".fifo", "Ada Quill"));
        send(make_request("missing.fifo", "Ada Quill"));
        send(make_request("other.fifo", "Ada Quill"));  // held, so dropped after its open
        EXPECT_EQ(ask("Priya Raman"), "priya@example.org");
    }
    EXPECT_EQ(count_when_idle(), before);
    close(other);
    EXPECT_EQ(finish(), 0);
}

// A plain client opens its FIFO after it sends (roster-protocol(7)), and
// the server wakes as its reader comes, not at a next look some time
// later. 200 lookups in a row whose client opens its FIFO 0.3 ms after
// its record, read-write or read-only (an open that waits for the
// server's), wait from that open to their answer about as long as 200
// lookups whose FIFO is open before they send wait from the send: the
// floor, measured first in the same run. The bound, twice the floor and
// 2 ms a lookup more, is a fifth of what looks 10 ms apart would cost.
TEST_F(Server, APlainClientIsAnsweredAsSoonAsItOpensItsFifo)
{
    constexpr int lookups = 200;
    struct {
        const char *what;
        int flags;  // of the open after sending, or -1 for an open before
    } cases[] = {
        {"the FIFO open before sending (the floor)", -1},
        {"opened read-write 0.3 ms after sending", O_RDWR},
        {"opened read-only 0.3 ms after sending", O_RDONLY},
    };
    // A read-only open waits for the server's open: SIGALRM ends it where
    // that never comes.
    struct sigaction on_alarm = {};
    on_alarm.sa_handler = [](int) {};
    sigaction(SIGALRM, &on_alarm, nullptr);
    start_and_connect();
    std::string fifo = std::to_string(getpid()) + ".fifo";
    auto us_since = [](std::chrono::steady_clock::time_point since) {
        return static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now() - since)
                                     .count());
    };
    long floor_us = 0;
    for (const auto &c : cases) {
        long bound_us = c.flags == -1 ? 1000L * wait_ms : 2 * floor_us + 2000L * lookups;
        long waited_us = 0;  // from the send or the open to the answer, in all
        int done = 0;
        for (; done < lookups && waited_us <= bound_us; done++) {
            mkfifo(path(fifo).c_str(), 0600);
            int fd = c.flags == -1 ? open(path(fifo).c_str(), O_RDWR) : -1;
            auto since = std::chrono::steady_clock::now();
            send(make_request(fifo, "Lena Moreau"));
            if (c.flags != -1) {
                usleep(300);
                since = std::chrono::steady_clock::now();
                alarm(wait_ms / 1000);
                fd = open(path(fifo).c_str(), c.flags);
                alarm(0);
            }
            ASSERT_NE(fd, -1) << c.what << ": " << strerror(errno) << said();
            EXPECT_EQ(reply(fd), "lena@example.com") << c.what;
            waited_us += us_since(since);
            close(fd);
            unlink(path(fifo).c_str());
        }
        printf("%s: %d lookups waited %.1f ms\n", c.what, done,
               static_cast<double>(waited_us) / 1000);
        if (c.flags == -1)
            floor_us = waited_us;
        EXPECT_EQ(done, lookups) << c.what << ": held up";
        EXPECT_LE(waited_us, bound_us) << c.what << ": held up (microseconds)";
    }
    signal(SIGALRM, SIG_DFL);
    EXPECT_EQ(finish(), 0);
}

// A live rosterq whose FIFO the server can never open (each open of it
// fails with an I/O error, a failure that may pass, until the record's
// 10 s are over) is told of the drop all the same: the drop mark is set by
// name, which needs no descriptor. It ends with status 2 and says so,
// within 15 s of its start, and the server's log has no word of a client
// it could not tell.
TEST_F(Server, ARosterqWhoseFifoTheServerCannotOpenIsToldOfTheDrop)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    pid_t client = spawn_held({rosterq_path(), "Ada Quill"}, "", "client.out", "client.err");
    ASSERT_GT(client, 0);
    std::string fifo = std::to_string(client) + ".fifo";
    start_and_connect({"strace", "-qq", "-o", "/dev/null", "-P", fifo, "-P", path(fifo), "-e",
                       "trace=openat", "-e", "inject=openat:error=EIO"});
    auto since = std::chrono::steady_clock::now();
    kill(client, SIGCONT);
    EXPECT_TRUE(await_log("dropped request for '" + fifo + "': Input/output error\n")) << said();
    EXPECT_EQ(log().find("could not tell the client"), std::string::npos) << log();
    EXPECT_EQ(wait_helper(client, 15000 - static_cast<int>(elapsed_ms(since))), 2)
        << slurp(path("client.err"));
    EXPECT_LT(elapsed_ms(since), 15000);
    EXPECT_NE(
        slurp(path("client.err"))
            .find("rosterq: no reply: the server dropped the request (see its log for why)\n"),
        std::string::npos)
        << slurp(path("client.err"));
    EXPECT_EQ(finish(), 0);
}

// A drop of a marked record whose client has gone (its FIFO without a
// reader, or read by a process without the lock) is told by name: the FIFO
// gets the drop mark, 0 s and 0 ns, and the server never opens it for
// reading, as inotify sees it. (Such a reader would be taken by a new
// rosterq under the same pid for a twin's, which the name is not to be
// taken from.)
TEST_F(Server, ADropIsToldWithoutOpeningTheFifoForReading)
{
    start_and_connect();
    struct {
        const char *what, *fifo;
        bool reader;  // whether we read the FIFO, without the lock
    } cases[] = {
        {"no reader", "81.fifo", false},
        {"a reader without the lock", "82.fifo", true},
    };
    for (const auto &c : cases) {
        int fd = client_fifo(c.fifo);
        request_t request = make_request(c.fifo, "Ada Quill");
        put_identity(request, mark_fifo(fd));
        if (c.reader)
            flock(fd, LOCK_UN);
        else
            close(fd);
        int watch_fd = inotify_init1(IN_NONBLOCK);
        ASSERT_NE(watch_fd, -1);
        ASSERT_NE(inotify_add_watch(watch_fd, path(c.fifo).c_str(),
                                    IN_OPEN | IN_ACCESS | IN_CLOSE_NOWRITE),
                  -1);
        send(request);
        EXPECT_EQ(ask("Jonas Pike"), "jpike@example.com");
        EXPECT_NE(
            log().find("dropped request for '" + std::string(c.fifo) + "': client has exited\n"),
            std::string::npos)
            << c.what << "\n"
            << log();
        alignas(inotify_event) char events[4096];
        for (ssize_t n; (n = read(watch_fd, events, sizeof events)) > 0;)
            for (char *event_at = events; event_at < events + n;) {
                auto *event = reinterpret_cast<inotify_event *>(event_at);
                EXPECT_EQ(event->mask & (IN_ACCESS | IN_CLOSE_NOWRITE), 0u)
                    << c.what << ": the server opened the FIFO for reading";
                EXPECT_TRUE(c.reader || (event->mask & IN_OPEN) == 0)
                    << c.what << ": the server opened a FIFO without a reader";
                event_at += sizeof(inotify_event) + event->len;
            }
        close(watch_fd);
        struct stat st;
        ASSERT_EQ(lstat(path(c.fifo).c_str(), &st), 0);
        EXPECT_TRUE(is_drop_mark(st)) << c.what << ": modified at " << st.st_mtim.tv_sec << " s "
                                      << st.st_mtim.tv_nsec << " ns";
        if (c.reader)
            close(fd);
        unlink(path(c.fifo).c_str());
    }
    EXPECT_EQ(finish(), 0);
}

// requests.fifo moved into another directory while its server runs: the
// replies go only into the server's own directory, so a rosterq that found
// the FIFO there would wait as long as the server lives. Once a record's
// FIFO is not found, the server says why on standard error and ends with
// status 2, serving no record after; the rosterq ends too, status 2,
// within seconds.
TEST_F(Server, ARequestFifoMovedToAnotherDirectoryEndsTheServer)
{
    start_and_connect();
    EXPECT_EQ(ask("Ada Quill"), "ada@example.com");
    std::string other = path("other");
    ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
    ASSERT_EQ(rename(path(requests_fifo_path).c_str(), (other + "/requests.fifo").c_str()), 0);
    pid_t client = spawn_held({rosterq_path(), "Clara Voss"}, other, "client.out", "client.err");
    ASSERT_GT(client, 0);
    std::string fifo = std::to_string(client) + ".fifo";
    auto since = std::chrono::steady_clock::now();
    kill(client, SIGCONT);
    ASSERT_TRUE(await_log("dropped request for '" + fifo + "': No such file or directory\n"))
        << said();
    // A record sent after it, with its FIFO in the server's directory,
    // finds the server gone (the write may find no reader already).
    int probe = client_fifo("probe.fifo");
    request_t request = make_request("probe.fifo", "Jonas Pike");
    write_requests(&request, sizeof request);
    pollfd p = {probe, POLLIN, 0};
    while (!server_ended() && poll(&p, 1, 1) == 0 && elapsed_ms(since) < wait_ms) {
    }
    EXPECT_EQ(poll(&p, 1, 0), 0) << "a record was served after the move" << said();
    close(probe);
    EXPECT_EQ(wait_exit(), 2);
    EXPECT_EQ(slurp(path("stderr")),
              "rosterd: 'requests.fifo' was moved out of '" + dir +
                  "', so its clients are in another directory, where no reply can reach them; "
                  "the server ends\n");
    EXPECT_EQ(wait_helper(client), 2) << slurp(other + "/client.err");
    EXPECT_LT(elapsed_ms(since), 10000) << "the rosterq waited on";
    EXPECT_NE(slurp(other + "/client.err").find("rosterq: the server went away before it replied"),
              std::string::npos)
        << slurp(other + "/client.err");
}

// A reply write that fails for a reason that lasts (no permission, an
// argument refused) is not made again: the record is dropped at once,
// after one write, with the error, not at the 10 s bound; a marked record
// is told.
TEST_F(Server, ALastingFailureOfAReplyWriteDropsItAtOnce)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    struct {
        const char *error, *why;
        bool marked;
    } cases[] = {
        {"EPERM", "Operation not permitted", false},
        {"EACCES", "Permission denied", true},
        {"EINVAL", "Invalid argument", false},
    };
    for (const auto &c : cases) {
        std::string fifo = std::string("write-") + c.error + ".fifo", trace = path("trace");
        start_and_connect({"strace", "-qq", "-o", trace, "-P", fifo, "-P", path(fifo), "-e",
                           "trace=write", "-e", std::string("inject=write:error=") + c.error});
        int fd = client_fifo(fifo);
        request_t request = make_request(fifo, "Edith Marlowe");
        if (c.marked)
            put_identity(request, mark_fifo(fd));
        auto since = std::chrono::steady_clock::now();
        send(request);
        EXPECT_EQ(reply(fd, wait_ms, fifo), "(no reply: dropped request for '" + fifo + "')")
            << c.error;
        long took = elapsed_ms(since);
        EXPECT_EQ(finish(), 0) << c.error;
        EXPECT_NE(log().find("dropped request for '" + fifo + "': " + c.why + "\n"),
                  std::string::npos)
            << c.error << "\n"
            << log();
        EXPECT_EQ(count(slurp(trace), "write("), 1u) << c.error << ": made again\n" << slurp(trace);
        EXPECT_LT(took, 5000) << c.error << ": dropped late";
        struct stat st;
        ASSERT_EQ(fstat(fd, &st), 0);
        EXPECT_EQ(is_drop_mark(st), c.marked) << c.error;
        close(fd);
        unlink(path(fifo).c_str());
        unlink(trace.c_str());
    }
}

// A starting server makes its FIFO under a name of its own and gives it
// the name requests.fifo only once it holds the FIFO's lock: a writer that
// opens requests.fifo meanwhile (the lock held up here for 1 s) finds no
// file, or what an earlier run left (a FIFO without a reader, or a regular
// file), never a reader without the lock, which it would take for a
// server that takes no locks, and judge by its progress alone. The first
// reader it finds holds the lock, and is the server's.
TEST_F(Server, NoWriterFindsTheNewFifoBeforeItIsLocked)
{
    if (!have_strace())
        GTEST_SKIP() << "strace is not installed";
    struct {
        const char *what;
        char left;  // what an earlier run left: 'f' a FIFO, 'r' a regular file, 0 nothing
    } cases[] = {{"nothing left", 0}, {"a FIFO left", 'f'}, {"a regular file left", 'r'}};
    for (const auto &c : cases) {
        std::string at = path(requests_fifo_path);
        unlink(at.c_str());
        if (c.left == 'f')
            ASSERT_EQ(mkfifo(at.c_str(), 0600), 0);
        else if (c.left == 'r')
            std::ofstream(at) << "stale";
        // The second flock is the FIFO's, after the directory's.
        start({"strace", "-qq", "-o", "/dev/null", "-e", "trace=flock", "-e",
               "inject=flock:delay_enter=1000000:when=2"});
        auto since = std::chrono::steady_clock::now();
        while (requests_fd == -1) {
            ASSERT_FALSE(server_ended()) << c.what << said();
            ASSERT_LT(elapsed_ms(since), wait_ms) << c.what << ": no reader came" << said();
            int fd = open(at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            struct stat st = {};
            if (fd == -1) {
                ASSERT_TRUE(errno == ENOENT || errno == ENXIO) << c.what << ": " << strerror(errno);
            } else if (fstat(fd, &st) == 0 && !S_ISFIFO(st.st_mode)) {
                EXPECT_EQ(c.left, 'r') << c.what;  // the old file
                close(fd);
            } else {
                bool locked = flock(fd, LOCK_SH | LOCK_NB) == -1 && errno == EWOULDBLOCK;
                if (!locked)
                    close(fd);
                ASSERT_TRUE(locked) << c.what << ": requests.fifo had a reader without its lock";
                requests_fd = fd;  // the server's, in place: our hold on it
                fcntl(requests_fd, F_SETFL, 0);
            }
            pause_ms(1);
        }
        EXPECT_GE(elapsed_ms(since), 1000) << c.what << ": the start was not held up";
        EXPECT_EQ(ask("Priya Raman"), "priya@example.org") << c.what;
        EXPECT_EQ(finish(), 0) << c.what;
    }
}

// With -k (--keep) the server outlives its grace: it serves lookups that
// come seconds apart, with no client holding requests.fifo between them,
// until SIGTERM ends it at once, by that signal and without its last line.
// Without it, the same second lookup finds no server.
TEST_F(Server, WithKeepItServesUntilStopped)
{
    for (const char *option : {"-k", "--keep", ""}) {
        bool keep = *option != '\0';
        args = keep ? std::vector<std::string>{option} : std::vector<std::string>{};
        start_and_connect();
        for (int i = 0; i < 3; i++) {
            if (i > 0) {
                close(requests_fd);
                requests_fd = -1;
                pause_ms(2000);  // four times the grace
                if (!keep) {
                    EXPECT_EQ(open(path(requests_fifo_path).c_str(), O_WRONLY | O_NONBLOCK), -1);
                    EXPECT_EQ(errno, ENXIO) << "without -k: " << strerror(errno);
                    break;
                }
                connect();
            }
            EXPECT_EQ(ask("Kwame Asante"), "kwame@example.net") << option << ", lookup " << i;
        }
        if (keep) {
            close(requests_fd);
            requests_fd = -1;
            // An answer is logged as done just after it is written: the signal
            // must not come between the two.
            auto since = std::chrono::steady_clock::now();
            while (count(log(), "closing connection") < 3 && elapsed_ms(since) < wait_ms)
                pause_ms(1);
            ASSERT_FALSE(server_ended()) << option << said();
            kill(server, SIGTERM);
            EXPECT_EQ(wait_exit(), 128 + SIGTERM) << option;
            EXPECT_EQ(log().find("SERVER: read"), std::string::npos) << option << "\n" << log();
        } else {
            EXPECT_EQ(wait_exit(), 0);
        }
        EXPECT_EQ(count(log(), "closing connection"), keep ? 3u : 1u) << option;
    }
}

// An option that rosterd does not know (a typo, another program's) must
// not start a server: the usage line on standard output, status 2, and
// nothing made in the directory. --help and -h print it with status 0.
TEST_F(Server, AnUnknownOptionPrintsTheUsageLineAndMakesNothing)
{
    struct {
        std::vector<std::string> args;
        int status;
    } cases[] = {
        {{"--version"}, 2}, {{"-x"}, 2}, {{"--keep=1"}, 2},
        {{"-k", "-v"}, 2},  {{"-h"}, 0}, {{"--help"}, 0},
    };
    for (const auto &c : cases) {
        args = c.args;
        std::string what = c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : "");
        start();
        // Its end, or a server's first line.
        auto since = std::chrono::steady_clock::now();
        while (!server_ended() && log().find("starting up") == std::string::npos &&
               elapsed_ms(since) < wait_ms)
            pause_ms(1);
        ASSERT_EQ(log().find("starting up"), std::string::npos) << what << ": a server started";
        EXPECT_EQ(wait_exit(), c.status) << what;
        EXPECT_EQ(log(), "usage: " + rosterd_path + " [-k]\n") << what;
        EXPECT_EQ(slurp(path("stderr")), "") << what;
        EXPECT_EQ(names_in(dir), " log stderr") << what;
    }
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    register_dropped_at_the_bound();
    // The list of cases, which ctest asks for as the program is built, needs no server.
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    if (argc != 2) {
        fprintf(stderr, "usage: %s path/to/rosterd\n", argv[0]);
        return 2;
    }
    char *real = realpath(argv[1], nullptr);
    if (real == nullptr) {
        perror(argv[1]);
        return 2;
    }
    rosterd_path = real;
    free(real);
    signal(SIGPIPE, SIG_IGN);
    return RUN_ALL_TESTS();
}

// After its last client the server waits for another, its grace (or, with
// -k, until it is stopped), on a read end of requests.fifo opened anew.
// Where a regular file has taken the name by then (put there by hand, or
// by a shell's "exec 3>requests.fifo" after the FIFO was removed), no
// client can come to the server: it ends at once, with its last line and
// status 0, having opened the file once without waiting on it, and the
// file keeps its content and times.
TEST_F(Server, AFileThatTookTheNameOfItsFifoEndsTheGraceUntouched)
{
    for (bool keep : {false, true}) {
        args = keep ? std::vector<std::string>{"-k"} : std::vector<std::string>{};
        start_and_connect();
        EXPECT_EQ(ask("Ada Quill"), "ada@example.com");
        std::string at = path(requests_fifo_path);
        ASSERT_EQ(unlink(at.c_str()), 0);
        std::ofstream(at) << "keep";
        struct stat before, after;
        ASSERT_EQ(stat(at.c_str(), &before), 0);
        int watch_fd = inotify_init1(IN_NONBLOCK);
        ASSERT_NE(watch_fd, -1);
        ASSERT_NE(inotify_add_watch(watch_fd, at.c_str(), IN_OPEN | IN_MODIFY | IN_ATTRIB), -1);
        close(requests_fd);  // the last client goes
        requests_fd = -1;
        // Its end, or a second open of the file: a wait on it, as on a FIFO.
        int opens = 0;
        uint32_t changes = 0;
        auto since = std::chrono::steady_clock::now();
        while (!server_ended() && opens < 2 && elapsed_ms(since) < wait_ms) {
            alignas(inotify_event) char events[4096];
            ssize_t n = read(watch_fd, events, sizeof events);
            for (char *event_at = events; n > 0 && event_at < events + n;) {
                auto *event = reinterpret_cast<inotify_event *>(event_at);
                opens += (event->mask & IN_OPEN) != 0;
                changes |= event->mask & (IN_MODIFY | IN_ATTRIB);
                event_at += sizeof(inotify_event) + event->len;
            }
            pause_ms(1);
        }
        close(watch_fd);
        EXPECT_LT(opens, 2) << "keep: " << keep
                            << ": the server opened the file again, waiting on it for clients";
        EXPECT_EQ(changes, 0u) << "keep: " << keep << ": the file was changed";
        EXPECT_EQ(wait_exit(), 0) << "keep: " << keep;
        EXPECT_TRUE(
            log().ends_with("SERVER: read 0 bytes from requests.fifo; empty pipe, exiting\n"))
            << log();
        EXPECT_EQ(slurp(at), "keep");
        ASSERT_EQ(stat(at.c_str(), &after), 0);
        EXPECT_TRUE(after.st_mtim.tv_sec == before.st_mtim.tv_sec &&
                    after.st_mtim.tv_nsec == before.st_mtim.tv_nsec &&
                    after.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                    after.st_ctim.tv_nsec == before.st_ctim.tv_nsec)
            << "keep: " << keep << ": the file has new times";
        unlink(at.c_str());
    }
}
