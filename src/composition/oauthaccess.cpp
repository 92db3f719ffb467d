/*
 * Turns the OAUTH2 settings into an oauth::Config, keys the credential store's entries and wraps
 * that store as a token store, and hands out access tokens for a run. RunTokens::get builds its
 * AccessTokens on the first successful call, from oauthConfig and the store factory, and reuses
 * them afterwards. Every exception becomes a mail::Failure: tokenFailure maps the OAuthError kinds
 * to a scope and kind, and any other exception is treated as local.
 */
#include "composition/oauthaccess.h"

#include <utility>

#include "textutil/text.h"

namespace lembrix::composition {

using config::CredentialStore;
using config::OAuth2Settings;
using config::Settings;

oauth::Config oauthConfig(const Settings& settings) {
    const OAuth2Settings& s = settings.oauth2;
    oauth::Config config;
    // The provider is checked before the flow, so when both words are wrong only the provider is
    // reported.
    const std::optional<oauth::Provider> provider = oauth::parseProvider(s.provedor);
    if (!provider) {
        throw oauth::OAuthError(oauth::OAuthError::Kind::Config,
                                "OAUTH2PROVEDOR inválido: \"" +
                                    textutil::printableText(s.provedor) +
                                    "\" (use MICROSOFT, GOOGLE ou OUTRO).");
    }
    const std::optional<oauth::Flow> flow = oauth::parseFlow(s.fluxo);
    if (!flow) {
        throw oauth::OAuthError(oauth::OAuthError::Kind::Config,
                                "OAUTH2FLUXO inválido: \"" + textutil::printableText(s.fluxo) +
                                    "\" (use DISPOSITIVO, NAVEGADOR ou APLICATIVO).");
    }
    config.provider = *provider;
    config.flow = *flow;
    config.clientId = textutil::trim(s.cliente);
    config.tenant = textutil::trim(s.locatario);
    config.scope = textutil::trim(s.escopo);
    config.tokenUrl = textutil::trim(s.urlToken);
    config.deviceUrl = textutil::trim(s.urlDispositivo);
    config.authorizeUrl = textutil::trim(s.urlAutorizacao);
    config.revokeUrl = textutil::trim(s.urlRevogacao);
    return config;
}

std::string grantKey(const Settings& settings) {
    // Built from the untrimmed settings: usuarioEmail U and hostEmail H give oauth2-token:U@H.
    return "oauth2-token:" + settings.usuarioEmail + "@" + settings.hostEmail;
}

std::string clientSecretKey(const Settings& settings) {
    return "oauth2-client-secret:" + settings.oauth2.cliente;
}

std::unique_ptr<oauth::TokenStore> credentialTokenStore(const CredentialStore& store,
                                                        const Settings& settings,
                                                        std::filesystem::path lockFile) {
    const std::string key = grantKey(settings);
    // Only Unavailable throws; a write or remove with any other status goes by silently.
    const auto check = [](const CredentialStore::WriteResult& result) {
        if (result.status == CredentialStore::Status::Unavailable) {
            throw Error(result.error);
        }
    };
    return std::make_unique<oauth::SecretTokenStore>(
        [&store, key]() -> std::optional<std::string> {
            CredentialStore::ReadResult read = store.read(key);
            if (read.status == CredentialStore::Status::Unavailable) {
                throw Error(read.error);
            }
            // NotFound means nothing has been authorised yet, which reads as no stored token
            // rather than as an error.
            if (read.status == CredentialStore::Status::NotFound) {
                return std::nullopt;
            }
            return std::move(read.secret);
        },
        [&store, key, check](const std::string& text) { check(store.write(key, text)); },
        [&store, key, check]() { check(store.remove(key)); }, std::move(lockFile),
        "o cofre de senhas (" + key + ")");
}

mail::Failure tokenFailure(const oauth::OAuthError& error) {
    mail::Failure failure;
    failure.message = error.what();
    // Permanent is the default; only Endpoint and TimedOut become Temporary transport failures.
    // The default branch makes every other kind, Config and NotSignedIn included, a login failure.
    failure.kind = mail::FailureKind::Permanent;
    switch (error.kind()) {
        case oauth::OAuthError::Kind::Endpoint:
        case oauth::OAuthError::Kind::TimedOut:
            failure.scope = mail::FailureScope::Transport;
            failure.kind = mail::FailureKind::Temporary;
            break;
        case oauth::OAuthError::Kind::Store:
        case oauth::OAuthError::Kind::Cancelled:
            failure.scope = mail::FailureScope::Local;
            break;
        default:
            failure.scope = mail::FailureScope::Login;
            break;
    }
    return failure;
}

RunTokens::RunTokens(Settings settings, TokenStoreFactory stores, std::string clientSecret,
                     std::function<void()> pump)
    : settings_(std::move(settings)),
      stores_(std::move(stores)),
      clientSecret_(std::move(clientSecret)),
      pump_(std::move(pump)) {}

TokenResult RunTokens::get(bool refresh) {
    try {
        // Built only on the first call. If building throws, tokens_ stays null and the next call
        // starts again from the configuration.
        if (!tokens_) {
            const oauth::Config config = oauthConfig(settings_);
            if (!stores_) {
                throw oauth::OAuthError(oauth::OAuthError::Kind::NotSignedIn,
                                        "Não há onde guardar a autorização OAuth 2.0.");
            }
            store_ = stores_(settings_);
            tokens_ = std::make_unique<oauth::AccessTokens>(config, *store_, clientSecret_);
            tokens_->setHooks(cancelled_, pump_);
        }
        return {refresh ? tokens_->refreshedAccessToken() : tokens_->accessToken(), std::nullopt};
    } catch (const oauth::OAuthError& error) {
        return {{}, tokenFailure(error)};
    } catch (const std::exception& error) {
        // Any other exception becomes a Local failure, with its kind left at mail::Failure's
        // default.
        mail::Failure failure;
        failure.scope = mail::FailureScope::Local;
        failure.message = error.what();
        return {{}, std::move(failure)};
    }
}

}  // namespace lembrix::composition
