// The real rosterd in a scratch directory, driven with raw records written
// into "requests.fifo" and reply FIFOs that the test makes. Every wait is bounded.
#include "request.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static std::string rosterd_path;

constexpr int wait_ms = 5000;  // bound on any wait that should end at once

static std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

static void pause_ms(int ms)
{
    usleep(static_cast<useconds_t>(ms) * 1000);
}

static long elapsed_ms(std::chrono::steady_clock::time_point since)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now() - since)
        .count();
}

static request_t make_request(std::string_view fifo, std::string_view name)
{
    request_t request;
    memset(&request, 0, sizeof request);
    memcpy(request.client_fifo, fifo.data(), std::min(fifo.size(), field_size));
    memcpy(request.query_name, name.data(), std::min(name.size(), field_size));
    return request;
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

class Server : public ::testing::Test {
protected:
    std::string dir;
    pid_t server = -1;
    int requests_fd = -1;

    void SetUp() override
    {
        char tmpl[] = "/tmp/rosterd-test.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }

    void TearDown() override
    {
        if (requests_fd != -1)
            close(requests_fd);
        if (server > 0) {
            kill(server, SIGKILL);
            waitpid(server, nullptr, 0);
        }
        std::string rm = "rm -rf '" + dir + "'";
        if (system(rm.c_str()) != 0)
            ADD_FAILURE() << "cannot remove " << dir;
    }

    std::string path(std::string_view name) const { return dir + "/" + std::string(name); }
    std::string log() const { return slurp(path("log")); }

    // Starts rosterd, optionally under a wrapper command, with its output in files.
    void start(std::vector<std::string> wrapper = {})
    {
        server = fork();
        ASSERT_NE(server, -1);
        if (server == 0) {
            if (chdir(dir.c_str()) == -1)
                _exit(127);
            int out = open("log", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int errs = open("stderr", O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(errs, 2);
            signal(SIGPIPE, SIG_DFL);  // as a shell would start it
            if (!wrapper.empty())
                setenv("ASAN_OPTIONS", "detect_leaks=0", 1);  // no leak check under ptrace
            wrapper.push_back(rosterd_path);
            std::vector<char *> argv;
            for (auto &word : wrapper)
                argv.push_back(word.data());
            argv.push_back(nullptr);
            execvp(argv[0], argv.data());
            _exit(127);
        }
    }

    // Starts rosterd and opens "requests.fifo" for writing once the server reads it.
    void start_and_connect(std::vector<std::string> wrapper = {})
    {
        start(wrapper);
        auto since = std::chrono::steady_clock::now();
        // A file left at the path counts only once the server has made its FIFO.
        struct stat st;
        while ((requests_fd = open(path(requests_fifo_path).c_str(), O_WRONLY | O_NONBLOCK)) ==
                   -1 ||
               (fstat(requests_fd, &st) == 0 && !S_ISFIFO(st.st_mode))) {
            if (requests_fd != -1)
                close(requests_fd);
            else
                ASSERT_TRUE(errno == ENOENT || errno == ENXIO) << strerror(errno);
            ASSERT_LT(elapsed_ms(since), wait_ms) << "server never opened requests.fifo";
            pause_ms(1);
        }
        fcntl(requests_fd, F_SETFL, 0);
    }

    void send(const request_t &request)
    {
        ASSERT_EQ(write(requests_fd, &request, sizeof request), 512);
    }

    // Makes a reply FIFO and opens it as a client does, before the request is sent.
    int client_fifo(std::string_view name)
    {
        mkfifo(path(name).c_str(), 0600);
        return open(path(name).c_str(), O_RDWR);
    }

    // The reply that arrives on fd within `ms`, or "(no reply)".
    static std::string reply(int fd, int ms = wait_ms)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1)
            return "(no reply)";
        char buf[512];
        ssize_t n = read(fd, buf, sizeof buf);
        return n < 0 ? "(read failed)" : std::string(buf, static_cast<size_t>(n));
    }

    // Sends one ordinary request and returns its reply: the server still serves.
    std::string ask(std::string_view name)
    {
        std::string fifo = std::to_string(getpid()) + ".fifo";
        int fd = client_fifo(fifo);
        send(make_request(fifo, name));
        std::string answer = reply(fd);
        close(fd);
        unlink(path(fifo).c_str());
        return answer;
    }

    // Closes our end of "requests.fifo" and returns the server's exit status.
    int finish()
    {
        if (requests_fd != -1)
            close(requests_fd);
        requests_fd = -1;
        return wait_exit();
    }

    int wait_exit()
    {
        auto since = std::chrono::steady_clock::now();
        int status = 0;
        while (waitpid(server, &status, WNOHANG) == 0) {
            if (elapsed_ms(since) > wait_ms) {
                ADD_FAILURE() << "server did not exit";
                return -1;
            }
            pause_ms(1);
        }
        server = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    // The head of the server's log lines, "SERVER %5d: ".
    std::string head() const
    {
        char text[32];
        snprintf(text, sizeof text, "SERVER %5d: ", server);
        return text;
    }
};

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
    ASSERT_EQ(write(requests_fd, both, sizeof both), 1024);
    EXPECT_EQ(reply(first), "hugo@example.org");
    EXPECT_EQ(reply(second), "ines@example.net");
    EXPECT_EQ(finish(), 0);
}

TEST_F(Server, ReplacesAnyFileAtTheRequestPath)
{
    std::ofstream(path(requests_fifo_path)) << "stale";
    start_and_connect();
    EXPECT_EQ(ask("Lena Moreau"), "lena@example.com");
    EXPECT_EQ(finish(), 0);
}

TEST_F(Server, ShortRecordEndsTheServerWithItsCount)
{
    start_and_connect();
    ASSERT_EQ(write(requests_fd, "hello\n", 6), 6);
    EXPECT_EQ(wait_exit(), 0);
    EXPECT_NE(log().find("\nSERVER: read 6 bytes from requests.fifo; empty pipe, exiting\n"),
              std::string::npos);
}

TEST_F(Server, FailsLoudlyWhenItCannotMakeTheRequestFifo)
{
    ASSERT_EQ(mkdir(path(requests_fifo_path).c_str(), 0700), 0);
    std::ofstream(path("requests.fifo/keep")) << "x";
    start();
    EXPECT_EQ(wait_exit(), 2);
    EXPECT_EQ(slurp(path("stderr")).rfind("rosterd: cannot create 'requests.fifo': ", 0), 0u)
        << slurp(path("stderr"));
    EXPECT_EQ(log().find("SERVER: read"), std::string::npos);
    EXPECT_EQ(slurp(path("requests.fifo/keep")), "x");
}

// Records that name unsafe reply paths get no reply and a log line saying
// why; the file named is left as it was and the next request is served.
TEST_F(Server, WritesOnlyIntoItsOwnFifosInTheWorkingDirectory)
{
    std::ofstream(path("plain")) << "keep";
    mkdir(path("subdir").c_str(), 0700);
    mkfifo(path("target.fifo").c_str(), 0600);
    symlink("target.fifo", path("link.fifo").c_str());
    symlink(path("plain").c_str(), path("link.plain").c_str());
    mkfifo(path("theirs.fifo").c_str(), 0600);
    mkfifo(path("theirs-idle.fifo").c_str(), 0600);  // no reader: not worth a wait
    bool can_chown = chown(path("theirs.fifo").c_str(), 65534, 65534) == 0 &&
                     chown(path("theirs-idle.fifo").c_str(), 65534, 65534) == 0;
    // Readers on the FIFOs that must get nothing, so that an open would succeed.
    int target_fd = open(path("target.fifo").c_str(), O_RDWR);
    int theirs_fd = open(path("theirs.fifo").c_str(), O_RDWR);
    std::string absolute = path("target.fifo");

    struct {
        std::string name, why;
    } cases[] = {
        {"plain", "not a FIFO"},
        {"subdir", "not a FIFO"},
        {"link.fifo", "is a symbolic link"},
        {"link.plain", "is a symbolic link"},
        {"missing.fifo", "No such file or directory"},
        {absolute, "not a plain file name in the working directory"},
        {"../target.fifo", "not a plain file name in the working directory"},
        {"subdir/../target.fifo", "not a plain file name in the working directory"},
        {"", "not a plain file name in the working directory"},
        {"..", "not a plain file name in the working directory"},
        {"theirs.fifo", can_chown ? "owned by another user" : ""},
        {"theirs-idle.fifo", can_chown ? "owned by another user" : ""},
    };
    start_and_connect();
    for (const auto &c : cases) {
        if (c.why.empty())
            continue;
        send(make_request(c.name, "Ada Quill"));
        EXPECT_EQ(ask("Mira Solberg"), "mira@example.org") << "after '" << c.name << "'";
        EXPECT_NE(log().find("dropped request for '" + c.name + "': " + c.why + "\n"),
                  std::string::npos)
            << "name '" << c.name << "'\n" << log();
    }
    // A reply written into the request FIFO would come back as a record.
    link(path(requests_fifo_path).c_str(), path("hard.fifo").c_str());
    for (const char *name : {"requests.fifo", "hard.fifo"}) {
        send(make_request(name, "Ada Quill"));
        EXPECT_EQ(ask("Mira Solberg"), "mira@example.org") << "after '" << name << "'";
        EXPECT_NE(log().find("dropped request for '" + std::string(name) +
                             "': is the request FIFO\n"),
                  std::string::npos)
            << log();
    }
    EXPECT_EQ(finish(), 0);
    EXPECT_EQ(slurp(path("plain")), "keep");
    EXPECT_EQ(reply(target_fd, 0), "(no reply)");
    EXPECT_EQ(reply(theirs_fd, 0), "(no reply)");
    // A dropped request is not logged as answered.
    std::string text = log();
    EXPECT_EQ(text.find("writing email 'ada@example.com'"), std::string::npos) << text;
    close(target_fd);
    close(theirs_fd);
}

TEST_F(Server, AClientThatExitedCostsNextToNothing)
{
    start_and_connect();
    for (int i = 0; i < 5; i++) {
        std::string fifo = std::to_string(dead_pid()) + ".fifo";
        mkfifo(path(fifo).c_str(), 0600);
        send(make_request(fifo, "Kwame Asante"));
    }
    auto since = std::chrono::steady_clock::now();
    EXPECT_EQ(ask("Nils Ekdahl"), "nils@example.net");
    EXPECT_LT(elapsed_ms(since), 1000) << "five vanished clients held the server up";
    EXPECT_EQ(finish(), 0);
    std::string text = log();
    size_t drops = 0;
    for (size_t at = 0; (at = text.find("': client has exited\n", at)) != std::string::npos; at++)
        drops++;
    EXPECT_EQ(drops, 5u) << text;
}

TEST_F(Server, ASlowClientStillGetsItsAnswer)
{
    start_and_connect();
    std::string fifo = std::to_string(getpid()) + ".fifo";
    mkfifo(path(fifo).c_str(), 0600);
    send(make_request(fifo, "Olive Brennan"));
    pause_ms(1500);
    int fd = open(path(fifo).c_str(), O_RDWR);
    EXPECT_EQ(reply(fd), "olive@example.com");
    close(fd);
    EXPECT_EQ(finish(), 0);
}

TEST_F(Server, AReaderThatNeverComesHoldsTheServerForABoundedTime)
{
    start_and_connect();
    mkfifo(path("nobody.fifo").c_str(), 0600);  // no pid in the name to watch
    send(make_request("nobody.fifo", "Priya Raman"));
    auto since = std::chrono::steady_clock::now();
    int fd = client_fifo("behind.fifo");
    send(make_request("behind.fifo", "Priya Raman"));
    EXPECT_EQ(reply(fd, 15000), "priya@example.org");
    EXPECT_LT(elapsed_ms(since), 15000);
    close(fd);
    EXPECT_EQ(finish(), 0);
    EXPECT_NE(log().find("dropped request for 'nobody.fifo': no reader within 10 s\n"),
              std::string::npos)
        << log();
}

// The reader leaves between the server's open and its write: the write is
// made to fail with EPIPE and a SIGPIPE, as the kernel would.
TEST_F(Server, ABrokenPipeIsLoggedAndServingGoesOn)
{
    if (system("strace -V >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "strace is not installed";
    // Writes 1-3 are the start-up lines, 4-6 the first request's, 7 its reply.
    start_and_connect({"strace", "-qq", "-o", "/dev/null", "-e", "trace=write", "-e",
                       "inject=write:error=EPIPE:signal=SIGPIPE:when=7"});
    std::string fifo = std::to_string(getpid()) + ".fifo";
    int fd = client_fifo(fifo);
    send(make_request(fifo, "Greta Lindqvist"));
    EXPECT_EQ(reply(fd, 1000), "(no reply)");
    close(fd);
    unlink(path(fifo).c_str());
    EXPECT_EQ(ask("Greta Lindqvist"), "greta@example.com");
    EXPECT_EQ(finish(), 0);
    std::string text = log();
    EXPECT_NE(text.find("dropped request for '" + fifo + "': Broken pipe\n"), std::string::npos)
        << text;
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
    EXPECT_NE(text.find("query_name='" + std::string(field_size, 'q') + "' }"),
              std::string::npos);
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

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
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
