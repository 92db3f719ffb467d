#pragma once

// The browser flow's redirect target: a listener on 127.0.0.1 on a free port that answers the
// browser's one visit with a short page and keeps what the visit brought. Internal to the
// OAuth client.

#include <QByteArray>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "oauth/httpexchange.h"

class QTcpServer;
class QTcpSocket;

namespace lembrix::oauth::detail {

struct RedirectVisit {
    enum class Outcome {
        Code,        // the right state and a code
        Refused,     // the right state and an error (access_denied, ...)
        WrongState,  // a state other than ours, or none: not an answer to this sign-in
        NoCode,      // the right state, but neither a code nor an error
    };
    Outcome outcome = Outcome::NoCode;
    std::string code;
    std::string error;        // printable, short
    std::string description;  // printable, short
};

class LoopbackRedirect {
  public:
    // Listens at once; throws OAuthError (Endpoint) when no port can be had.
    LoopbackRedirect(std::string path, std::string expectedState);
    ~LoopbackRedirect();
    LoopbackRedirect(const LoopbackRedirect&) = delete;
    LoopbackRedirect& operator=(const LoopbackRedirect&) = delete;

    // http://127.0.0.1:PORT + path.
    [[nodiscard]] std::string redirectUri() const;

    // The first visit to the path (other paths get 404 and are not counted). Throws OAuthError:
    // TimedOut after `wait`, Cancelled when the operator cancels.
    [[nodiscard]] RedirectVisit await(std::chrono::milliseconds wait, const Waiting& waiting);

  private:
    void accept();
    void readFrom(QTcpSocket* socket);
    void respond(QTcpSocket* socket, int status, const std::string& text);
    [[nodiscard]] RedirectVisit judge(const QByteArray& target) const;

    std::unique_ptr<QTcpServer> server_;
    std::string path_;
    std::string state_;
    std::optional<RedirectVisit> visit_;
};

}  // namespace lembrix::oauth::detail
