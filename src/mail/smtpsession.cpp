#include "mail/smtpsession.h"

#include <utility>

namespace lembrix::mail {

SmtpSession::SmtpSession(bool pipelining) : pipelining_(pipelining) {}

SmtpSession::~SmtpSession() {
    end();
}

bool SmtpSession::usableFor(const std::string& loginSettings) const {
    return logins_ > 0 && loginSettings == loginSettings_ && client_.connected();
}

void SmtpSession::loggedIn(std::string loginSettings) {
    loginSettings_ = std::move(loginSettings);
    ++logins_;
}

void SmtpSession::end() {
    if (client_.groupSentAhead()) {
        // The server may be waiting for a message's data: no QUIT, the connection is dropped.
        client_.endDialogue();
    } else if (client_.connected()) {
        (void)client_.logout();
    }
    loginSettings_.clear();
}

}  // namespace lembrix::mail
