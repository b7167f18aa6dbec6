// The files of the exchange and what both programs hold to of them: the
// working directory that they trust, the locks that say who holds a FIFO,
// which file a reply may go into, and the mark of a reply FIFO, which its
// record carries and a drop moves. roster-protocol(7) says what each buys.
#pragma once

#include "request.h"

#include <sys/stat.h>

// Opens the working directory and returns its descriptor, once it is one
// into which no other user can make, rename or remove files: owned by us or
// by root, and writable by no group or others, by its mode or by what its
// ACL grants, sticky or not, and gives its status in `dir`. Otherwise says
// why and what to do, and exits 2.
int open_trusted_directory(struct stat &dir);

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

// What the wait for a lock waits out: any holder, and failures that pass
// (a starting server); or only the holder of a shared lock, a server
// writing into a reply FIFO (rosterq, which says any failure at once).
enum lock_wait_t { wait_out_any, wait_out_shared };

// Takes an exclusive lock on `fd` within `bound_ms`, waiting out what
// `rule` says. False with errno set: ETIMEDOUT where another held it for
// the whole bound, EWOULDBLOCK where, with wait_out_shared, another holds
// it exclusively, or the failure, where one that passes lasted the bound.
bool lock_within(int fd, int bound_ms, lock_wait_t rule);

// Marks the reply FIFO `fd`, and gives the identity its records carry: a
// modification time that no later FIFO of its name shares, even on a
// reused inode of a file system that keeps whole seconds. False with errno
// set.
bool mark_reply_fifo(int fd, reply_identity_t &identity);

// Tells the client of the reply FIFO at `path` that no reply will come: its
// modification time goes to 0 s and 0 ns (the drop mark, which no mark of a
// client is), so that its times no longer match the identity it sent, which
// it watches, and it can tell a drop from another change. Set as
// utimensat(2) finds `path` from `dir_fd` with `flags`, which opens
// nothing. False with errno set.
bool unmark_reply_fifo(int dir_fd, const char *path, int flags);

// Whether the file `st` bears the drop mark.
bool is_drop_mark(const struct stat &st);

// Why no reply may be written into the file `st`, or null: it must be a FIFO
// of the server's own user, which also owns the request FIFO `requests`;
// never that FIFO itself, whose reader is the server; and, where the record
// carries an identity, the very FIFO it names.
const char *unfit_reply_fifo(const struct stat &st, const struct stat &requests,
                             const reply_identity_t *expected);
