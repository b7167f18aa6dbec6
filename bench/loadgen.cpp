// loadgen: keeps many lookups in flight through "requests.fifo" without a
// process per lookup, checks every reply, and prints lookups per second.
// Usage: loadgen PEOPLE COUNT [IN_FLIGHT [unmarked]], where PEOPLE is the
// list of "name<TAB>address" lines that the tests use too. Records carry
// their reply FIFO's identity, as rosterq's do, unless "unmarked" is given.
#include "request.h"
#include "syscalls.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <err.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

constexpr int max_in_flight = 100;  // 100 records fit in the FIFO's 64 KiB
// A reply changes its FIFO's times a moment after it arrives, and with them
// the identity; so each lookup in flight takes turns among a few FIFOs, and
// a FIFO is used again only several replies later.
constexpr int fifos_per_slot = 4;

struct lookup_t {
    char name[field_size], email[reply_max + 1];
};
constexpr int max_lookups = 64;
static lookup_t lookups[max_lookups];
static int lookup_count;

template <std::size_t size> static void copy_text(char (&to)[size], const char *from)
{
    size_t length = strnlen(from, size - 1);
    memcpy(to, from, length);
    to[length] = '\0';
}

// Every person of the list, and one name that is not in it.
static void read_lookups(const char *path)
{
    FILE *in = fopen(path, "r");
    if (in == nullptr)
        err(2, "cannot open '%s'", path);
    char line[2 * field_size];
    while (lookup_count < max_lookups - 1 && fgets(line, sizeof line, in)) {
        char *tab = strchr(line, '\t');
        if (tab == nullptr)
            continue;
        *tab = '\0';
        tab[strcspn(tab + 1, "\n") + 1] = '\0';
        copy_text(lookups[lookup_count].name, line);
        copy_text(lookups[lookup_count].email, tab + 1);
        lookup_count++;
    }
    fclose(in);
    strcpy(lookups[lookup_count].name, "Nobody Atall");
    strcpy(lookups[lookup_count].email, "NOT FOUND");
    lookup_count++;
}

static double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

static void send_lookup(int requests_fd, request_t &request, long n, int reply_fd, bool marked)
{
    strcpy(request.query_name, lookups[n % lookup_count].name);
    struct stat st;
    if (marked && fstat(reply_fd, &st) == 0)
        put_identity(request, identity_of(st));
    if (write_retry(requests_fd, &request, sizeof request) != sizeof request)
        err(2, "cannot send a request");
}

int main(int argc, char *argv[])
{
    if (argc < 3)
        errx(1, "usage: loadgen PEOPLE COUNT [IN_FLIGHT [unmarked]]");
    read_lookups(argv[1]);
    long count = atol(argv[2]);
    int in_flight = argc > 3 ? atoi(argv[3]) : 64;
    bool marked = !(argc > 4 && strcmp(argv[4], "unmarked") == 0);
    if (count < 1 || in_flight < 1 || in_flight > max_in_flight)
        errx(1, "COUNT must be positive and IN_FLIGHT from 1 to %d", max_in_flight);
    if (in_flight > count)
        in_flight = static_cast<int>(count);

    // Each reply FIFO is open for reading before its first request, as a
    // client's is by the time the server comes to it.
    static request_t requests[max_in_flight][fifos_per_slot];
    static int reply_fds[max_in_flight][fifos_per_slot];
    int turn[max_in_flight] = {};
    pollfd fds[max_in_flight];
    long lookup_of[max_in_flight];
    for (int i = 0; i < in_flight; i++) {
        for (int k = 0; k < fifos_per_slot; k++) {
            char *name = requests[i][k].client_fifo;
            snprintf(name, field_size, "loadgen%d-%d.fifo", i, k);
            unlink(name);
            if (mkfifo(name, 0600) == -1)
                err(2, "cannot create '%s'", name);
            reply_fds[i][k] = open(name, O_RDWR | O_NONBLOCK);
            if (reply_fds[i][k] == -1)
                err(2, "cannot open '%s'", name);
            // A marked record is answered only while its FIFO is locked.
            if (marked && flock(reply_fds[i][k], LOCK_EX | LOCK_NB) == -1)
                err(2, "cannot lock '%s'", name);
        }
        fds[i] = {reply_fds[i][0], POLLIN, 0};
    }
    int requests_fd = open(requests_fifo_path, O_WRONLY);
    if (requests_fd == -1)
        err(2, "cannot open '%s'", requests_fifo_path);

    double start = now_s();
    long sent = 0, answered = 0;
    for (int i = 0; i < in_flight; i++)
        send_lookup(requests_fd, requests[i][0], lookup_of[i] = sent++, fds[i].fd, marked);
    while (answered < count) {
        if (poll(fds, static_cast<nfds_t>(in_flight), 10000) <= 0)
            errx(2, "no reply for 10 s after %ld answers", answered);
        for (int i = 0; i < in_flight; i++) {
            if (!(fds[i].revents & POLLIN))
                continue;
            char reply[reply_max + 1];
            ssize_t nread = read(fds[i].fd, reply, reply_max);
            if (nread <= 0)
                continue;
            reply[nread] = '\0';
            const char *want = lookups[lookup_of[i] % lookup_count].email;
            if (strcmp(reply, want) != 0)
                errx(2, "wrong reply '%s', expected '%s'", reply, want);
            answered++;
            if (sent < count) {
                int k = turn[i] = (turn[i] + 1) % fifos_per_slot;
                fds[i].fd = reply_fds[i][k];
                send_lookup(requests_fd, requests[i][k], lookup_of[i] = sent++, fds[i].fd, marked);
            }
        }
    }
    double elapsed = now_s() - start;
    for (int i = 0; i < in_flight; i++)
        for (int k = 0; k < fifos_per_slot; k++) {
            close(reply_fds[i][k]);
            unlink(requests[i][k].client_fifo);
        }
    printf("%.0f\n", static_cast<double>(count) / elapsed);
    return 0;
}
