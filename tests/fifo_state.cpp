// fifo_state: what the shell tests see of a FIFO, as poll or a non-blocking
// open sees it, so that they wait on what the programs show.
//   fifo_state wait-reader SECONDS PATH...  until each PATH has a reader
//   fifo_state wait-queued SECONDS PATH BYTES  until BYTES wait in PATH
// Exit 0 once it holds, 1 when SECONDS pass first, 2 on a usage error.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// A FIFO has a reader when a non-blocking open for writing succeeds. The
// write end is closed again unused, which no reader notices.
static bool has_reader(const char *path)
{
    int fd = open(path, O_WRONLY | O_NONBLOCK | O_NOFOLLOW);
    if (fd == -1)
        return false;
    close(fd);
    return true;
}

static long queued_bytes(const char *path)
{
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
    int bytes = -1;
    if (fd != -1) {
        if (ioctl(fd, FIONREAD, &bytes) == -1)
            bytes = -1;
        close(fd);
    }
    return bytes;
}

static double now_s()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int main(int argc, char *argv[])
{
    if (argc < 4 || (strcmp(argv[1], "wait-reader") != 0 && strcmp(argv[1], "wait-queued") != 0) ||
        (strcmp(argv[1], "wait-queued") == 0 && argc != 5)) {
        fprintf(stderr,
                "usage: fifo_state wait-reader SECONDS PATH... | wait-queued SECONDS PATH BYTES\n");
        return 2;
    }
    double deadline = now_s() + atof(argv[2]);
    bool readers = strcmp(argv[1], "wait-reader") == 0;
    for (int i = 3; readers && i < argc; i++)
        while (!has_reader(argv[i])) {
            if (now_s() > deadline) {
                fprintf(stderr, "fifo_state: '%s' has no reader after %s s\n", argv[i], argv[2]);
                return 1;
            }
            usleep(2000);
        }
    if (!readers) {
        long want = atol(argv[4]);
        while (queued_bytes(argv[3]) < want) {
            if (now_s() > deadline) {
                fprintf(stderr, "fifo_state: fewer than %ld bytes in '%s' after %s s\n", want,
                        argv[3], argv[2]);
                return 1;
            }
            usleep(2000);
        }
    }
    return 0;
}
