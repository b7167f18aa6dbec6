// The working directory, where both programs make and find their FIFOs: the
// boundary of what they trust, and the lock that a live server holds on it.
#pragma once

// Opens the working directory and returns its descriptor, once it is one in
// which no other user can rename or remove our files: not writable by group
// or others unless it is sticky (as /tmp is), and owned by us or by root.
// Otherwise says why and what to do, and exits 2.
int open_trusted_directory();

// A live rosterd holds an exclusive flock(2) on the directory for its whole
// run, so that whether a server lives is known without opening anything.
// Tried here with a shared lock that is released at once: a starting
// server rides out such a moment.
enum server_lock_t { no_server_lock, server_lock_held, server_lock_unknown };
server_lock_t test_server_lock(int dir_fd);  // errno set on server_lock_unknown
