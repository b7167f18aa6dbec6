// The server tests' supervisor of the real rosterd: the Server fixture
// starts it in a scratch directory of the test's own, under a wrapper
// command if asked, with its log in a file or elsewhere; writes raw
// records into "requests.fifo" and reads the replies from FIFOs that the
// test makes; and, passed or failed, ends every process that the test
// started and removes the directory. Every wait is bounded.
#pragma once

#include "request.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <vector>

// The server under test, as the program's argument names it, and the
// client built beside it.
extern std::string rosterd_path;
std::string rosterq_path();

constexpr int wait_ms = 20000;  // bound on any wait that should end at once

// What reply() gives for a FIFO that no reply can reach any more.
constexpr const char *no_reply_left = "(no reply: the server has served or dropped every record)";

std::string slurp(const std::string &path);  // the file's bytes, or "" if it cannot be read
void pause_ms(int ms);
long elapsed_ms(std::chrono::steady_clock::time_point since);

class Server : public ::testing::Test
{
  protected:
    std::string scratch, dir;  // dir is where the server runs, in scratch
    pid_t server = -1;
    int requests_fd = -1;
    size_t bytes_sent = 0;            // into requests.fifo, since the server started
    bool block_signals = false;       // start the server with every signal blocked
    bool nonblocking_out = false;     // and with standard output and error non-blocking
    const char *log_name = "log";     // where the server's log can be read, or null
    const char *err_name = "stderr";  // where start() puts its standard error
    std::vector<pid_t> helpers;       // processes a test started, ended in TearDown
    std::vector<std::string> args;    // rosterd's arguments, such as "-k"

    // A scratch directory of the test's own, and its mark in the environment,
    // ROSTER_TEST_CASE=scratch: every process the test starts carries it.
    void SetUp() override;
    // Ends every process so marked, as the shell tests' teardown does, and
    // removes the directory.
    void TearDown() override;

    // Starts a helper command in the scratch directory, ended with the test.
    pid_t spawn(std::vector<std::string> command);

    // Starts `command` in the directory `where` (the server's if empty),
    // its standard output and error in the files `out` and `err` there,
    // and stops it before it runs the command: it runs once it is sent
    // SIGCONT, under the process id returned, which is known before then.
    // Ended with the test.
    pid_t spawn_held(std::vector<std::string> command, const std::string &where,
                     const std::string &out, const std::string &err);

    // The exit status of a helper (128 + N for signal N) once it ends
    // within `ms`, reaped and no longer ended with the test; -1 if it has
    // not ended by then.
    int wait_helper(pid_t helper, int ms = wait_ms);

    // Waits until the log holds `text`, within wait_ms.
    bool await_log(const std::string &text) const;

    std::string path(std::string_view name) const { return dir + "/" + std::string(name); }
    std::string log() const { return slurp(path("log")); }

    // Starts rosterd with `args`, optionally under a wrapper command, with
    // its output in files ("log", or `out` if given, and err_name), and with
    // the descriptors `closed` closed.
    void start(std::vector<std::string> wrapper = {}, const char *out = "log",
               std::vector<int> closed = {});

    // Makes "log.fifo" with a small pipe and reads it slowly in a thread into
    // `text`, so that the server's log writes wait for room; it begins to
    // read `late_ms` after it is made. The thread ends once the server's end
    // of it is closed.
    std::thread read_log_slowly(int &log_fd, std::string &text, int late_ms = 0);

    // Starts rosterd and opens "requests.fifo" for writing once the server reads it.
    void start_and_connect(std::vector<std::string> wrapper = {}, const char *out = "log",
                           std::vector<int> closed = {});

    // Whether the server has ended (left unreaped, for wait_exit).
    bool server_ended() const;

    // What the server has said so far, for a failure message.
    std::string said() const;

    // Opens "requests.fifo" for writing once the server has said it made it
    // (in `log_name`, if it keeps a log there), within wait_ms. A file that
    // an earlier run left at the path is there until then.
    void connect();

    // Writes into "requests.fifo", counting what reply() waits to be dealt with.
    ssize_t write_requests(const void *bytes, size_t size);

    void send(const request_t &request);

    // Makes a reply FIFO and opens it as a client does, before the request is sent.
    int client_fifo(std::string_view name);

    // What the server's log says it did with the records sent: how many it
    // has served or dropped, each in one line, and whether the last of them
    // for `fifo` was dropped.
    struct outcomes_t {
        size_t records = 0;
        bool last_dropped = false;
    };
    outcomes_t outcomes(std::string_view fifo) const;

    // The reply that arrives on fd within `ms`, or "(no reply)". It is not
    // waited for once the server has ended, or once its log says that it
    // has served or dropped every record sent (a reply is written before
    // its line): then the last record for `fifo`, if given, is said to be
    // dropped, or else that no reply is left. Nor is it once the test has
    // failed for good.
    std::string reply(int fd, int ms = wait_ms, std::string_view fifo = {}) const;

    // Sends one ordinary request and returns its reply: the server still serves.
    std::string ask(std::string_view name, int ms = wait_ms);

    // Closes our end of "requests.fifo" and returns the server's exit status.
    int finish();

    // The server's exit status, once it ends within wait_ms; not waited for
    // once the test has failed for good (TearDown ends the server).
    int wait_exit();

    // The head of the server's log lines, "SERVER %5d: ".
    std::string head() const;
};
