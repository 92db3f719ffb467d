#pragma once

// Reminders to the mail server: each one written on a fresh message form, whose mail component
// sends it over its own connection, or over the run's one session (UMACONEXAO) that ends with
// QUIT when the run does. The run's connections resume TLS sessions from a cache of the
// transport's own, kept in memory for the run only.

#include <functional>
#include <memory>

#include "composition/oauthaccess.h"
#include "config/settings.h"
#include "mail/smtpsession.h"
#include "net/tlssessioncache.h"
#include "run/remindertransport.h"

namespace lembrix::messageform {
class MessageForm;
}

namespace lembrix::composition {

class SmtpTransport : public run::ReminderTransport {
  public:
    // `pump` runs right after each message the server took (the window's events).
    explicit SmtpTransport(config::Settings settings, std::function<void()> pump = {});
    ~SmtpTransport() override;
    SmtpTransport(const SmtpTransport&) = delete;
    SmtpTransport& operator=(const SmtpTransport&) = delete;

    // Sees the dialogue of every send, secrets masked (the test e-mail shows it).
    void setTraceHook(smtp::TraceHook hook) { trace_ = std::move(hook); }
    // With AUTENTICACAO=OAUTH2: where the access token of the login comes from. The run gets one
    // in begin(); a token the server refuses is refreshed once and the message sent again on a
    // new connection.
    void setAccessTokens(AccessTokenHook tokens) { tokens_ = std::move(tokens); }
    // A descriptor that another thread makes readable to end the dialogue in progress at once
    // (net::BaseSocket::setInterruptHandle); -1: none.
    void setInterruptHandle(int fd) { interrupt_ = fd; }
    // The TLS sessions of this transport's connections (empty at first).
    [[nodiscard]] const std::shared_ptr<net::TlsSessionCache>& tlsSessions() const {
        return tlsSessions_;
    }

    [[nodiscard]] std::optional<mail::Failure> begin() override;
    [[nodiscard]] std::optional<mail::SendOutcome> send(const run::Reminder& reminder,
                                                        const smtp::CommitGate& gate,
                                                        const run::Reminder* next) override;
    void end() override;

    // The form of one reminder, filled as the run fills it: recipients, subject, the mail
    // component's server settings and sender, the trade name and the grid texts.
    [[nodiscard]] static std::unique_ptr<messageform::MessageForm> fillForm(
        const config::Settings& settings, const run::Reminder& reminder);

  private:
    [[nodiscard]] mail::SendOutcome sendOnce(const run::Reminder& reminder,
                                             const smtp::CommitGate& gate,
                                             const run::Reminder* next);
    // The envelope a reminder's message will have (sender and recipient addresses), for the
    // session's group sent ahead; nothing when its recipient text would not make one.
    [[nodiscard]] std::optional<smtp::SmtpClient::NextEnvelope> envelopeOf(
        const run::Reminder& reminder) const;

    config::Settings settings_;
    std::function<void()> pump_;
    smtp::TraceHook trace_;
    AccessTokenHook tokens_;
    std::string token_;
    int interrupt_ = -1;
    std::shared_ptr<net::TlsSessionCache> tlsSessions_ = std::make_shared<net::TlsSessionCache>();
    std::shared_ptr<mail::SmtpSession> session_;
};

}  // namespace lembrix::composition
