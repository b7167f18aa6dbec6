// The files of the exchange, as fifos.h says.
#include "fifos.h"

#include "failures.h"
#include "message.h"
#include "syscalls.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <endian.h>
#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

// Whether users other than us and root may make, rename or remove files in
// the directory `dir_fd`, of status `dir`: by its mode, or by its ACL. Its mode says so for group
// and others, but where an ACL is set, the group bits show the ACL's mask,
// which may allow more than any group is granted: then its entries say,
// each within the mask. The ACL is read as the kernel gives it (a 4-byte
// version, then 8-byte entries of tag, permissions and id, little-endian);
// one that cannot be read leaves the mode to say.
enum writers_t { only_us, by_mode, by_acl };
static writers_t others_may_write(int dir_fd, const struct stat &dir, uid_t me)
{
    constexpr std::uint16_t named_user = 0x02, owning_group = 0x04, named_group = 0x08, mask = 0x10,
                            others = 0x20, write_bit = 0x02;
    // Where an ACL is set, the group bits are its mask, which bounds every
    // named entry and the owning group: without write there, only the
    // others' bits can grant it, and then nothing needs to be read.
    if ((dir.st_mode & S_IWGRP) == 0)
        return (dir.st_mode & S_IWOTH) != 0 ? by_mode : only_us;
    unsigned char acl[4 + 8 * 64];
    ssize_t size = fgetxattr(dir_fd, "system.posix_acl_access", acl, sizeof acl);
    if (size < 4)
        return (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0 ? by_mode : only_us;
    bool masked = false, mask_writes = true, others_write = false;
    for (std::size_t at = 4; at + 8 <= static_cast<std::size_t>(size); at += 8) {
        std::uint16_t tag, perm;
        std::uint32_t id;
        memcpy(&tag, acl + at, 2);
        memcpy(&perm, acl + at + 2, 2);
        memcpy(&id, acl + at + 4, 4);
        tag = le16toh(tag), id = le32toh(id);
        bool writes = (le16toh(perm) & write_bit) != 0;
        if ((tag == named_user && id != me && id != 0) || tag == owning_group || tag == named_group)
            masked = masked || writes;
        else if (tag == mask)
            mask_writes = writes;
        else if (tag == others)
            others_write = writes;
    }
    return others_write || (masked && mask_writes) ? by_acl : only_us;
}

int open_trusted_directory(struct stat &dir)
{
    int dir_fd = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd == -1 || fstat(dir_fd, &dir) == -1)
        fail(errno, "cannot open the working directory %s", working_directory_text());
    // Its path can no longer be had: getcwd fails for a removed directory.
    if (dir.st_nlink == 0)
        fail(0, "the working directory has been removed; cd into one that exists");
    uid_t me = own_uid();
    // Sticky or not: in a directory that others can write into, they can
    // take any name first, and act between any two of our steps.
    writers_t writers = others_may_write(dir_fd, dir, me);
    char why[64];
    snprintf(why, sizeof why,
             writers == by_acl ? "its ACL lets another user or group write to it" : "mode %04o",
             static_cast<unsigned>(dir.st_mode & 07777));
    if (writers != only_us)
        fail(0,
             "cannot use the directory %s: other users can make files in it (%s); run rosterd "
             "and rosterq in a directory of your own, as cd \"$(mktemp -d)\" makes one",
             working_directory_text(), why);
    if (dir.st_uid != me && dir.st_uid != 0)
        fail(0,
             "cannot use the directory %s: it belongs to another user (uid %u), who can make, "
             "rename and remove files in it; run rosterd and rosterq in a directory of your "
             "own, as cd \"$(mktemp -d)\" makes one",
             working_directory_text(), static_cast<unsigned>(dir.st_uid));
    return dir_fd;
}

lock_state_t take_shared_lock(int fd)
{
    if (retry_interrupted([fd] { return flock(fd, LOCK_SH | LOCK_NB); }) == 0)
        return lock_free;
    return errno == EWOULDBLOCK ? lock_held : lock_failed;
}

