// The shared rules of rules.h.
#include "rules.h"

#include <cerrno>
#include <ctime>
#include <sys/file.h>

// Sorts errno values into passing and lasting failures, probes for flock holders without waiting,
// and bounds retries by a start time kept in the caller's retry_t.
bool transient(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case ENOMEM:
    case ENOBUFS:
    case EMFILE:
    case ENFILE:
    case ENOLCK:
    case EIO:
    case ENOSPC:
    case EDQUOT: return true;
    default: return false;
    }
}

lock_state_t take_shared_lock(int fd)
{
    int result;
    do
        result = flock(fd, LOCK_SH | LOCK_NB);
    while (result == -1 && errno == EINTR);
    if (result == 0)
        return lock_free;
    return errno == EWOULDBLOCK ? lock_held : lock_failed;
}

lock_state_t test_lock(int fd)
{
    lock_state_t state = take_shared_lock(fd);
    // flock converts a lock that this descriptor already holds, so testing through it would give
    // that lock up.
    if (state == lock_free)
        flock(fd, LOCK_UN);  // closing the descriptor would release it too
    return state;
}

bool may_retry(retry_t &run, int error, int bound_ms)
{
    if (!transient(error))
        return false;
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);  // the clock of monotonic_ms()
    std::int64_t now = std::int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
    if (run.since == -1)
        run.since = now;
    // With a bound of 50, a run begun at 1000 may retry at 1049 but not at 1050.
    return now - run.since < bound_ms;
}
