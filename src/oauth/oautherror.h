#pragma once

// The one error type of the OAuth 2.0 client. Its message is Portuguese, for the operator, and
// never holds a token, a client secret, an authorization code or a PKCE verifier.

#include <string>

#include "textutil/error.h"

namespace lembrix::oauth {

class OAuthError : public Error {
  public:
    enum class Kind {
        InvalidGrant,  // the provider no longer honours the stored authorization: sign in again
        NotSignedIn,   // no authorization is stored
        Endpoint,      // an endpoint could not be used, or answered something unusable
        Store,         // the authorization could not be read, kept or removed
        Denied,        // the operator (or the provider) refused the sign-in
        Expired,       // the device code ran out before the sign-in was completed
        Cancelled,     // the operator cancelled
        TimedOut,      // nobody completed the sign-in in the browser in time
        Config,        // the settings cannot work (provider, flow, URLs, client)
    };

    OAuthError(Kind kind, const std::string& message);

    [[nodiscard]] Kind kind() const { return kind_; }

    // The error of an authorization that expired or was revoked, always with the same text.
    [[nodiscard]] static OAuthError invalidGrant();

  private:
    Kind kind_;
};

// The exact text of OAuthError::invalidGrant().
inline constexpr const char* kInvalidGrantMessage =
    "Autorização OAuth 2.0 expirada ou revogada: entre de novo (Configurações → Entrar ou "
    "`lembrix-dispatch --oauth-login`).";

}  // namespace lembrix::oauth
