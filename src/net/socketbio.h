#pragma once

// A BIO over a connected socket handle for OpenSSL connections. OpenSSL's own socket BIO writes
// with write(2), which raises SIGPIPE when the peer has gone; this one sends with MSG_NOSIGNAL,
// so that such a write fails with EPIPE like any other error and never ends the process.

struct bio_st;

namespace lembrix::net {

// A new BIO reading and writing handle, which stays owned by the caller (freeing the BIO does
// not close it); none when the library cannot make one.
[[nodiscard]] bio_st* newSocketBio(int handle);

}  // namespace lembrix::net
