// The Server fixture: see server_fixture.h.
#include "server_fixture.h"

#include "record_fixture.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <poll.h>
#include <sstream>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

std::string rosterd_path;

std::string rosterq_path()
{
    // "/b/rosterd" gives "/b/rosterq". Without a slash, rfind returns npos, which wraps to 0 when
    // 1 is added, so the result is plain "rosterq".
    return rosterd_path.substr(0, rosterd_path.rfind('/') + 1) + "rosterq";
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    // A file that cannot be opened adds nothing, so the result is "", which the waiting loops take
    // as not written yet.
    text << in.rdbuf();
    return text.str();
}

void pause_ms(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 since)
        .count();
}

// Ends every process that carries the test's mark as the shell tests do,
// with the tool marked, which holds each by a descriptor of its own from
// the moment it finds it; run without the mark.
static void end_marked(const std::string &scratch)
{
    pid_t child = fork();
    if (child == 0) {
        unsetenv("ROSTER_TEST_CASE");
        execl(ROSTER_MARKED, ROSTER_MARKED, "end", "ROSTER_TEST_CASE", scratch.c_str(),
              static_cast<char *>(nullptr));
        // _exit, since exit would run the test program's own exit handlers and flush its copied
        // output buffers a second time.
        _exit(127);
    }
    int status = 0;
    if (child == -1 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0)
        ADD_FAILURE() << "cannot end the test's processes with " << ROSTER_MARKED;
}

// Keeps a failed test's scratch directory: moved into ROSTER_KEEP (the
// build's test-failed/) under the test's name, or else left where it is;
// says where.
static void keep_failed(const std::string &scratch)
{
    const auto *test = ::testing::UnitTest::GetInstance()->current_test_info();
    // The random suffix of the scratch directory ends the name, so that repeated failures of one
    // test do not collide: "/tmp/rosterd-test.Ab12Cd" ends in ".Ab12Cd".
    std::string kept = std::string(ROSTER_KEEP) + "/" + test->test_suite_name() + "." +
                       test->name() + "." + scratch.substr(scratch.rfind('.') + 1);
    mkdir(ROSTER_KEEP, 0755);
    if (rename(scratch.c_str(), kept.c_str()) != 0)
        kept = scratch;
    std::cerr << "what the failed test left (the server's log and output) is kept in " << kept
              << "\n";
}

// In a child: runs the command, found on PATH, in place of the child.
[[noreturn]] static void exec_command(std::vector<std::string> &command)
{
    std::vector<char *> argv;
    for (auto &word : command)
        argv.push_back(word.data());
    // execvp finds the end of the arguments by this null pointer. The other pointers lead into the
    // strings of command, which must stay unchanged until the exec.
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
}

void Server::SetUp()
{
    const char *tmp = getenv("TMPDIR");
    std::string tmpl =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/rosterd-test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << tmpl << ": " << strerror(errno);
    scratch = dir = tmpl;
    // /proc/PID/environ goes on showing the environment a program was started with, so this marks
    // what is executed from here on, not the test process itself.
    setenv("ROSTER_TEST_CASE", scratch.c_str(), 1);
}

void Server::TearDown()
{
    // Comes before the waitpid for the server, which has no time limit and would hang on one still
    // running. A zombie counts as ended for marked, so nothing need be reaped first.
    end_marked(scratch);
    for (pid_t helper : helpers) {  // forks that run no program, so unmarked
        kill(helper, SIGKILL);
        waitpid(helper, nullptr, 0);
    }
    // After wait_exit has reaped the server this is -1, which waitpid would take to mean any
    // child.
    if (server > 0)
        waitpid(server, nullptr, 0);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    unsetenv("ROSTER_TEST_CASE");
    if (requests_fd != -1)
        close(requests_fd);
    if (HasFailure()) {
        keep_failed(scratch);
        return;
    }
    std::string rm = "rm -rf '" + scratch + "'";
    if (system(rm.c_str()) != 0)
        ADD_FAILURE() << "cannot remove " << dir;
}

pid_t Server::spawn(std::vector<std::string> command)
{
    pid_t child = fork();
    if (child == 0) {
        // Has the kernel kill the helper if the test dies before its teardown; the setting
        // outlasts the exec.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir(dir.c_str()) == -1)
            _exit(127);
        close_range(3, ~0U, 0);  // no writer of requests.fifo, or the server never ends
        exec_command(command);
    }
    helpers.push_back(child);
    return child;
}

