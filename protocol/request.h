// The request record and FIFO names that rosterd and rosterq agree on, and
// the identity of a reply FIFO that a client puts into the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/stat.h>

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

// The identity of a reply FIFO, which rosterq puts into the record after the
// NUL of `client_fifo` (bytes 192 to 255) and the server checks before it
// replies: reply FIFOs are named by process id, so a record can outlive its
// client and name the FIFO of a later one (a reused pid, or a twin in
// another pid namespace). Device and inode alone repeat, since a FIFO made
// anew often gets the inode just freed, and so do times on a file system
// that keeps whole seconds; so the client sets its FIFO's modification time
// to a random moment, seconds and nanoseconds, which no later FIFO of the
// name shares. Numbers are in the host's byte order: both ends run on one
// host. A record without the marker is answered by name alone. roster-protocol(7)
// has the record's layout byte by byte.
struct reply_identity_t {
    char marker[16];
    std::uint64_t device;
    std::uint64_t inode;
    std::int64_t modified_s, modified_ns;
    std::int64_t changed_s, changed_ns;
};
constexpr char identity_marker[] = "\x7froster-reply-id";
constexpr std::size_t identity_offset = field_size - sizeof(reply_identity_t);
static_assert(sizeof identity_marker - 1 == sizeof reply_identity_t::marker);
static_assert(sizeof(reply_identity_t) == 64 && identity_offset == 192);
// The longest name a client makes, "2147483647.fifo", ends before it.
static_assert(sizeof "2147483647.fifo" <= identity_offset);

inline reply_identity_t identity_of(const struct stat &st)
{
    reply_identity_t id;
    memcpy(id.marker, identity_marker, sizeof id.marker);
    id.device = st.st_dev;
    id.inode = st.st_ino;
    id.modified_s = st.st_mtim.tv_sec;
    id.modified_ns = st.st_mtim.tv_nsec;
    id.changed_s = st.st_ctim.tv_sec;
    id.changed_ns = st.st_ctim.tv_nsec;
    return id;
}

// The fields fill the record without padding, so the bytes compare whole.
inline bool same_identity(const reply_identity_t &a, const reply_identity_t &b)
{
    return memcmp(&a, &b, sizeof a) == 0;
}

inline void put_identity(request_t &request, const reply_identity_t &id)
{
    memcpy(request.client_fifo + identity_offset, &id, sizeof id);
}

// The identity the record carries: only where its FIFO name ends before the
// identity's place and the marker is there, which no chance filling matches.
inline bool get_identity(const request_t &request, reply_identity_t &id)
{
    if (memchr(request.client_fifo, '\0', identity_offset) == nullptr)
        return false;
    memcpy(&id, request.client_fifo + identity_offset, sizeof id);
    return memcmp(id.marker, identity_marker, sizeof id.marker) == 0;
}
