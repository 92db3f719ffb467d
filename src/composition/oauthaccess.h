#pragma once

// The program's side of the OAuth 2.0 sign-in: the client's configuration from the settings,
// where the authorization is kept (the credential store for the window, a file for the timer),
// and access tokens as the SMTP transport asks for them.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "config/credentialstore.h"
#include "config/settings.h"
#include "mail/sendoutcome.h"
#include "oauth/accesstokens.h"
#include "oauth/endpoints.h"
#include "oauth/oautherror.h"
#include "oauth/tokenstore.h"

namespace lembrix::composition {

// The client's configuration from the OAUTH2… settings. Throws oauth::OAuthError (Config)
// naming a provider or flow word it does not know.
[[nodiscard]] oauth::Config oauthConfig(const config::Settings& settings);

// The credential store's entries: the authorization of the SMTP user at the SMTP server, as the
// passwords are keyed, and the client secret of the application flow.
[[nodiscard]] std::string grantKey(const config::Settings& settings);
[[nodiscard]] std::string clientSecretKey(const config::Settings& settings);

// The authorization in the credential store; refreshes are serialised by flock on lockFile,
// which the window and a timer running as the same user share.
[[nodiscard]] std::unique_ptr<oauth::TokenStore> credentialTokenStore(
    const config::CredentialStore& store, const config::Settings& settings,
    std::filesystem::path lockFile);

// The failure of a run whose access token could not be had: a sign-in that no longer holds,
// or settings that cannot work, are a failed login; an endpoint that fails is the transport's.
[[nodiscard]] mail::Failure tokenFailure(const oauth::OAuthError& error);

// An access token for the SMTP login, or why there is none.
struct TokenResult {
    std::string token;
    std::optional<mail::Failure> failure;
};
// `refresh`: the server refused the token handed out before.
using AccessTokenHook = std::function<TokenResult(bool refresh)>;

// Where a program keeps the authorization of these settings.
using TokenStoreFactory =
    std::function<std::unique_ptr<oauth::TokenStore>(const config::Settings&)>;

// The access tokens of one run (or one test e-mail), made when first asked for: the settings'
// client, the program's store, the client secret of the application flow. Every failure is a
// value, never an exception.
class RunTokens {
  public:
    RunTokens(config::Settings settings, TokenStoreFactory stores, std::string clientSecret,
              std::function<void()> pump = {});
    RunTokens(const RunTokens&) = delete;
    RunTokens& operator=(const RunTokens&) = delete;

    // Whether the caller gave up: a request to the provider in progress then ends at once.
    void setCancelled(std::function<bool()> cancelled) { cancelled_ = std::move(cancelled); }

    [[nodiscard]] TokenResult get(bool refresh);
    [[nodiscard]] AccessTokenHook hook() {
        return [this](bool refresh) { return get(refresh); };
    }

  private:
    config::Settings settings_;
    TokenStoreFactory stores_;
    std::string clientSecret_;
    std::function<void()> pump_;
    std::function<bool()> cancelled_;
    std::unique_ptr<oauth::TokenStore> store_;
    std::unique_ptr<oauth::AccessTokens> tokens_;
};

}  // namespace lembrix::composition
