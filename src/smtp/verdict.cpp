#include "smtp/verdict.h"

namespace lembrix::smtp {

namespace {

// RFC 5321: "Service not available, closing transmission channel".
constexpr int kServiceClosing = 421;
// RFC 4954: the server wants a login before the transaction.
constexpr int kAuthenticationRequired = 530;

// A 4xx reply (RFC 5321: transient); anything else that refuses is taken as permanent.
FailureKind kindOf(int code) {
    return code / 100 == 4 ? FailureKind::Temporary : FailureKind::Permanent;
}

// RFC 3463: class 4 is transient, subject 7 the security or policy status. Answering the
// sender's greeting, introduction, envelope or handed-over message, it is a provider's limit on
// the sender ("too much mail", "try again later").
bool isSenderLimit(SmtpStep step, int code, const EnhancedStatus& enhanced) {
    const bool senderStep = step == SmtpStep::Greeting || step == SmtpStep::Ehlo ||
                            step == SmtpStep::MailFrom || step == SmtpStep::EndOfData;
    return senderStep && code / 100 == 4 && enhanced.code1 == 4 && enhanced.code2 == 7;
}

}  // namespace

Verdict classifyReply(SmtpStep step, int code, const EnhancedStatus& enhanced) {
    if (code == kServiceClosing || isSenderLimit(step, code, enhanced)) {
        return {FailureScope::Session, FailureKind::Throttled};
    }
    if (code == 0) {
        // No reply at all: before the connection stood, or the connection is gone.
        const bool transport = step == SmtpStep::Connect || step == SmtpStep::StartTls;
        return {transport ? FailureScope::Transport : FailureScope::Session,
                FailureKind::Temporary};
    }
    switch (step) {
        case SmtpStep::Connect:
        case SmtpStep::StartTls:
            return {FailureScope::Transport, kindOf(code)};
        case SmtpStep::Greeting:
        case SmtpStep::Ehlo:
        case SmtpStep::Auth:
            return {FailureScope::Login, kindOf(code)};
        case SmtpStep::MailFrom:
        case SmtpStep::Recipient:
            if (code == kAuthenticationRequired) {
                return {FailureScope::Login, FailureKind::Permanent};
            }
            return {FailureScope::Reminder, kindOf(code)};
        case SmtpStep::Data:
        case SmtpStep::EndOfData:
            return {FailureScope::Reminder, kindOf(code)};
        case SmtpStep::Reset:
        case SmtpStep::Quit:
            return {FailureScope::Session, kindOf(code)};
    }
    return {FailureScope::Session, kindOf(code)};
}

std::string_view scopeName(FailureScope scope) {
    switch (scope) {
        case FailureScope::Reminder:
            return "reminder";
        case FailureScope::Session:
            return "session";
        case FailureScope::Login:
            return "login";
        case FailureScope::Transport:
            return "transport";
        case FailureScope::Local:
            return "local";
    }
    return "?";
}

std::string_view kindName(FailureKind kind) {
    switch (kind) {
        case FailureKind::Permanent:
            return "permanent";
        case FailureKind::Temporary:
            return "temporary";
        case FailureKind::Throttled:
            return "throttled";
    }
    return "?";
}

std::string_view stepName(SmtpStep step) {
    switch (step) {
        case SmtpStep::Connect:
            return "connect";
        case SmtpStep::Greeting:
            return "greeting";
        case SmtpStep::Ehlo:
            return "EHLO";
        case SmtpStep::StartTls:
            return "STARTTLS";
        case SmtpStep::Auth:
            return "AUTH";
        case SmtpStep::MailFrom:
            return "MAIL FROM";
        case SmtpStep::Recipient:
            return "RCPT TO";
        case SmtpStep::Data:
            return "DATA";
        case SmtpStep::EndOfData:
            return "end of data";
        case SmtpStep::Reset:
            return "RSET";
        case SmtpStep::Quit:
            return "QUIT";
    }
    return "?";
}

}  // namespace lembrix::smtp
