/*
 * Hands out OAuth 2.0 access tokens. The application flow keeps a client-credentials grant in
 * memory. The other flows read the grant from the token store and refresh it through a TokenClient
 * under the store's lock, saving the result before it is handed out. handOut records the last
 * token given, which a forced refresh compares with the stored one to tell whether another process
 * already renewed it.
 */
#include "oauth/accesstokens.h"

#include <ctime>

#include "oauth/oautherror.h"
#include "oauth/tokenclient.h"

namespace lembrix::oauth {

namespace {

// True only for an access token with more than kMinimumLifeSeconds left: expiring at now + 60
// gives 60 > 60, false, so it is refreshed; at now + 61 it lasts.
bool lasts(const Grant& grant) {
    return !grant.accessToken.empty() &&
           grant.accessExpiresAt - static_cast<std::int64_t>(std::time(nullptr)) >
               AccessTokens::kMinimumLifeSeconds;
}

OAuthError notSignedIn(const TokenStore& store) {
    return {OAuthError::Kind::NotSignedIn,
            "Não há autorização OAuth 2.0 guardada em " + store.where() +
                ": entre (Configurações → Entrar ou `lembrix-dispatch --oauth-login`)."};
}

}  // namespace

AccessTokens::AccessTokens(Config config, TokenStore& store, std::string clientSecret)
    : config_(std::move(config)),
      endpoints_(resolve(config_)),
      store_(store),
      clientSecret_(std::move(clientSecret)) {
    // Checked after the endpoints are resolved, since endpoints_ is built from config_ in the
    // initializer list, which relies on config_ being declared first.
    if (config_.flow == Flow::Application && clientSecret_.empty()) {
        throw OAuthError(OAuthError::Kind::Config,
                         "O fluxo APLICATIVO precisa do segredo do cliente.");
    }
}

void AccessTokens::setHooks(std::function<bool()> cancelled, std::function<void()> pump) {
    cancelled_ = std::move(cancelled);
    pump_ = std::move(pump);
}

std::string AccessTokens::handOut(const Grant& grant) {
    handedOut_ = grant.accessToken;
    account_ = grant.account;
    return handedOut_;
}

std::string AccessTokens::accessToken() {
    if (config_.flow == Flow::Application) {
        return applicationToken(false);
    }
    const std::optional<Grant> grant = store_.load();
    // A grant with neither token counts as no sign-in; an expired access token with a refresh
    // token goes on to a refresh.
    if (!grant || (grant->refreshToken.empty() && grant->accessToken.empty())) {
        throw notSignedIn(store_);
    }
    if (lasts(*grant)) {
        return handOut(*grant);
    }
    return refreshUnderLock(false);
}

std::string AccessTokens::refreshedAccessToken() {
    if (config_.flow == Flow::Application) {
        return applicationToken(true);
    }
    return refreshUnderLock(true);
}

std::string AccessTokens::applicationToken(bool forced) {
    // forced drops the kept token even while it lasts; the new grant replaces it for this object
    // only, never in the store.
    if (forced || !lasts(application_)) {
        detail::TokenClient client(
            config_, endpoints_, clientSecret_,
            {config_.limits.connect, config_.limits.exchange, cancelled_, pump_});
        application_ = client.clientCredentials();
    }
    return handOut(application_);
}

std::string AccessTokens::refreshUnderLock(bool forced) {
    const auto held = store_.lock();
    // Read again: another process may have refreshed (and rotated) while this one waited.
    const std::optional<Grant> current = store_.load();
    if (!current || (current->refreshToken.empty() && current->accessToken.empty())) {
        throw notSignedIn(store_);
    }
    // When forced, the stored token is taken only if it differs from the one handed out, meaning
    // another process renewed it; with nothing handed out yet, a forced call always refreshes.
    if (lasts(*current) &&
        (!forced || (!handedOut_.empty() && current->accessToken != handedOut_))) {
        return handOut(*current);
    }
    if (current->refreshToken.empty()) {
        throw notSignedIn(store_);
    }

    detail::TokenClient client(
        config_, endpoints_, clientSecret_,
        {config_.limits.connect, config_.limits.exchange, cancelled_, pump_});
    const Grant renewed = client.refresh(*current);
    try {
        store_.save(renewed);
    } catch (const OAuthError& error) {
        if (renewed.refreshToken != current->refreshToken) {
            // The stored refresh token is spent: a provider that sees it again may revoke the
            // whole grant. Nothing may go out on a token whose successor is lost.
            throw OAuthError(OAuthError::Kind::Store,
                             "O provedor trocou a autorização OAuth 2.0, mas a nova não pôde ser "
                             "guardada; nada será enviado. Corrija a gravação em " +
                                 store_.where() + " e entre de novo. Causa: " + error.what());
        }
        // The refresh token did not change: only this access token goes uncached.
    }
    // Also reached when the save failed but the refresh token was unchanged.
    return handOut(renewed);
}

}  // namespace lembrix::oauth
