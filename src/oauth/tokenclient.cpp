/*
 * Sends form posts to the token, device and revocation endpoints and turns their answers into
 * Grant, DeviceStart or Refusal values. Every answer first passes oauthObject, which accepts only
 * a JSON object body and otherwise reports a redirect, a non-JSON success or a bare HTTP error.
 * refusalOf then picks out an OAuth error object. tokenRequest is the shared path of refresh,
 * exchangeCode, clientCredentials and pollDevice. The first three turn a Refusal into an
 * OAuthError through refused, while pollDevice hands it back to its caller. Server-supplied text
 * goes through printable before it reaches any message.
 */
#include "oauth/tokenclient.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <algorithm>
#include <ctime>
#include <optional>

#include "oauth/oautherror.h"
#include "textutil/text.h"

namespace lembrix::oauth::detail {

namespace {

// The grant_type value sent with each poll of the device flow.
constexpr const char* kDeviceGrant = "urn:ietf:params:oauth:grant-type:device_code";
// The lifetime assumed of an access token whose answer names none (RFC 6749 leaves it to the
// server's documentation; an hour is what the large providers give).
constexpr std::int64_t kAssumedLifetime = 3600;

// Printable ASCII only, at most `limit` characters: the server's words go into a message.
std::string printable(const QString& text, std::size_t limit) {
    // Stops at limit output characters and marks the cut with an ellipsis: a 150-character error
    // with limit 100 keeps the first 100 and adds the mark.
    std::string out;
    for (const QChar c : text) {
        if (out.size() >= limit) {
            out += "…";
            break;
        }
        const char16_t u = c.unicode();
        // Each UTF-16 unit outside 0x20 to 0x7E becomes '?', so an accented letter is one '?' and
        // a character stored as a surrogate pair becomes two.
        out += (u >= 0x20 && u < 0x7f) ? static_cast<char>(u) : '?';
    }
    return out;
}

std::string contentTypeText(const QByteArray& contentType) {
    // Keeps only the media type before any parameter: "text/html; charset=utf-8" gives
    // "text/html".
    const QByteArray type = contentType.split(';').value(0).trimmed();
    return type.isEmpty() ? std::string("sem tipo") : printable(QString::fromLatin1(type), 60);
}

// A number of seconds, also when written as a string ("3599", as some servers do).
std::int64_t seconds(const QJsonValue& value, std::int64_t fallback) {
    // JSON numbers are truncated toward zero: 3599.9 gives 3599.
    if (value.isDouble()) {
        return static_cast<std::int64_t>(value.toDouble());
    }
    if (value.isString()) {
        bool ok = false;
        // After trimming, the string must hold only an integer: "3599" parses, while "3599s"
        // yields the fallback.
        const qint64 parsed = value.toString().trimmed().toLongLong(&ok);
        if (ok) {
            return parsed;
        }
    }
    return fallback;
}

QJsonObject jsonObject(const QByteArray& body, bool& ok) {
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(body, &error);
    // ok needs both a clean parse and an object at the top level; for a JSON array the returned
    // object is empty and ok is false.
    ok = error.error == QJsonParseError::NoError && document.isObject();
    return document.object();
}

// The answer's object when it is an OAuth answer (JSON object); otherwise the endpoint failed.
QJsonObject oauthObject(const HttpAnswer& answer, const std::string& what, const std::string& url) {
    bool ok = false;
    QJsonObject object = jsonObject(answer.body, ok);
    if (ok) {
        return object;
    }
    const std::string type = contentTypeText(answer.contentType);
    // The status picks the wording only when the body is not a JSON object; a JSON object is
    // returned whatever the status, for refusalOf to read.
    if (answer.status >= 300 && answer.status < 400) {
        endpointFailure(what, url,
                        "respondeu com um redirecionamento (HTTP " + std::to_string(answer.status) +
                            "), que não é seguido");
    }
    if (answer.status >= 200 && answer.status < 300) {
        endpointFailure(what, url,
                        "respondeu algo que não é a resposta JSON esperada (HTTP " +
                            std::to_string(answer.status) + ", " + type + ")");
    }
    endpointFailure(what, url,
                    "respondeu HTTP " + std::to_string(answer.status) +
                        " sem uma resposta OAuth (" + type + ")");
}

std::optional<Refusal> refusalOf(const HttpAnswer& answer, const QJsonObject& object) {
    const QJsonValue error = object.value(QStringLiteral("error"));
    // Only a string error field marks a refusal; an error given as a number or object counts as no
    // refusal.
    if (!error.isString()) {
        return std::nullopt;
    }
    Refusal refusal;
    refusal.status = answer.status;
    refusal.error = printable(error.toString(), 100);
    // A missing error_description reads as an empty string, which refusalText then leaves out.
    refusal.description =
        printable(object.value(QStringLiteral("error_description")).toString(), 300);
    return refusal;
}

std::int64_t now() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

}  // namespace

std::string refusalText(const Refusal& refusal) {
    std::string text = "HTTP " + std::to_string(refusal.status) + ": " + refusal.error;
    if (!refusal.description.empty()) {
        text += ": " + refusal.description;
    }
    return text;
}

std::string accountFromIdToken(const std::string& idToken) {
    const QList<QByteArray> parts = QByteArray::fromStdString(idToken).split('.');
    // A JWT is header.payload.signature; only the second part, the payload, is read, and the
    // signature is not checked.
    if (parts.size() < 2) {
        return {};
    }
    const auto decoded = QByteArray::fromBase64Encoding(
        parts[1], QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals |
                      QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        return {};
    }
    bool ok = false;
    const QJsonObject claims = jsonObject(*decoded, ok);
    // The first non-empty claim in this order wins: email, then preferred_username, then upn.
    for (const char* claim : {"email", "preferred_username", "upn"}) {
        const QString value = claims.value(QLatin1String(claim)).toString().trimmed();
        if (!value.isEmpty()) {
            // Only shown: control characters out, and not longer than an address can be.
            return textutil::printableText(value.left(320).toStdString());
        }
    }
    return {};
}

TokenClient::TokenClient(const Config& config, Endpoints endpoints, std::string clientSecret,
                         Waiting waiting)
    : provider_(config.provider),
      clientId_(textutil::trim(config.clientId)),
      endpoints_(std::move(endpoints)),
      clientSecret_(std::move(clientSecret)),
      waiting_(std::move(waiting)) {}

Form TokenClient::clientForm() const {
    // client_secret is added only when one was given, so with an empty secret the form carries
    // client_id alone.
    Form form{{"client_id", clientId_}};
    if (!clientSecret_.empty()) {
        form.emplace_back("client_secret", clientSecret_);
    }
    return form;
}

std::variant<Grant, Refusal> TokenClient::tokenRequest(Form form, const Grant* previous) {
    const std::string what = "o endpoint de token";
    const HttpAnswer answer = postForm(endpoints_.token, form, waiting_, what);
    const QJsonObject object = oauthObject(answer, what, endpoints_.token);
    // The refusal is checked before the status, so a 400 with an OAuth error body becomes a
    // Refusal, while a non-200 answer without an error field is an endpoint failure.
    if (auto refusal = refusalOf(answer, object)) {
        return *refusal;
    }
    if (answer.status != 200) {
        endpointFailure(what, endpoints_.token,
                        "respondeu HTTP " + std::to_string(answer.status) +
                            " sem uma resposta OAuth (" + contentTypeText(answer.contentType) +
                            ")");
    }
    const QString accessToken = object.value(QStringLiteral("access_token")).toString();
    if (accessToken.isEmpty()) {
        endpointFailure(what, endpoints_.token, "a resposta não traz um access_token");
    }
    const QJsonValue type = object.value(QStringLiteral("token_type"));
    // token_type may be absent; when present it must be Bearer in any letter case, so "bearer"
    // passes and "mac" fails.
    if (!type.isUndefined() &&
        type.toString().compare(QStringLiteral("Bearer"), Qt::CaseInsensitive) != 0) {
        endpointFailure(what, endpoints_.token,
                        "o token não é do tipo Bearer (" + printable(type.toString(), 40) + ")");
    }
    // A missing, unparsable, zero or negative expires_in falls back to 3600 s; with now() at 1000
    // and expires_in "3599", accessExpiresAt is 4599.
    std::int64_t lifetime = seconds(object.value(QStringLiteral("expires_in")), kAssumedLifetime);
    if (lifetime <= 0) {
        lifetime = kAssumedLifetime;
    }

    Grant grant;
    grant.accessToken = accessToken.toStdString();
    grant.accessExpiresAt = now() + lifetime;
    grant.refreshToken = object.value(QStringLiteral("refresh_token")).toString().toStdString();
    // Only refresh passes previous, so for the other requests the grant keeps whatever refresh
    // token the answer carried, possibly none.
    if (grant.refreshToken.empty() && previous != nullptr) {
        // RFC 6749 §6: without a new one, the old refresh token stays good.
        grant.refreshToken = previous->refreshToken;
    }
    grant.account =
        accountFromIdToken(object.value(QStringLiteral("id_token")).toString().toStdString());
    // An answer without a usable id_token keeps the account name already known from the previous
    // grant.
    if (grant.account.empty() && previous != nullptr) {
        grant.account = previous->account;
    }
    return grant;
}

void TokenClient::refused(const Refusal& refusal, const std::string& doing) const {
    // These four codes point at the client's own settings, so they surface as Config; every other
    // refusal becomes an Endpoint error.
    const bool configuration =
        refusal.error == "invalid_client" || refusal.error == "unauthorized_client" ||
        refusal.error == "invalid_scope" || refusal.error == "unsupported_grant_type";
    throw OAuthError(
        configuration ? OAuthError::Kind::Config : OAuthError::Kind::Endpoint,
        "O servidor de autorização recusou " + doing + " (" + refusalText(refusal) + ").");
}

Grant TokenClient::refresh(const Grant& current) {
    Form form{{"grant_type", "refresh_token"}, {"refresh_token", current.refreshToken}};
    for (auto& field : clientForm()) {
        form.push_back(std::move(field));
    }
    // Microsoft wants the scope again; others take the grant's own.
    if (provider_ == Provider::Microsoft && !endpoints_.scope.empty()) {
        form.emplace_back("scope", endpoints_.scope);
    }
    auto result = tokenRequest(std::move(form), &current);
    if (auto* refusal = std::get_if<Refusal>(&result)) {
        // invalid_grant is singled out so callers can tell an expired or revoked authorization,
        // which needs a new sign-in, from other refusals.
        if (refusal->error == "invalid_grant") {
            throw OAuthError::invalidGrant();
        }
        refused(*refusal, "a renovação do token");
    }
    return std::get<Grant>(std::move(result));
}

Grant TokenClient::exchangeCode(const std::string& code, const std::string& redirectUri,
                                const std::string& verifier) {
    Form form{{"grant_type", "authorization_code"},
              {"code", code},
              {"redirect_uri", redirectUri},
              {"code_verifier", verifier}};
    for (auto& field : clientForm()) {
        form.push_back(std::move(field));
    }
    auto result = tokenRequest(std::move(form), nullptr);
    if (auto* refusal = std::get_if<Refusal>(&result)) {
        refused(*refusal, "o código de autorização vindo do navegador");
    }
    return std::get<Grant>(std::move(result));
}

Grant TokenClient::clientCredentials() {
    Form form{{"grant_type", "client_credentials"}};
    for (auto& field : clientForm()) {
        form.push_back(std::move(field));
    }
    if (!endpoints_.scope.empty()) {
        form.emplace_back("scope", endpoints_.scope);
    }
    auto result = tokenRequest(std::move(form), nullptr);
    if (auto* refusal = std::get_if<Refusal>(&result)) {
        refused(*refusal, "as credenciais do aplicativo");
    }
    Grant grant = std::get<Grant>(std::move(result));
    // Nothing to refresh with: a new token is asked for each time.
    grant.refreshToken.clear();
    return grant;
}

DeviceStart TokenClient::startDevice() {
    const std::string what = "o endpoint de dispositivo";
    Form form = clientForm();
    if (!endpoints_.scope.empty()) {
        form.emplace_back("scope", endpoints_.scope);
    }
    const HttpAnswer answer = postForm(endpoints_.device, form, waiting_, what);
    const QJsonObject object = oauthObject(answer, what, endpoints_.device);
    // Unlike pollDevice, a refusal here throws through refused instead of being returned.
    if (auto refusal = refusalOf(answer, object)) {
        refused(*refusal, "a entrada por dispositivo");
    }
    DeviceStart start;
    start.deviceCode = object.value(QStringLiteral("device_code")).toString().toStdString();
    start.prompt.userCode = printable(object.value(QStringLiteral("user_code")).toString(), 64);
    QString page = object.value(QStringLiteral("verification_uri")).toString();
    if (page.isEmpty()) {
        // The name of an earlier draft, still used by some servers.
        page = object.value(QStringLiteral("verification_url")).toString();
    }
    start.prompt.verificationUri = printable(page, 2000);
    start.prompt.verificationUriComplete =
        printable(object.value(QStringLiteral("verification_uri_complete")).toString(), 2000);
    // Checked after the values are made printable, so a non-200 status or any of the three fields
    // missing ends the device start here.
    if (answer.status != 200 || start.deviceCode.empty() || start.prompt.userCode.empty() ||
        start.prompt.verificationUri.empty()) {
        endpointFailure(what, endpoints_.device,
                        "a resposta (HTTP " + std::to_string(answer.status) +
                            ") não traz device_code, user_code e verification_uri");
    }
    // expires_in defaults to 900 s and is raised to at least 1 s, so 0 or -5 becomes 1.
    start.prompt.expiresIn = std::chrono::seconds(
        std::max<std::int64_t>(1, seconds(object.value(QStringLiteral("expires_in")), 900)));
    // At least a second between polls, whatever the server says.
    start.interval = std::chrono::seconds(
        std::max<std::int64_t>(1, seconds(object.value(QStringLiteral("interval")), 5)));
    return start;
}

std::variant<Grant, Refusal> TokenClient::pollDevice(const std::string& deviceCode) {
    Form form{{"grant_type", kDeviceGrant}, {"device_code", deviceCode}};
    for (auto& field : clientForm()) {
        form.push_back(std::move(field));
    }
    // The Refusal is returned as it is, so authorization_pending and slow_down reach deviceSignIn
    // as values, not exceptions.
    return tokenRequest(std::move(form), nullptr);
}

void TokenClient::revoke(const std::string& refreshToken) {
    const std::string what = "o endpoint de revogação";
    Form form{{"token", refreshToken}, {"token_type_hint", "refresh_token"}};
    for (auto& field : clientForm()) {
        form.push_back(std::move(field));
    }
    const HttpAnswer answer = postForm(endpoints_.revoke, form, waiting_, what);
    // Only status 200 counts as confirmation, and its body is not read.
    if (answer.status == 200) {
        return;
    }
    // Any other status must carry a JSON object, and a non-JSON body is reported by oauthObject.
    const QJsonObject object = oauthObject(answer, what, endpoints_.revoke);
    if (auto refusal = refusalOf(answer, object)) {
        // A token the server no longer knows is as good as revoked.
        if (refusal->error == "invalid_token" || refusal->error == "invalid_grant") {
            return;
        }
        throw OAuthError(
            OAuthError::Kind::Endpoint,
            "O servidor de autorização recusou a revogação (" + refusalText(*refusal) + ").");
    }
    endpointFailure(
        what, endpoints_.revoke,
        "respondeu HTTP " + std::to_string(answer.status) + " sem confirmar a revogação");
}

}  // namespace lembrix::oauth::detail
