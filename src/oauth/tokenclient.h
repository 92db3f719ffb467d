#pragma once

// The requests of the OAuth 2.0 client to the authorization server's endpoints and the reading
// of their answers. Internal to the OAuth client.

#include <chrono>
#include <cstdint>
#include <string>
#include <variant>

#include "oauth/endpoints.h"
#include "oauth/httpexchange.h"
#include "oauth/signin.h"
#include "oauth/tokenstore.h"

namespace lembrix::oauth::detail {

// An OAuth error answer (RFC 6749 §5.2, RFC 8628 §3.5), its texts made printable and short.
struct Refusal {
    int status = 0;
    std::string error;
    std::string description;
};

// "HTTP 400: invalid_client: the description" (the description only when given).
[[nodiscard]] std::string refusalText(const Refusal& refusal);

// Who signed in, from the id_token's payload (email, preferred_username, upn); empty when it
// has none. The token came straight from the token endpoint, over TLS: its signature is not
// what vouches for it, and the name is only shown.
[[nodiscard]] std::string accountFromIdToken(const std::string& idToken);

struct DeviceStart {
    std::string deviceCode;
    DevicePrompt prompt;
    std::chrono::seconds interval{5};
};

class TokenClient {
  public:
    TokenClient(const Config& config, Endpoints endpoints, std::string clientSecret,
                Waiting waiting);

    // A refresh of current; the new refresh token when one came, else the old. Throws
    // OAuthError::invalidGrant() when the provider refuses the grant.
    [[nodiscard]] Grant refresh(const Grant& current);
    [[nodiscard]] Grant exchangeCode(const std::string& code, const std::string& redirectUri,
                                     const std::string& verifier);
    [[nodiscard]] Grant clientCredentials();
    [[nodiscard]] DeviceStart startDevice();
    // The grant, or the refusal for the caller to read (authorization_pending, slow_down, ...).
    [[nodiscard]] std::variant<Grant, Refusal> pollDevice(const std::string& deviceCode);
    // Throws OAuthError (Endpoint) when the revocation endpoint did not confirm.
    void revoke(const std::string& refreshToken);

    [[nodiscard]] const Endpoints& endpoints() const { return endpoints_; }

  private:
    [[nodiscard]] Form clientForm() const;
    [[nodiscard]] std::variant<Grant, Refusal> tokenRequest(Form form, const Grant* previous);
    [[noreturn]] void refused(const Refusal& refusal, const std::string& doing) const;

    Provider provider_;
    std::string clientId_;
    Endpoints endpoints_;
    std::string clientSecret_;
    Waiting waiting_;
};

}  // namespace lembrix::oauth::detail