// Probes by taking the lock: shared locks coexist, so lock_held means an exclusive holder
// elsewhere. A lock already held through `fd` itself would be converted to a shared one and then
// dropped.
lock_state_t test_lock(int fd)
{
    lock_state_t state = take_shared_lock(fd);
    if (state == lock_free)
        flock(fd, LOCK_UN);  // closing the descriptor would release it too
    return state;
}

bool lock_within(int fd, int bound_ms, lock_wait_t rule)
{
    std::int64_t deadline = monotonic_ms() + bound_ms;
    while (flock(fd, LOCK_EX | LOCK_NB) == -1) {
        int error = errno;
        if (error == EWOULDBLOCK && rule == wait_out_shared) {
            // Held by another: exclusively, or shared.
            lock_state_t holder = test_lock(fd);
            if (holder != lock_free) {
                errno = holder == lock_held ? EWOULDBLOCK : errno;
                return false;
            }
        } else if (rule == wait_out_shared || !transient(error)) {
            errno = error;
            return false;
        }
        if (monotonic_ms() >= deadline) {
            errno = error == EWOULDBLOCK ? ETIMEDOUT : error;  // a holder, or a failure that lasted
            return false;
        }
        sleep_ms(1);
    }
    return true;
}

// A bijection of 64 bits that spreads each bit of its input over all of its
// output (the finaliser of splitmix64).
static constexpr std::uint64_t mix(std::uint64_t x)
{
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9;
    x = (x ^ (x >> 27)) * 0x94d049bb133111eb;
    return x ^ (x >> 31);
}

// 64 bits that no other mark of this host is to share, without a system
// call: the 16 random bytes that the kernel gave this process at its start,
// folded (so that they are not shown as they are: the C library guards its
// stack with them), and mixed with a count of the marks this process made.
// Never the clock: two FIFOs made in one second under one pid would share
// it on a file system that keeps whole seconds.
static std::uint64_t mark_bits()
{
    static std::uint64_t marks_made = 0;
    std::uint64_t start[2] = {0, 0};
    if (const void *at_random = reinterpret_cast<const void *>(getauxval(AT_RANDOM)))
        memcpy(start, at_random, sizeof start);
    return mix(start[0] ^ mix(start[1] + ++marks_made));
}

// Random seconds and nanoseconds, each a number that every file system keeps.
static timespec random_time()
{
    std::uint64_t bits = mark_bits();
    return {static_cast<time_t>(1 + (bits >> 32) % (INT32_MAX - 1)),
            static_cast<long>((bits & 0xffffffff) % 1000000000)};
}

bool mark_reply_fifo(int fd, reply_identity_t &identity)
{
    timespec times[2] = {{0, UTIME_OMIT}, random_time()};
    struct stat marked;
    // Read back because the filesystem may store a coarser time than it was given.
    if (futimens(fd, times) == -1 || fstat(fd, &marked) == -1)
        return false;
    identity = identity_of(marked);
    return true;
}

bool unmark_reply_fifo(int dir_fd, const char *path, int flags)
{
    timespec times[2] = {{0, UTIME_OMIT}, {0, 0}};
    return utimensat(dir_fd, path, times, flags) == 0;
}

bool is_drop_mark(const struct stat &st)
{
    return st.st_mtim.tv_sec == 0 && st.st_mtim.tv_nsec == 0;
}

// Gives the first reason against the file, or null if it is fit; a null `expected` skips the
// identity test.
const char *unfit_reply_fifo(const struct stat &st, const struct stat &requests,
                             const reply_identity_t *expected)
{
    if (!S_ISFIFO(st.st_mode))
        return S_ISLNK(st.st_mode) ? "is a symbolic link" : "not a FIFO";
    if (st.st_uid != requests.st_uid)
        return "owned by another user";
    if (same_file(st, requests))
        return "is the request FIFO";
    if (expected != nullptr && !same_identity(identity_of(st), *expected))
        return "not the FIFO the request was made for";
    return nullptr;
}
