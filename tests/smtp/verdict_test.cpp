// The verdict on a refusal, decided by the step it answers and the reply's code and enhanced
// status alone: one row per reply a server may really give.

#include <gtest/gtest.h>

#include <string>

#include "smtp/smtpreply.h"
#include "smtp/verdict.h"

namespace lembrix::smtp {
namespace {

using enum FailureScope;
using enum FailureKind;

struct Row {
    SmtpStep step;
    const char* reply;  // the reply line, its code and enhanced status read as the client reads
    FailureScope scope;
    FailureKind kind;
};

const Row kRows[] = {
    // The greeting and EHLO: a refusal is the login's, unless the server throttles.
    {SmtpStep::Greeting, "554 5.3.2 No SMTP service here", Login, Permanent},
    {SmtpStep::Greeting, "450 4.3.2 Service busy", Login, Temporary},
    {SmtpStep::Greeting, "421 4.7.0 Too many connections from your host", Session, Throttled},
    {SmtpStep::Greeting, "421 server.test closing", Session, Throttled},
    {SmtpStep::Greeting, "451 4.7.500 Server busy, try again later", Session, Throttled},
    {SmtpStep::Ehlo, "554 5.7.1 Access denied", Login, Permanent},
    {SmtpStep::Ehlo, "502 5.5.2 Command not implemented", Login, Permanent},
    {SmtpStep::Ehlo, "451 4.3.0 Temporary failure", Login, Temporary},
    {SmtpStep::Ehlo, "421 4.7.0 Try again later", Session, Throttled},
    {SmtpStep::Ehlo, "450 4.7.1 Client host rejected: too many connections", Session, Throttled},
    // STARTTLS: the TLS transport's.
    {SmtpStep::StartTls, "454 4.7.0 TLS not available due to local problem", Transport, Temporary},
    {SmtpStep::StartTls, "501 5.5.4 Syntax error", Transport, Permanent},
    {SmtpStep::StartTls, "421 4.3.2 Service shutting down", Session, Throttled},
    // AUTH: the login's, temporary or not; a 4.7.x there is no sending limit.
    {SmtpStep::Auth, "535 5.7.8 Authentication credentials invalid", Login, Permanent},
    {SmtpStep::Auth, "454 4.7.0 Temporary authentication failure", Login, Temporary},
    {SmtpStep::Auth, "534 5.7.9 Authentication mechanism is too weak", Login, Permanent},
    {SmtpStep::Auth, "421 4.7.0 Too many failed logins", Session, Throttled},
    // MAIL FROM: this message's, a sender's limit, or a login that is missing.
    {SmtpStep::MailFrom, "553 5.7.1 Sender address rejected: not owned by user", Reminder,
     Permanent},
    {SmtpStep::MailFrom, "451 4.3.0 Temporary lookup failure", Reminder, Temporary},
    {SmtpStep::MailFrom, "450 4.7.1 Error: too much mail from 192.0.2.7", Session, Throttled},
    {SmtpStep::MailFrom, "451 4.7.1 Sending rate exceeded, try later", Session, Throttled},
    {SmtpStep::MailFrom, "530 5.7.0 Must issue a STARTTLS command first", Login, Permanent},
    {SmtpStep::MailFrom, "530 5.7.0 Authentication required", Login, Permanent},
    {SmtpStep::MailFrom, "421 4.7.0 Too many messages, closing connection", Session, Throttled},
    // RCPT TO: always this message's, even a 4.7.x, except a 421 or a missing login.
    {SmtpStep::Recipient, "550 5.1.1 <a@b.test>: Recipient address rejected", Reminder, Permanent},
    {SmtpStep::Recipient, "450 4.7.1 <a@b.test>: Recipient address rejected: Access denied",
     Reminder, Temporary},
    {SmtpStep::Recipient, "450 4.2.0 <a@b.test>: mailbox full", Reminder, Temporary},
    {SmtpStep::Recipient, "452 4.5.3 Too many recipients", Reminder, Temporary},
    {SmtpStep::Recipient, "550 5.7.1 Relay access denied", Reminder, Permanent},
    {SmtpStep::Recipient, "530 5.7.0 Authentication required", Login, Permanent},
    {SmtpStep::Recipient, "421 4.7.0 Too many messages, closing connection", Session, Throttled},
    // DATA and the end of data: this message's, or a sender's limit once it was handed over.
    {SmtpStep::Data, "554 5.5.1 Error: no valid recipients", Reminder, Permanent},
    {SmtpStep::Data, "451 4.3.0 Try again", Reminder, Temporary},
    {SmtpStep::Data, "450 4.7.1 Not now", Reminder, Temporary},
    {SmtpStep::Data, "421 4.4.2 Timeout, closing", Session, Throttled},
    {SmtpStep::EndOfData, "552 5.3.4 Message too big", Reminder, Permanent},
    {SmtpStep::EndOfData, "554 5.7.1 Message rejected as spam", Reminder, Permanent},
    {SmtpStep::EndOfData, "451 4.3.0 Queue file write error", Reminder, Temporary},
    {SmtpStep::EndOfData, "451 4.7.1 Too many messages, slow down", Session, Throttled},
    {SmtpStep::EndOfData, "421 4.7.0 Too many messages, closing connection", Session, Throttled},
    // RSET and QUIT: the session's.
    {SmtpStep::Reset, "500 5.5.1 Command unrecognized", Session, Permanent},
    {SmtpStep::Reset, "421 4.4.2 Idle timeout, closing", Session, Throttled},
    {SmtpStep::Quit, "451 4.3.0 Try again", Session, Temporary},
    {SmtpStep::Quit, "421 4.7.0 closing", Session, Throttled},
    // A reply without an enhanced status, or out of the protocol.
    {SmtpStep::MailFrom, "451 Requested action aborted", Reminder, Temporary},
    {SmtpStep::Recipient, "354 go ahead", Reminder, Permanent},
    {SmtpStep::Greeting, "250 not a greeting", Login, Permanent},
    // No reply at all: the connection is gone.
    {SmtpStep::Greeting, "", Session, Temporary},
    {SmtpStep::Recipient, "", Session, Temporary},
    {SmtpStep::EndOfData, "", Session, Temporary},
    {SmtpStep::Reset, "", Session, Temporary},
    {SmtpStep::StartTls, "", Transport, Temporary},
    {SmtpStep::Connect, "", Transport, Temporary},
};

TEST(Verdict, OfEachReplyByTheStepItAnswers) {
    for (const Row& row : kRows) {
        const std::string line = row.reply;
        const Verdict verdict =
            classifyReply(row.step, replyCodeOf(line), parseEnhancedStatus(line));
        EXPECT_EQ(verdict, (Verdict{row.scope, row.kind}))
            << stepName(row.step) << " answered \"" << line << "\": " << scopeName(verdict.scope)
            << ", " << kindName(verdict.kind);
    }
}

// A 421 closes the channel whatever it answers; a 4.7.x limits the sender only where the sender
// is judged, never at one recipient, STARTTLS or AUTH.
TEST(Verdict, ThrottledOnlyFor421AndSenderLevelLimits) {
    const SmtpStep steps[] = {SmtpStep::Greeting, SmtpStep::Ehlo,      SmtpStep::StartTls,
                              SmtpStep::Auth,     SmtpStep::MailFrom,  SmtpStep::Recipient,
                              SmtpStep::Data,     SmtpStep::EndOfData, SmtpStep::Reset,
                              SmtpStep::Quit};
    for (const SmtpStep step : steps) {
        EXPECT_EQ(classifyReply(step, 421, {}), (Verdict{Session, Throttled})) << stepName(step);
        const bool senderLevel = step == SmtpStep::Greeting || step == SmtpStep::Ehlo ||
                                 step == SmtpStep::MailFrom || step == SmtpStep::EndOfData;
        EXPECT_EQ(classifyReply(step, 450, {4, 7, 1}).kind == Throttled, senderLevel)
            << stepName(step);
        // A permanent policy refusal never asks to slow down.
        EXPECT_NE(classifyReply(step, 550, {5, 7, 1}).kind, Throttled) << stepName(step);
        // Nor does a 4xx whose enhanced status is of another subject, or of class 5.
        EXPECT_NE(classifyReply(step, 451, {4, 3, 0}).kind, Throttled) << stepName(step);
        EXPECT_NE(classifyReply(step, 451, {5, 7, 1}).kind, Throttled) << stepName(step);
    }
}

}  // namespace
}  // namespace lembrix::smtp
