// plain_server: the floor for the server's throughput. The same system calls
// as rosterd's request loop (the read, the log lines, the open, write and
// close of the reply FIFO) and the same lookup, without any of its checks.
#include "directory.h"
#include "request.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

int main()
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    int pid = getpid();
    printf("SERVER %5d: starting up\n", pid);
    remove(requests_fifo_path);
    mkfifo(requests_fifo_path, 0600);
    printf("SERVER %5d: created new requests.fifo, now opening it\n", pid);
    int requests_fd = open(requests_fifo_path, O_RDONLY);
    printf("SERVER %5d: opened requests.fifo, listening for requests\n", pid);
    for (;;) {
        request_t request;
        int nread = static_cast<int>(read(requests_fd, &request, sizeof request));
        if (nread != sizeof request) {
            printf("SERVER: read %d bytes from requests.fifo; empty pipe, exiting\n", nread);
            return 0;
        }
        printf("SERVER %5d: received request {client_fifo='%.256s' query_name='%.256s' }\n", pid,
               request.client_fifo, request.query_name);
        const char *email = find_email(request.query_name);
        printf("SERVER %5d: opening client FIFO '%.256s'\n", pid, request.client_fifo);
        int client_fifo_fd = open(request.client_fifo, O_WRONLY);
        printf("SERVER %5d: writing email '%s' for query_name '%.256s'\n", pid, email,
               request.query_name);
        write(client_fifo_fd, email, strlen(email));
        printf("SERVER %5d: closing connection to fifo '%.256s'\n", pid, request.client_fifo);
        close(client_fifo_fd);
    }
}
