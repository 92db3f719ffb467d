#pragma once

// What a refusal means, decided by the command it answers and the reply's code and enhanced
// status alone: how far the failure reaches (scope) and whether trying later can help (kind).
// No reply text is read to decide. A pure value, so every reply is checked without a socket.

#include <cstdint>
#include <string_view>

#include "smtp/smtpreply.h"

namespace lembrix::smtp {

// How far a failure reaches, which is what a caller decides on.
enum class FailureScope : std::uint8_t {
    Reminder,   // this message only: an address refused before sending, its MAIL, RCPT or DATA
    Session,    // the open dialogue: the connection dropped, or the server closes it (421)
    Login,      // greeting, EHLO/HELO or AUTH refused: no message can go on this login
    Transport,  // connect, TLS (STARTTLS included) and time-outs
    Local,      // the settings, or the caller holding the message back: nothing was handed over
};

enum class FailureKind : std::uint8_t {
    Permanent,  // 5xx, or a refusal that would meet the same text again
    Temporary,  // 4xx, a dropped connection, a time-out
    Throttled,  // the server asks the sender to slow down (see classifyReply)
};

// The command a reply answers. Greeting is the server's first reply; EndOfData the reply to the
// "." that hands the message over.
enum class SmtpStep : std::uint8_t {
    Connect,
    Greeting,
    Ehlo,
    StartTls,
    Auth,
    MailFrom,
    Recipient,
    Data,
    EndOfData,
    Reset,
    Quit,
};

struct Verdict {
    FailureScope scope = FailureScope::Local;
    FailureKind kind = FailureKind::Permanent;

    friend bool operator==(const Verdict&, const Verdict&) = default;
};

// The verdict on a reply that refused `step` (code is the three-digit reply code, 0 when no reply
// was read; enhanced its status, all 0 when it has none). Throttled is only a 421 at any step, or
// a 4.7.x reply to the greeting, EHLO, MAIL FROM or the end of data (a provider's sender-level
// limit); a 4xx to one RCPT is that message's temporary failure, and 454 to STARTTLS or AUTH is a
// TLS or login failure. A refused greeting or EHLO is the login's, 530 to MAIL or RCPT too (the
// server wants a login first); RSET and QUIT are the session's. Without a reply (code 0) the
// connection is gone: Session, Temporary, or Transport before it stood (Connect, StartTls). A
// reply that never came within the time-out is not decided here: the client that waited knows.
[[nodiscard]] Verdict classifyReply(SmtpStep step, int code, const EnhancedStatus& enhanced);

[[nodiscard]] std::string_view scopeName(FailureScope scope);
[[nodiscard]] std::string_view kindName(FailureKind kind);
[[nodiscard]] std::string_view stepName(SmtpStep step);

}  // namespace lembrix::smtp
