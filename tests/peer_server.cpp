// peer_server: a server of the plain kind, written from the record format
// in roster-protocol(7) alone, for the tests: it checks no identity, and
// takes no locks, or with "lock" the one on its FIFO alone (none on its
// directory), as a peer may. It answers from a list of "name<TAB>address"
// lines. Usage: peer_server PEOPLE [lock]
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct plain_request_t {
    char client_fifo[256];
    char query_name[256];
};

static char names[64][256], emails[64][256];
static int people;

static void read_people(const char *path)
{
    FILE *in = fopen(path, "r");
    char line[600];
    while (in != nullptr && people < 64 && fgets(line, sizeof line, in) != nullptr) {
        char *tab = strchr(line, '\t');
        if (tab == nullptr)
            continue;
        *tab = '\0';
        tab[strcspn(tab + 1, "\n") + 1] = '\0';
        snprintf(names[people], sizeof names[people], "%.255s", line);
        snprintf(emails[people], sizeof emails[people], "%.255s", tab + 1);
        people++;
    }
}

int main(int argc, char *argv[])
{
    if (argc < 2)
        return 1;
    read_people(argv[1]);
    setvbuf(stdout, nullptr, _IONBF, 0);
    remove("requests.fifo");
    mkfifo("requests.fifo", 0600);
    // Locked before any client can come, and held for the whole run.
    if (argc > 2 && strcmp(argv[2], "lock") == 0)
        flock(open("requests.fifo", O_RDONLY | O_NONBLOCK), LOCK_EX);
    printf("PLAIN %d: created new requests.fifo\n", getpid());
    int requests_fd = open("requests.fifo", O_RDONLY);
    plain_request_t request;
    while (read(requests_fd, &request, sizeof request) == sizeof request) {
        request.client_fifo[255] = request.query_name[255] = '\0';
        const char *email = "NOT FOUND";
        for (int i = 0; i < people; i++)
            if (strcmp(request.query_name, names[i]) == 0)
                email = emails[i];
        int reply_fd = open(request.client_fifo, O_WRONLY);
        if (write(reply_fd, email, strlen(email)) == -1)
            printf("PLAIN %d: no reply into '%s'\n", getpid(), request.client_fifo);
        close(reply_fd);
        printf("PLAIN %d: answered '%s'\n", getpid(), request.client_fifo);
    }
    printf("PLAIN: exiting\n");
    return 0;
}
