#pragma once

// The one outcome of sending one message: accepted, with what the server said when it took it,
// or failed, with how far the failure reaches and whether trying later can help. It is decided
// where each reply is read, by the command the reply answers; a caller decides from this value
// alone, never from an error text.

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "smtp/verdict.h"

namespace lembrix::mail {

using smtp::FailureKind;
using smtp::FailureScope;
using smtp::SmtpStep;

// The server took the message. Nothing said after that (QUIT's reply, a closed connection)
// turns it into a failure; it may leave a warning.
struct Accepted {
    // The final reply to the end of data, e.g. "250 2.0.0 Ok: queued as 4Bx3c"; its text carries
    // the provider's queue id.
    std::string reply;
    // The message's Message-ID, angle brackets included.
    std::string messageId;
    // The envelope recipients the server took, in the order they were named.
    std::vector<std::string> recipients;
    // What went wrong after the server took the message; empty when nothing did.
    std::string warning;
};

struct Failure {
    FailureScope scope = FailureScope::Local;
    FailureKind kind = FailureKind::Permanent;
    // The step that failed; Connect for failures before any reply (and for local ones).
    SmtpStep step = SmtpStep::Connect;
    // The whole error text, as a log line or message box shows it.
    std::string message;
    // The server's reply code and its last line; 0 and empty when no reply was read.
    int replyCode = 0;
    std::string reply;
    // A wait for the server ran out (connect, TLS handshake or a reply).
    bool timedOut = false;
    // An OAuth 2.0 login was refused because of the access token itself (invalid or expired, as
    // smtp::SmtpClient::tokenRefused() decides): the caller may refresh the token once and send
    // again, which logs in on a new connection. Always false with a password.
    bool tokenRefused = false;
};

class SendOutcome {
  public:
    // A failure of scope Local with an empty message, until a send decides otherwise.
    SendOutcome() : value_(Failure{}) {}
    static SendOutcome accepted(Accepted value) { return SendOutcome(std::move(value)); }
    static SendOutcome failed(Failure value) { return SendOutcome(std::move(value)); }

    [[nodiscard]] bool isAccepted() const { return std::holds_alternative<Accepted>(value_); }
    // Only for an accepted outcome / only for a failed one.
    [[nodiscard]] const Accepted& acceptance() const { return std::get<Accepted>(value_); }
    [[nodiscard]] const Failure& failure() const { return std::get<Failure>(value_); }
    [[nodiscard]] Accepted& acceptance() { return std::get<Accepted>(value_); }
    [[nodiscard]] Failure& failure() { return std::get<Failure>(value_); }

  private:
    explicit SendOutcome(Accepted value) : value_(std::move(value)) {}
    explicit SendOutcome(Failure value) : value_(std::move(value)) {}

    std::variant<Accepted, Failure> value_;
};

}  // namespace lembrix::mail
