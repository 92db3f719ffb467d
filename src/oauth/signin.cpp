/*
 * Runs the interactive OAuth 2.0 sign-ins and the sign-out on top of TokenClient and a TokenStore.
 * signIn builds one Waiting and one TokenClient per call and branches on config.flow. The device
 * flow polls the token endpoint until it gets a grant, a refusal or the code's deadline. The
 * browser flow opens a PKCE authorization URL and waits on a LoopbackRedirect for the code to
 * exchange. Only device and browser grants reach the store, and only after the interactive part
 * ends, so the lock is held for the save alone; signOut instead holds it across load, revocation
 * and removal.
 */
#include "oauth/signin.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <array>

#include "oauth/durationtext.h"
#include "oauth/loopbackredirect.h"
#include "oauth/oautherror.h"
#include "oauth/tokenclient.h"
#include "textutil/text.h"

namespace lembrix::oauth {

namespace {

using detail::Refusal;
using detail::TokenClient;
using detail::Waiting;

Waiting waitingFor(const Config& config, const SignInHooks& hooks) {
    // Bundles the connect and exchange limits with the cancel and pump hooks, so every request and
    // pause of one sign-in shares the same bounds.
    return {config.limits.connect, config.limits.exchange, hooks.cancelled, hooks.pump};
}

// 32 random bytes from the system's generator, base64url without padding: 43 characters, as
// RFC 7636 §4.1 recommends for the verifier.
std::string randomToken() {
    // Eight 32-bit words make 32 bytes, and base64url of 32 bytes without padding is ceil(256/6) =
    // 43 characters, for state and verifier alike.
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    const QByteArray bytes(reinterpret_cast<const char*>(words.data()),
                           static_cast<qsizetype>(sizeof words));
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::string challengeOf(const std::string& verifier) {
    // The S256 challenge is the SHA-256 of the verifier's text in base64url without padding, 43
    // characters for the 32-byte digest; the verifier itself travels only later, in exchangeCode.
    return QCryptographicHash::hash(QByteArray::fromStdString(verifier), QCryptographicHash::Sha256)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

void saveGrant(TokenStore& store, const Grant& grant) {
    // The lock object lives until the function returns, so the whole save runs under the store's
    // lock and no other holder can interleave a load, save or remove.
    const auto held = store.lock();
    store.save(grant);
}

Grant deviceSignIn(TokenClient& client, const SignInHooks& hooks, const Waiting& waiting) {
    // Checked before startDevice, so a missing hook fails without any request to the device
    // endpoint.
    if (!hooks.showCode) {
        throw OAuthError(OAuthError::Kind::Config,
                         "A entrada por dispositivo precisa mostrar o código a quem vai entrar.");
    }
    const detail::DeviceStart start = client.startDevice();
    // The deadline is taken from expires_in before the code is shown, so time spent inside the
    // showCode hook counts against it.
    const auto deadline = std::chrono::steady_clock::now() + start.prompt.expiresIn;
    hooks.showCode(start.prompt);
    std::chrono::milliseconds interval = start.interval;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left <= std::chrono::milliseconds::zero()) {
            break;
        }
        // Never sleeps past the deadline: with 3 s left and a 5 s interval it waits 3 s.
        detail::pause(std::min(interval, left), waiting);
        // Rechecked after the pause so no poll goes out once the code has run out; the loop then
        // ends as Expired.
        if (std::chrono::steady_clock::now() >= deadline) {
            break;
        }
        auto result = client.pollDevice(start.deviceCode);
        if (auto* grant = std::get_if<Grant>(&result)) {
            return std::move(*grant);
        }
        const Refusal& refusal = std::get<Refusal>(result);
        if (refusal.error == "authorization_pending") {
            continue;
        }
        if (refusal.error == "slow_down") {
            // The increase is cumulative: a 5 s interval becomes 10 s after one slow_down and 15 s
            // after two, and it stays raised for later polls.
            interval += std::chrono::seconds(5);
            continue;
        }
        if (refusal.error == "access_denied") {
            throw OAuthError(OAuthError::Kind::Denied,
                             "A entrada por dispositivo foi recusada na página de autorização "
                             "(access_denied).");
        }
        if (refusal.error == "expired_token") {
            // expired_token leaves the loop and ends in the same Expired error as reaching the
            // deadline.
            break;
        }
        // Any other refusal code, such as invalid_client, ends the device sign-in as an Endpoint
        // error carrying the server's printable text.
        throw OAuthError(OAuthError::Kind::Endpoint,
                         "O servidor de autorização recusou a entrada por dispositivo (" +
                             detail::refusalText(refusal) + ").");
    }
    throw OAuthError(OAuthError::Kind::Expired,
                     "O código de entrada expirou antes que a entrada por dispositivo fosse "
                     "concluída: entre de novo.");
}

Grant browserSignIn(const Config& config, TokenClient& client, const SignInHooks& hooks,
                    const Waiting& waiting) {
    if (!hooks.openBrowser) {
        throw OAuthError(OAuthError::Kind::Config,
                         "A entrada pelo navegador precisa de um navegador (ou de quem abra o "
                         "endereço).");
    }
    const std::string state = randomToken();
    const std::string verifier = randomToken();
    // The redirect listener is created before the URL is built because its port is part of
    // redirect_uri.
    detail::LoopbackRedirect redirect(config.redirectPath, state);
    const std::string redirectUri = redirect.redirectUri();

    detail::Form query{{"response_type", "code"},
                       {"client_id", textutil::trim(config.clientId)},
                       {"redirect_uri", redirectUri}};
    if (!client.endpoints().scope.empty()) {
        query.emplace_back("scope", client.endpoints().scope);
    }
    query.emplace_back("state", state);
    query.emplace_back("code_challenge", challengeOf(verifier));
    query.emplace_back("code_challenge_method", "S256");
    if (config.provider == Provider::Google) {
        // A refresh token only comes offline, and again only with a fresh consent.
        query.emplace_back("access_type", "offline");
        query.emplace_back("prompt", "consent");
    }
    const std::string& authorize = client.endpoints().authorize;
    // Joins with & when the authorize URL already carries a query, as in /authorize?tenant=a, and
    // with ? otherwise.
    const std::string url = authorize + (authorize.find('?') == std::string::npos ? "?" : "&") +
                            detail::formBody(query).toStdString();
    hooks.openBrowser(url);

    const detail::RedirectVisit visit = redirect.await(config.limits.browser, waiting);
    switch (visit.outcome) {
        case detail::RedirectVisit::Outcome::Code:
            break;
        case detail::RedirectVisit::Outcome::Refused:
            throw OAuthError(OAuthError::Kind::Denied,
                             "A entrada pelo navegador foi recusada (" + visit.error +
                                 (visit.description.empty() ? "" : ": " + visit.description) +
                                 ").");
        case detail::RedirectVisit::Outcome::WrongState:
            throw OAuthError(OAuthError::Kind::Denied,
                             "A resposta que chegou do navegador não corresponde a este pedido de "
                             "entrada (state diferente) e foi recusada: entre de novo.");
        case detail::RedirectVisit::Outcome::NoCode:
            throw OAuthError(OAuthError::Kind::Endpoint,
                             "A resposta que chegou do navegador não traz um código de "
                             "autorização: entre de novo.");
    }
    // The exchange repeats the exact redirectUri of the authorization request and sends the
    // verifier whose challenge went there, both of which the token endpoint compares.
    return client.exchangeCode(visit.code, redirectUri, verifier);
}

}  // namespace

Grant signIn(const Config& config, TokenStore& store, const SignInHooks& hooks,
             const std::string& clientSecret) {
    // Checked first, before any client exists or any request is made.
    detail::requireApplication();
    const Waiting waiting = waitingFor(config, hooks);
    TokenClient client(config, resolve(config), clientSecret, waiting);
    switch (config.flow) {
        case Flow::Application:
            // The secret check comes after the TokenClient is built but before any request is
            // sent.
            if (clientSecret.empty()) {
                throw OAuthError(OAuthError::Kind::Config,
                                 "O fluxo APLICATIVO precisa do segredo do cliente.");
            }
            // Returned directly, without saveGrant, so a client-credentials grant is never written
            // to the store.
            return client.clientCredentials();
        case Flow::Device: {
            Grant grant = deviceSignIn(client, hooks, waiting);
            // A store failure here throws, and the caller then gets no grant even though the
            // provider issued one.
            saveGrant(store, grant);
            return grant;
        }
        case Flow::Browser: {
            Grant grant = browserSignIn(config, client, hooks, waiting);
            saveGrant(store, grant);
            return grant;
        }
    }
    // Reached only for a flow value outside the three enumerators.
    throw OAuthError(OAuthError::Kind::Config, "Fluxo OAuth 2.0 desconhecido.");
}

SignOutOutcome signOut(const Config& config, TokenStore& store, const std::string& clientSecret,
                       const SignInHooks& hooks) {
    // Held across load, revoke and remove, so no other process can save a fresh grant between
    // reading the old one and deleting it.
    const auto held = store.lock();
    const std::optional<Grant> grant = store.load();
    SignOutOutcome outcome;
    std::string revocation;
    // A grant without a refresh token counts as nothing to revoke, like no grant at all; the
    // stored entry is still removed below.
    if (!grant || grant->refreshToken.empty()) {
        revocation = "Não havia autorização a revogar";
    } else {
        // Building the client and revoking both sit inside the try, so an OAuthError from either
        // ends up in the message instead of stopping the removal.
        try {
            TokenClient client(config, resolve(config), clientSecret, waitingFor(config, hooks));
            if (client.endpoints().revoke.empty()) {
                revocation =
                    "O provedor não oferece revogação por aqui (revogue o acesso do "
                    "Lembrix na conta, se quiser)";
            } else {
                client.revoke(grant->refreshToken);
                outcome.revoked = true;
                revocation = "Autorização revogada no provedor";
            }
        } catch (const OAuthError& error) {
            revocation = std::string("A revogação no provedor falhou (") + error.what() + ")";
        }
    }
    // Runs whatever the revocation did; an error it throws propagates out of signOut.
    store.remove();
    outcome.message = revocation + "; autorização apagada de " + store.where() + ".";
    return outcome;
}

}  // namespace lembrix::oauth