// Starts a helper that stops itself just before its command, with directory and output already set
// up, so that a SIGCONT from the test decides when it runs. An empty `where` means dir.
pid_t Server::spawn_held(std::vector<std::string> command, const std::string &where,
                         const std::string &out, const std::string &err)
{
    std::string at = where.empty() ? dir : where;
    pid_t child = fork();
    if (child == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (chdir(at.c_str()) == -1)
            _exit(127);
        // Opened after the chdir, so relative names land in the helper's directory.
        int out_fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err_fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out_fd, 1);
        dup2(err_fd, 2);
        close_range(3, ~0U, 0);  // no writer of requests.fifo, or the server never ends
        // An ignored signal stays ignored through exec, so the default has to be restored here.
        signal(SIGPIPE, SIG_DFL);
        raise(SIGSTOP);
        exec_command(command);
    }
    EXPECT_NE(child, -1) << strerror(errno);
    if (child == -1)
        return -1;
    helpers.push_back(child);
    int status = 0;
    // WUNTRACED makes waitpid report the stop; without it the call would wait for an end that a
    // stopped child does not reach.
    EXPECT_EQ(waitpid(child, &status, WUNTRACED), child);
    EXPECT_TRUE(WIFSTOPPED(status)) << "the helper did not stop before its command";
    return child;
}

