#pragma once

// One HTTP exchange with an endpoint of the authorization server, made synchronous for the
// caller: a nested event loop bounded by timers, cancellable, pumping the caller's events.
// Internal to the OAuth client.

#include <QByteArray>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace lembrix::oauth::detail {

struct Waiting {
    std::chrono::milliseconds connect{10'000};   // to reach the endpoint (TCP and TLS)
    std::chrono::milliseconds exchange{30'000};  // from the start to the whole answer
    std::function<bool()> cancelled;             // polled often; true ends the wait
    std::function<void()> pump;                  // the caller's events between waits
};

using Form = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer {
    int status = 0;
    QByteArray body;
    QByteArray contentType;
};

// application/x-www-form-urlencoded, every byte outside the unreserved set percent-encoded
// (a '+' in a token must not become a blank).
[[nodiscard]] QByteArray formBody(const Form& form);

// POSTs the form to url and returns the answer, whatever its HTTP status; redirects are not
// followed (they come back as 3xx answers). Throws OAuthError: Cancelled, or Endpoint with a
// Portuguese cause naming `what` ("o endpoint de token") and the URL without its query.
// Needs the Qt application object. The certificates are checked against the system's CAs,
// plus those of SSL_CERT_FILE and SSL_CERT_DIR when set.
[[nodiscard]] HttpAnswer postForm(const std::string& url, const Form& form, const Waiting& waiting,
                                  const std::string& what);

// Lets duration pass with the events processed and the pump called; throws OAuthError
// (Cancelled) when the operator cancels meanwhile.
void pause(std::chrono::milliseconds duration, const Waiting& waiting);

[[noreturn]] void throwCancelled();

// Throws OAuthError (Config) when there is no Qt application object to run event loops on.
void requireApplication();

// Throws OAuthError (Endpoint): "Não foi possível usar <what> (<url>): <cause>."
[[noreturn]] void endpointFailure(const std::string& what, const std::string& url,
                                  const std::string& cause);

// The URL as messages show it: without its query or fragment.
[[nodiscard]] std::string urlForMessage(const std::string& url);

}  // namespace lembrix::oauth::detail
