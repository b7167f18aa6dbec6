// The rule of failures.h.
#include "failures.h"

#include "syscalls.h"

#include <cerrno>

bool transient(int error)
{
    switch (error) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Compiled only where the two values differ, as a duplicate case label is an error.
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

bool may_retry(retry_t &run, int error, int bound_ms)
{
    if (!transient(error))
        return false;
    std::int64_t now = monotonic_ms();
    // Later failures keep the first one's time: from 5000 with a bound of 100, one at 5099 may
    // retry, one at 5100 not.
    if (run.since == -1)
        run.since = now;
    return now - run.since < bound_ms;
}