// Returns the exit status, 128 plus the signal number for a killed helper (137 for SIGKILL), or -1
// if it is still running after ms. In that last case it stays in helpers for TearDown.
int Server::wait_helper(pid_t helper, int ms)
{
    auto since = std::chrono::steady_clock::now();
    int status = 0;
    pid_t ended;
    while ((ended = waitpid(helper, &status, WNOHANG)) == 0 && elapsed_ms(since) < ms)
        pause_ms(1);
    if (ended != helper)
        return -1;
    // Once reaped, the pid may go to another process, so TearDown must not find it here and kill
    // it.
    helpers.erase(std::remove(helpers.begin(), helpers.end(), helper), helpers.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

bool Server::await_log(const std::string &text) const
{
    auto since = std::chrono::steady_clock::now();
    while (log().find(text) == std::string::npos) {
        if (elapsed_ms(since) > wait_ms)
            return false;
        pause_ms(1);
    }
    return true;
}

void Server::start(std::vector<std::string> wrapper, const char *out, std::vector<int> closed)
{
    // The log can be read back only if standard output goes to the file "log" and is not among the
    // closed descriptors. Otherwise log_name is null: connect skips its wait for the log line, and
    // reply cannot give up early.
    bool logs_to_file = std::string_view(out) == "log" &&
                        std::find(closed.begin(), closed.end(), 1) == closed.end();
    log_name = logs_to_file ? "log" : nullptr;
    unlink(path("log").c_str());  // an earlier server's log must not count
    // Counts what this server was sent, to match its fresh log.
    bytes_sent = 0;
    server = fork();
    ASSERT_NE(server, -1);
    if (server == 0) {
        setpgid(0, 0);
        if (chdir(dir.c_str()) == -1)
            _exit(127);
        int out_fd = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int errs = open(err_name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out_fd, 1);
        dup2(errs, 2);
        close(out_fd);
        close(errs);
        // Only what a shell would pass on: no descriptor of the test's own.
        close_range(3, ~0U, 0);
        // Follows the redirections, so that a standard descriptor named here is really closed when
        // the server begins.
        for (int fd : closed)
            close(fd);
        signal(SIGPIPE, SIG_DFL);  // as a shell would start it
        sigset_t all;
        sigfillset(&all);
        // The signal mask is kept through exec, so the server begins with all signals blocked that
        // can be; SIGKILL and SIGSTOP cannot.
        if (block_signals)
            sigprocmask(SIG_SETMASK, &all, nullptr);
        for (int fd = 1; nonblocking_out && fd <= 2; fd++)
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (!wrapper.empty())
            setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // no leak check under ptrace
        // The wrapper's words come first, then the server and its arguments: {"w", "-x"} with args
        // {"a"} runs "w -x", the server's path, "a". An empty wrapper runs the server directly.
        wrapper.push_back(rosterd_path);
        wrapper.insert(wrapper.end(), args.begin(), args.end());
        exec_command(wrapper);
    }
}

std::thread Server::read_log_slowly(int &log_fd, std::string &text, int late_ms)
{
    EXPECT_EQ(mkfifo(path("log.fifo").c_str(), 0600), 0);
    // O_NONBLOCK lets the read end open before there is a writer. Call this before a start that
    // logs to log.fifo, whose open for writing would otherwise wait for a reader.
    log_fd = open(path("log.fifo").c_str(), O_RDONLY | O_NONBLOCK);
    EXPECT_NE(log_fd, -1) << strerror(errno);
    // A small pipe fills soon: at 256 bytes a read and a pause after each, 4096 bytes take at
    // least 16 reads to empty.
    fcntl(log_fd, F_SETPIPE_SZ, 4096);
    // The thread appends to the caller's string by reference, so the string must outlive it and be
    // read only after the join. The descriptor is left open for the caller to close.
    return std::thread([fd = log_fd, &text, late_ms] {
        char buf[256];
        pause_ms(late_ms);
        for (;;) {
            pollfd p = {fd, POLLIN, 0};
            // Until a first writer comes, poll reports nothing. After the last one closes it
            // reports a hang-up, read returns 0 and the loop ends, as it does after wait_ms of
            // silence.
            if (poll(&p, 1, wait_ms) != 1)
                break;
            ssize_t n = read(fd, buf, sizeof buf);
            if (n <= 0 && !(n == -1 && errno == EAGAIN))
                break;
            if (n > 0)
                text.append(buf, static_cast<size_t>(n));
            pause_ms(1);
        }
    });
}

void Server::start_and_connect(std::vector<std::string> wrapper, const char *out,
                               std::vector<int> closed)
{
    start(wrapper, out, closed);
    connect();
}

bool Server::server_ended() const
{
    siginfo_t info = {};
    // WNOWAIT leaves the ended server unreaped, so that wait_exit can still collect its status.
    // While it runs, waitid also returns 0 but leaves si_pid at 0.
    return waitid(P_PID, static_cast<id_t>(server), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == server;
}

std::string Server::said() const
{
    return "\nits log: " + (log_name ? slurp(path(log_name)) : "(not kept)") +
           "\nits standard error: " + slurp(path("stderr"));
}

void Server::connect()
{
    auto since = std::chrono::steady_clock::now();
    const std::string made = "created new requests.fifo, now opening it\n";
    while (log_name != nullptr && slurp(path(log_name)).find(made) == std::string::npos) {
        ASSERT_FALSE(server_ended()) << "the server ended before it made requests.fifo" << said();
        ASSERT_LT(elapsed_ms(since), wait_ms)
            << "the server did not say it made requests.fifo" << said();
        pause_ms(1);
    }
    // A nonblocking open for writing fails with ENXIO while the FIFO has no reader, and with
    // ENOENT before it exists. Both are tried again, within the same wait_ms as the wait above;
    // other errors fail the test at once.
    while ((requests_fd = open(path(requests_fifo_path).c_str(), O_WRONLY | O_NONBLOCK)) == -1) {
        int error = errno;
        ASSERT_TRUE(error == ENOENT || error == ENXIO)
            << "cannot open requests.fifo: " << strerror(error) << said();
        ASSERT_FALSE(server_ended())
            << "the server ended before it read requests.fifo (last open: " << strerror(error)
            << ")" << said();
        ASSERT_LT(elapsed_ms(since), wait_ms)
            << "no server reads requests.fifo (last open: " << strerror(error) << ")" << said();
        pause_ms(1);
    }
    struct stat st;
    ASSERT_EQ(fstat(requests_fd, &st), 0);
    ASSERT_TRUE(S_ISFIFO(st.st_mode)) << "requests.fifo is not a FIFO" << said();
    // Clears O_NONBLOCK, so that a write to a full pipe waits instead of failing with EAGAIN.
    fcntl(requests_fd, F_SETFL, 0);
}

ssize_t Server::write_requests(const void *bytes, size_t size)
{
    ssize_t nwritten = write(requests_fd, bytes, size);
    if (nwritten > 0)
        bytes_sent += static_cast<size_t>(nwritten);
    return nwritten;
}

void Server::send(const request_t &request)
{
    if (HasFatalFailure())
        return;  // requests.fifo may not be open
    ASSERT_EQ(write_requests(&request, sizeof request), 512);
}

int Server::client_fifo(std::string_view name)
{
    mkfifo(path(name).c_str(), 0600);
    // On Linux, O_RDWR opens a FIFO without waiting for the other side, and as the test is then a
    // writer itself, its reads see no end of file when the server closes. The caller closes the
    // descriptor.
    return open(path(name).c_str(), O_RDWR);
}

Server::outcomes_t Server::outcomes(std::string_view fifo) const
{
    const std::string served = "closing connection to fifo '", dropped = "dropped request for '";
    outcomes_t seen;
    std::istringstream lines(log());
    for (std::string line; std::getline(lines, line);) {
        // What follows the head, "SERVER %5d: ", before which no field comes.
        size_t head_end = line.find(": ");
        if (head_end == std::string::npos)
            continue;
        std::string_view what = std::string_view(line).substr(head_end + 2);
        bool is_drop = what.starts_with(dropped);
        if (!is_drop && !what.starts_with(served))
            continue;
        seen.records++;
        what.remove_prefix(is_drop ? dropped.size() : served.size());
        // The closing quote is part of the match, so "81.fifo" does not match "81.fifo.old". Later
        // lines overwrite earlier ones, so the last outcome counts.
        if (!fifo.empty() && what.starts_with(std::string(fifo) + "'"))
            seen.last_dropped = is_drop;
    }
    return seen;
}

std::string Server::reply(int fd, int ms, std::string_view fifo) const
{
    if (HasFatalFailure())
        return "(not waited for, after a fatal failure)";
    auto since = std::chrono::steady_clock::now();
    pollfd p = {fd, POLLIN, 0};
    for (;;) {
        long left = ms - elapsed_ms(since);
        // Waits in slices of at most 100 ms to look at the server in between: 250 ms become 100,
        // 100 and 50. The lower bound of 0 gives one look even when no time is left.
        if (poll(&p, 1, static_cast<int>(std::clamp(left, 0L, 100L))) == 1)
            break;
        // Polls again, since a reply may have come between the first poll and the server's end.
        if (server > 0 && server_ended() && poll(&p, 1, 0) != 1)
            return "(no reply: the server has ended)" + said();
        // Without a log in the file, the wait runs to its bound.
        outcomes_t seen = log_name != nullptr ? outcomes(fifo) : outcomes_t{};
        // Every whole record sent has its outcome in the log: 1024 bytes make 2 records, and a
        // part of a record is not counted. The new poll catches a reply that came while the log
        // was read.
        if (log_name != nullptr && seen.records == bytes_sent / sizeof(request_t) &&
            poll(&p, 1, 0) != 1)
            return seen.last_dropped ? "(no reply: dropped request for '" + std::string(fifo) + "')"
                                     : no_reply_left;
        if (left <= 0)
            return "(no reply)";
    }
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf);
    return n < 0 ? "(read failed)" : std::string(buf, static_cast<size_t>(n));
}

std::string Server::ask(std::string_view name, int ms)
{
    std::string fifo = std::to_string(getpid()) + ".fifo";
    // Made and opened before the request goes out, so that the server finds a reader.
    int fd = client_fifo(fifo);
    send(make_request(fifo, name));
    std::string answer = reply(fd, ms);
    close(fd);
    unlink(path(fifo).c_str());
    return answer;
}

int Server::finish()
{
    // If this is the last write end, the server reads end of file, which is why started children
    // close their inherited descriptors.
    if (requests_fd != -1)
        close(requests_fd);
    requests_fd = -1;
    return wait_exit();
}

int Server::wait_exit()
{
    if (HasFatalFailure())
        return -1;
    auto since = std::chrono::steady_clock::now();
    int status = 0;
    while (waitpid(server, &status, WNOHANG) == 0) {
        if (elapsed_ms(since) > wait_ms) {
            ADD_FAILURE() << "server did not exit";
            return -1;
        }
        pause_ms(1);
    }
    // Keeps TearDown from waiting for a server already reaped. After a timeout the pid stays, and
    // TearDown ends it.
    server = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string Server::head() const
{
    char text[32];
    // Pads the pid to five places, so 815 gives "SERVER   815: ". Call it before wait_exit, which
    // sets the pid to -1.
    snprintf(text, sizeof text, "SERVER %5d: ", server);
    return text;
}
