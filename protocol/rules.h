// The rules that rosterd and rosterq follow alike, beside the record: which
// failures pass, and the locks that say who holds a FIFO.
#pragma once

#include <cstdint>

// Whether a failure with `error` may pass if the step is tried again: an
// interrupted call, no memory, descriptors, buffers or locks for now, a FIFO
// full or empty for now, an I/O error or a full disk that may clear. Such a
// step is tried again against its deadline; any other failure lasts.
bool transient(int error);

// The locks of the protocol, all flock(2), which only the FIFO's own user
// can take, since only that user can open it: rosterd holds an exclusive
// lock on its "requests.fifo" for its whole run, and rosterq on its reply
// FIFO. A peer that takes none is still served; a lock only makes a
// judgement surer.
enum lock_state_t {
    lock_free,    // nobody holds an exclusive lock: a shared one was granted
    lock_held,    // somebody holds an exclusive lock on the file
    lock_failed,  // the test itself failed, with errno set
};

// Takes a shared lock on the open file `fd` without waiting, and keeps it
// where it is granted (until `fd` is closed or unlocked).
lock_state_t take_shared_lock(int fd);

// The same test, with the lock let go at once, so that it disturbs no holder
// for longer than the call.
lock_state_t test_lock(int fd);

// A run of failures of one step, each of which may pass: the step is tried
// again while they have lasted less than the step's bound. Set `since` back
// to -1 when the step succeeds.
struct retry_t {
    std::int64_t since = -1;  // when the run began, in ms of the monotonic clock
};
// Whether the step that just failed with `error` may be tried again: a
// failure that passes, within `bound_ms` of the first of its run (so never,
// with a bound of 0).
bool may_retry(retry_t &run, int error, int bound_ms);
// How long to wait before such a step is tried again.
constexpr int retry_pause_ms = 10;
