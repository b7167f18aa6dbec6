// The rule for a failed step of the exchange: which failures pass, and for
// how long a step that fails so is tried again. rosterd follows it where
// giving up would lose work that clients wait for (its locks at start, its
// reading of records, its replies); rosterq, one lookup, says a failed step
// at once. A write of output (the log, the answer, a message) is no such
// step: write_all() waits only for room in a pipe that is full for now,
// and says any other failure.
#pragma once

#include <cstdint>

// Whether a failure with `error` may pass if the step is tried again: an
// interrupted call, no memory, descriptors, buffers or locks for now, a FIFO
// full or empty for now, an I/O error or a full disk that may clear. Such a
// step is tried again against its deadline; any other failure lasts.
bool transient(int error);

// A run of failures of one step, each of which may pass: the step is tried
// again while they have lasted less than the step's bound. Set it back to
// {} when the step succeeds.
struct retry_t {
    std::int64_t since = -1;  // when the run began, in ms of the monotonic clock
};
// Whether the step that just failed with `error` may be tried again: a
// failure that passes, within `bound_ms` of the first of its run (so never,
// with a bound of 0).
bool may_retry(retry_t &run, int error, int bound_ms);
// How long to wait before such a step is tried again.
constexpr int retry_pause_ms = 10;
