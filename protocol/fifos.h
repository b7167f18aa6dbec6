// The files of the exchange and what both programs hold to of them: the
// working directory that they trust, the locks that say who holds a FIFO,
// which file a reply may go into, and the mark of a reply FIFO, which its
// record carries and a drop moves. roster-protocol(7) says what each buys.
#pragma once

#include "request.h"

#include <sys/stat.h>

// Opens the working directory and returns its descriptor, once it is one in
// which no other user can rename or remove our files: not writable by group
// or others, by its mode or by what its ACL grants, unless it is sticky (as
// /tmp is), and owned by us or by root.
// Otherwise says why and what to do, and exits 2.
int open_trusted_directory();

// The locks, all flock(2), which only the FIFO's own user can take, since
// only that user can open it: rosterd holds an exclusive lock on its
// "requests.fifo" for its whole run, and on its directory, and rosterq on
// its reply FIFO. A client waits for a server that holds its lock as long
// as it does. A server answers a marked record only while its rosterq
// holds the lock, and a record without the mark never into a FIFO held so,
// keeping a shared lock while it writes; rosterq empties its FIFO once it
// has the lock. A peer that takes none is still served; a lock only makes
// a judgement surer.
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

// Takes an exclusive lock on `fd` within `bound_ms`: tried again while
// another holds a lock, or it fails for a passing reason. False with errno
// set, EWOULDBLOCK where another holds it still.
bool lock_within(int fd, int bound_ms);

// Marks the reply FIFO `fd`, and gives the identity its records carry: a
// modification time that no later FIFO of its name shares, even on a
// reused inode of a file system that keeps whole seconds. False with errno
// set.
bool mark_reply_fifo(int fd, reply_identity_t &identity);

// Tells the client of the reply FIFO `fd` that no reply will come: its
// modification time goes to 0 s and 0 ns (the drop mark, which no mark of a
// client is), so that its times no longer match the identity it sent, which
// it watches, and it can tell a drop from another change. False with errno
// set.
bool unmark_reply_fifo(int fd);

// Whether the file `st` bears the drop mark.
bool is_drop_mark(const struct stat &st);

// Why no reply may be written into the file `st`, or null: it must be a FIFO
// of the server's own user, which also owns the request FIFO `requests`;
// never that FIFO itself, whose reader is the server; and, where the record
// carries an identity, the very FIFO it names.
const char *unfit_reply_fifo(const struct stat &st, const struct stat &requests,
                             const reply_identity_t *expected);
