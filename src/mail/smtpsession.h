#pragma once

// One SMTP dialogue kept open across the messages of a run. The first message logs in; each
// later one begins with RSET on the same connection. A message that fails ends the dialogue, and
// a server that closed it in between (or refused the RSET, or answered 421) fails the RSET:
// either way the next message connects and logs in again. A server that falls silent at RSET
// fails that message as the transport's time-out, after one wait, with no new login. Ending the
// session says QUIT.

#include <cstdint>
#include <string>

#include "smtp/smtpclient.h"

namespace lembrix::mail {

class SmtpSession {
  public:
    // With pipelining, a server that offers PIPELINING gets MAIL, RCPT and DATA in one write.
    explicit SmtpSession(bool pipelining = false);
    SmtpSession(const SmtpSession&) = delete;
    SmtpSession& operator=(const SmtpSession&) = delete;
    // Ends the dialogue (end()).
    ~SmtpSession();

    // The client every message of the session goes through; its connection and TLS settings
    // (CA file, trace hook) are set here.
    [[nodiscard]] smtp::SmtpClient& client() { return client_; }
    [[nodiscard]] const smtp::SmtpClient& client() const { return client_; }
    [[nodiscard]] bool pipelining() const { return pipelining_; }

    // Whether a message with these login settings can go on the open dialogue: the session
    // logged in with the same settings and the connection has not failed since.
    [[nodiscard]] bool usableFor(const std::string& loginSettings) const;
    // The dialogue logged in with these settings.
    void loggedIn(std::string loginSettings);

    // Connections made (logins that succeeded) and messages taken, for the caller's report.
    [[nodiscard]] int logins() const { return logins_; }
    [[nodiscard]] int messages() const { return messages_; }
    void messageTaken() { ++messages_; }

    // QUIT and close, when the dialogue is still open; a group sent ahead that waits for its
    // message's data drops the connection instead, and the server discards it.
    void end();

  private:
    smtp::SmtpClient client_;
    bool pipelining_;
    std::string loginSettings_;
    int logins_ = 0;
    int messages_ = 0;
};

}  // namespace lembrix::mail
