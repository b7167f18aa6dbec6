// The request record and FIFO names that rosterd and rosterq agree on,
// and the retrying read and write that both use on those FIFOs.
#pragma once

#include <cerrno>
#include <cstddef>
#include <unistd.h>

constexpr std::size_t field_size = 256;

// One request: two NUL-terminated texts in fixed fields, nothing else.
// Both sides send and receive it as raw bytes, so its layout is the wire format.
struct request_t {
    char client_fifo[field_size];  // path of the client's reply FIFO
    char query_name[field_size];   // the full name to look up
};
static_assert(sizeof(request_t) == 512);
static_assert(offsetof(request_t, client_fifo) == 0);
static_assert(offsetof(request_t, query_name) == 256);

constexpr char requests_fifo_path[] = "requests.fifo";
constexpr char client_fifo_format[] = "%d.fifo";  // of the client's process id

// The longest reply a client reads: one byte of `response` is kept for the NUL.
constexpr std::size_t reply_max = 255;

// read and write, retried when a signal interrupts them before any byte moved.
inline ssize_t read_retry(int fd, void *buf, std::size_t count)
{
    ssize_t n;
    do
        n = read(fd, buf, count);
    while (n == -1 && errno == EINTR);
    return n;
}

inline ssize_t write_retry(int fd, const void *buf, std::size_t count)
{
    ssize_t n;
    do
        n = write(fd, buf, count);
    while (n == -1 && errno == EINTR);
    return n;
}
