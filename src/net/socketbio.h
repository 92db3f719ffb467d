#pragma once

// A BIO over a connected socket handle for OpenSSL connections. OpenSSL's own socket BIO writes
// with write(2), which raises SIGPIPE when the peer has gone; this one sends with MSG_NOSIGNAL,
// so that such a write fails with EPIPE like any other error and never ends the process.
// Ignoring SIGPIPE process-wide instead would change the behaviour of the whole program.

struct bio_st;

namespace lembrix::net {

// A new BIO reading and writing handle, which stays owned by the caller (freeing the BIO does
// not close it); none when the library cannot make one. With waits false neither a read nor a
// write waits, also on a blocking handle: when nothing is there to read, or no room to write,
// the library reports "wants to read" or "wants to write" and the caller waits for the handle
// with its own time-out.
[[nodiscard]] bio_st* newSocketBio(int handle, bool waits);

}  // namespace lembrix::net
