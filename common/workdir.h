// The working directory, where both programs make and find their FIFOs: the
// boundary of what they trust.
#pragma once

// Opens the working directory and returns its descriptor, once it is one in
// which no other user can rename or remove our files: not writable by group
// or others unless it is sticky (as /tmp is), and owned by us or by root.
// Otherwise says why and what to do, and exits 2.
int open_trusted_directory();
