// peer_client: a client of the plain kind, written from
// roster-protocol(7) alone, for the tests: it makes "%d.fifo", opens "requests.fifo"
// read-write, sends an unmarked record, opens its FIFO read-write after
// sending, and prints the reply. It takes no locks and checks nothing. With
// "wait", it reads one byte of standard input between sending and opening
// its FIFO, so that a test says when it opens it. With "read-only", it
// opens its FIFO read-only and without waiting before it sends, and waits
// for the reply in poll(2).
// Usage: peer_client NAME [wait|read-only]
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

struct plain_request_t {
    char client_fifo[256];
    char query_name[256];
};

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 1;
    plain_request_t request = {};
    snprintf(request.client_fifo, sizeof request.client_fifo, "%d.fifo", getpid());
    snprintf(request.query_name, sizeof request.query_name, "%s", argv[1]);
    mkfifo(request.client_fifo, 0600);
    bool read_only = argc > 2 && strcmp(argv[2], "read-only") == 0;
    int reply_fd = read_only ? open(request.client_fifo, O_RDONLY | O_NONBLOCK) : -1;
    int requests_fd = open("requests.fifo", O_RDWR);
    if (write(requests_fd, &request, sizeof request) != sizeof request)
        return 2;
    char go;
    if (argc > 2 && strcmp(argv[2], "wait") == 0 && read(0, &go, 1) != 1)
        return 2;
    pollfd reply = {reply_fd, POLLIN, 0};
    if (read_only)
        poll(&reply, 1, -1);
    else
        reply_fd = open(request.client_fifo, O_RDWR);
    char response[256];
    ssize_t nread = read(reply_fd, response, 255);
    if (nread < 0)
        return 2;
    response[nread] = '\0';
    printf("PLAIN %d: response for name '%s' is email '%s'\n", getpid(), request.query_name,
           response);
    close(reply_fd);
    close(requests_fd);
    remove(request.client_fifo);
    return 0;
}
