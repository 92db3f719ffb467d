#pragma once

// Why a TLS handshake failed, in the operator's words (Portuguese): the certificate verdict, a
// server that answered in plain text, a server without TLS 1.2 or later, silence, or the
// library's own words when none of these.

#include <string>

#include "net/tcpsocket.h"

namespace lembrix::net {

// After a failed sslDoConnect() on socket: one sentence naming the cause, without a final full
// stop. Empty when the last sslDoConnect() did not fail.
[[nodiscard]] std::string tlsFailureCause(const TcpSocket& socket);

// After a failed sslDoConnect(): the server's first bytes were not a TLS record, as when an SMTP
// server greets in plain text on a port that expects STARTTLS.
[[nodiscard]] bool tlsPeerAnsweredInPlaintext(const TcpSocket& socket);

}  // namespace lembrix::net
