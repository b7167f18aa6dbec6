// plain_order: lookups in the order of the protocol's plain client, which
// opens its reply FIFO only after it has sent its record, so that the server
// must wait for the reader: each lookup makes "PID.fifo", writes a record
// without identity, waits DELAY_US, opens the FIFO (read-only, so that the
// open itself waits for the server's, or read-write with "rdwr"), reads the
// reply, checks it, and removes the FIFO. CLIENTS processes do COUNT lookups
// each, one after another. Prints "MEDIAN_US P90_US LOOKUPS_PER_S": the
// latency from the write of a record to its reply, over all lookups.
// Usage: plain_order COUNT DELAY_US CLIENTS [rdwr]
#include "request.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

static long now_us()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000000L + ts.tv_nsec / 1000;
}

// One client: COUNT lookups, their latencies written to `out_fd`.
static void run_client(long count, long delay_us, bool rdwr, int out_fd)
{
    int requests_fd = open(requests_fifo_path, O_WRONLY);
    if (requests_fd == -1)
        err(2, "cannot open '%s'", requests_fifo_path);
    request_t request = {};
    snprintf(request.client_fifo, sizeof request.client_fifo, client_fifo_format, getpid());
    strcpy(request.query_name, "Ada Quill");
    std::vector<long> latencies;
    for (long i = 0; i < count; i++) {
        unlink(request.client_fifo);
        if (mkfifo(request.client_fifo, 0600) == -1)
            err(2, "cannot create '%s'", request.client_fifo);
        long sent = now_us();
        if (write(requests_fd, &request, sizeof request) != sizeof request)
            err(2, "cannot send a request");
        timespec pause = {0, delay_us * 1000};
        nanosleep(&pause, nullptr);
        int reply_fd = open(request.client_fifo, rdwr ? O_RDWR : O_RDONLY);
        if (reply_fd == -1)
            err(2, "cannot open '%s'", request.client_fifo);
        char reply[reply_max + 1];
        ssize_t nread = read(reply_fd, reply, reply_max);
        long answered = now_us();
        if (nread <= 0)
            errx(2, "no reply (read %zd)", nread);
        reply[nread] = '\0';
        if (strcmp(reply, "ada@example.com") != 0)
            errx(2, "wrong reply '%s'", reply);
        close(reply_fd);
        latencies.push_back(answered - sent);
    }
    unlink(request.client_fifo);
    std::size_t bytes = latencies.size() * sizeof(long);
    if (write(out_fd, latencies.data(), bytes) != static_cast<ssize_t>(bytes))
        err(2, "cannot hand the latencies over");
}

int main(int argc, char *argv[])
{
    if (argc < 4)
        errx(1, "usage: plain_order COUNT DELAY_US CLIENTS [rdwr]");
    long count = atol(argv[1]), delay_us = atol(argv[2]);
    int clients = atoi(argv[3]);
    bool rdwr = argc > 4 && strcmp(argv[4], "rdwr") == 0;
    if (count < 1 || delay_us < 0 || clients < 1)
        errx(1, "COUNT and CLIENTS must be positive, DELAY_US at least 0");
    // Each client in a directory of its own would need a server of its
    // own; they share this one, and each writes its latencies to a file.
    long start = now_us();
    for (int c = 0; c < clients; c++) {
        char name[32];
        snprintf(name, sizeof name, "latencies.%d", c);
        int out_fd = open(name, O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out_fd == -1)
            err(2, "cannot create '%s'", name);
        pid_t pid = fork();
        if (pid == -1)
            err(2, "cannot fork");
        if (pid == 0) {
            run_client(count, delay_us, rdwr, out_fd);
            _exit(0);
        }
        close(out_fd);
    }
    int failed = 0;
    for (int status, c = 0; c < clients; c++)
        if (wait(&status) == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
            failed++;
    long elapsed = now_us() - start;
    if (failed > 0)
        errx(2, "%d of %d clients failed", failed, clients);
    std::vector<long> all;
    for (int c = 0; c < clients; c++) {
        char name[32];
        snprintf(name, sizeof name, "latencies.%d", c);
        FILE *in = fopen(name, "r");
        long v;
        while (in != nullptr && fread(&v, sizeof v, 1, in) == 1)
            all.push_back(v);
        if (in != nullptr)
            fclose(in);
        unlink(name);
    }
    std::sort(all.begin(), all.end());
    printf("%ld %ld %.0f\n", all[all.size() / 2], all[all.size() * 9 / 10],
           static_cast<double>(all.size()) * 1e6 / static_cast<double>(elapsed));
    return 0;
}
