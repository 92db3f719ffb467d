#pragma once

// Access tokens for a run: the stored one while it lasts, else a refresh under the store's
// lock. Synchronous; needs the Qt application object.

#include <cstdint>
#include <functional>
#include <string>

#include "oauth/endpoints.h"
#include "oauth/tokenstore.h"

namespace lembrix::oauth {

class AccessTokens {
  public:
    // Resolves the endpoints at once: throws OAuthError (Config) for settings that cannot work.
    AccessTokens(Config config, TokenStore& store, std::string clientSecret = {});

    // For the window: cancellation (polled often) and its events between waits. Optional.
    void setHooks(std::function<bool()> cancelled, std::function<void()> pump);

    // The stored access token while it has more than a minute left; else a refresh under
    // store.lock(), reading the stored grant again once the lock is held (another process may
    // have refreshed meanwhile). A new refresh token in the answer is saved before the access
    // token is returned; when it cannot be saved this throws (Store) and nothing must be sent.
    // Application flow: a client-credentials token, kept for this object's life while it lasts.
    // Throws OAuthError: NotSignedIn, InvalidGrant (exactly kInvalidGrantMessage), Endpoint,
    // Store, Config, Cancelled.
    [[nodiscard]] std::string accessToken();

    // After the server refused the token: a forced refresh, under the same rules. A token that
    // another process stored meanwhile, other than the one handed out, is taken instead.
    [[nodiscard]] std::string refreshedAccessToken();

    // Who the token is for (from the sign-in), when known; empty before the first token.
    [[nodiscard]] const std::string& account() const { return account_; }

    // Tokens with at most this much life left are refreshed first.
    static constexpr std::int64_t kMinimumLifeSeconds = 60;

  private:
    [[nodiscard]] std::string refreshUnderLock(bool forced);
    [[nodiscard]] std::string applicationToken(bool forced);
    [[nodiscard]] std::string handOut(const Grant& grant);

    Config config_;
    Endpoints endpoints_;
    TokenStore& store_;
    std::string clientSecret_;
    std::function<bool()> cancelled_;
    std::function<void()> pump_;
    std::string handedOut_;
    std::string account_;
    Grant application_;
};

}  // namespace lembrix::oauth
