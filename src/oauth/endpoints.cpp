/*
 * Turns OAuth settings into the endpoint URLs and scope of one flow. parseProvider and parseFlow
 * read the Portuguese setting words and settingWord writes them back. resolve fills each
 * provider's defaults, lets the settings' URLs and scope override them, and checks every URL
 * through endpointUrlProblem. Each refusal is an OAuthError of kind Config with a Portuguese
 * message for the operator.
 */
#include "oauth/endpoints.h"

#include <QHostAddress>
#include <QUrl>

#include "oauth/oautherror.h"
#include "textutil/text.h"

namespace lembrix::oauth {

namespace {

constexpr const char* kMicrosoftLogin = "https://login.microsoftonline.com/";
constexpr const char* kMicrosoftScope = "https://outlook.office.com/SMTP.Send offline_access";
constexpr const char* kMicrosoftApplicationScope = "https://outlook.office365.com/.default";
constexpr const char* kGoogleToken = "https://oauth2.googleapis.com/token";
constexpr const char* kGoogleAuthorize = "https://accounts.google.com/o/oauth2/v2/auth";
constexpr const char* kGoogleRevoke = "https://oauth2.googleapis.com/revoke";
constexpr const char* kGoogleScope = "https://mail.google.com/";

[[noreturn]] void refuse(const std::string& reason) {
    throw OAuthError(OAuthError::Kind::Config, reason);
}

// A tenant goes into the URL's path: a name, a domain or a GUID, nothing that could change the
// URL.
bool isTenantName(std::string_view tenant) {
    // Only ASCII letters, digits, '-', '.' and '_' pass: "contoso.onmicrosoft.com" is accepted,
    // while "a/b" or "a?x" is refused before it reaches the path.
    for (char c : tenant) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                             (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
        if (!allowed) {
            return false;
        }
    }
    // An empty tenant fails, and so does one containing "..", so the path segment is never a
    // parent-directory step.
    return !tenant.empty() && tenant.find("..") == std::string_view::npos;
}

bool isLoopbackHost(const QString& host) {
    if (host.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0) {
        return true;
    }
    QHostAddress address;
    return address.setAddress(host) && address.isLoopback();
}

// The settings' URL when given, else the provider's; checked either way.
std::string pick(const std::string& given, const std::string& providers, const char* name) {
    // The given URL, trimmed, wins when it is not blank; otherwise the provider's default is used,
    // and it is checked the same way.
    const std::string url = textutil::trim(given).empty() ? providers : textutil::trim(given);
    if (url.empty()) {
        // An empty result is returned unchecked so that resolve can report the missing endpoint
        // with its own message.
        return url;
    }
    const std::string problem = endpointUrlProblem(url);
    if (!problem.empty()) {
        refuse(std::string("A URL do ") + name + " não pode ser usada: " + problem + ".");
    }
    return url;
}

}  // namespace

std::optional<Provider> parseProvider(std::string_view setting) {
    // Matching trims and ignores ASCII case, so " google " gives Google; any other word gives
    // nullopt.
    const std::string word = textutil::asciiUpper(textutil::trim(setting));
    if (word == "MICROSOFT") {
        return Provider::Microsoft;
    }
    if (word == "GOOGLE") {
        return Provider::Google;
    }
    if (word == "OUTRO") {
        return Provider::Other;
    }
    return std::nullopt;
}

std::optional<Flow> parseFlow(std::string_view setting) {
    const std::string word = textutil::asciiUpper(textutil::trim(setting));
    if (word == "DISPOSITIVO") {
        return Flow::Device;
    }
    if (word == "NAVEGADOR") {
        return Flow::Browser;
    }
    if (word == "APLICATIVO") {
        return Flow::Application;
    }
    return std::nullopt;
}

std::string settingWord(Provider provider) {
    switch (provider) {
        case Provider::Microsoft:
            return "MICROSOFT";
        case Provider::Google:
            return "GOOGLE";
        case Provider::Other:
            break;
    }
    // Other, and any value outside the switch, falls through to OUTRO.
    return "OUTRO";
}

std::string settingWord(Flow flow) {
    switch (flow) {
        case Flow::Device:
            return "DISPOSITIVO";
        case Flow::Browser:
            return "NAVEGADOR";
        case Flow::Application:
            break;
    }
    return "APLICATIVO";
}

// Empty when the URL may be used, else a Portuguese reason. The first failing check decides, in
// this order: parse, credentials, fragment, scheme.
std::string endpointUrlProblem(const std::string& url) {
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || parsed.isRelative() || parsed.host().isEmpty()) {
        return "não é uma URL completa (" + textutil::printableText(url) + ")";
    }
    if (!parsed.userInfo().isEmpty()) {
        return "traz usuário ou senha na própria URL";
    }
    if (parsed.hasFragment()) {
        return "traz um fragmento (#)";
    }
    const QString scheme = parsed.scheme().toLower();
    if (scheme == QStringLiteral("https")) {
        return {};
    }
    if (scheme == QStringLiteral("http")) {
        if (isLoopbackHost(parsed.host())) {
            return {};
        }
        return "http sem TLS só é aceito para este computador (127.0.0.1, ::1, localhost); use "
               "https";
    }
    return "o esquema " + parsed.scheme().toStdString() + " não é https";
}

Endpoints resolve(const Config& config) {
    if (textutil::trim(config.clientId).empty()) {
        refuse("O identificador do cliente OAuth 2.0 (OAUTH2CLIENTE) está vazio.");
    }
    const std::string scope = textutil::trim(config.scope);
    Endpoints provider;
    switch (config.provider) {
        case Provider::Microsoft: {
            const std::string tenant = textutil::trim(config.tenant).empty()
                                           ? "organizations"
                                           : textutil::trim(config.tenant);
            if (!isTenantName(tenant)) {
                refuse("O locatário da Microsoft (OAUTH2LOCATARIO) \"" +
                       textutil::printableText(tenant) +
                       "\" não é um nome, domínio ou identificador de locatário.");
            }
            const std::string base = kMicrosoftLogin + tenant + "/oauth2/v2.0/";
            provider.token = base + "token";
            provider.device = base + "devicecode";
            provider.authorize = base + "authorize";
            // The application flow gets the resource's .default scope; the other flows get the
            // delegated SMTP send scope with offline_access.
            provider.scope =
                config.flow == Flow::Application ? kMicrosoftApplicationScope : kMicrosoftScope;
            break;
        }
        case Provider::Google:
            if (config.flow == Flow::Device) {
                refuse(
                    "O Google não permite o escopo de e-mail (https://mail.google.com/) na "
                    "entrada por dispositivo: use o fluxo NAVEGADOR.");
            }
            if (config.flow == Flow::Application) {
                refuse(
                    "O Google não entrega tokens de e-mail por credenciais do aplicativo "
                    "(client_credentials): use o fluxo NAVEGADOR.");
            }
            provider.token = kGoogleToken;
            provider.authorize = kGoogleAuthorize;
            provider.revoke = kGoogleRevoke;
            provider.scope = kGoogleScope;
            break;
        // Provider Other has no defaults: every URL its flow requires must come from the settings.
        case Provider::Other:
            break;
    }

    Endpoints resolved;
    resolved.token = pick(config.tokenUrl, provider.token, "endpoint de token");
    resolved.revoke = pick(config.revokeUrl, provider.revoke, "endpoint de revogação");
    // Only the URLs the flow uses are resolved and checked, so a stray device URL does not fail a
    // browser sign-in.
    if (config.flow == Flow::Device) {
        resolved.device = pick(config.deviceUrl, provider.device, "endpoint de dispositivo");
    }
    if (config.flow == Flow::Browser) {
        resolved.authorize =
            pick(config.authorizeUrl, provider.authorize, "endpoint de autorização");
    }
    // A non-blank scope setting replaces the provider's scope entirely rather than adding to it.
    resolved.scope = scope.empty() ? provider.scope : scope;

    const char* other = "com o provedor OUTRO.";
    // Only provider Other can reach these refusals, because Microsoft and Google always supply the
    // endpoints their allowed flows need; hence the message names OUTRO.
    if (resolved.token.empty()) {
        refuse(std::string("Falta a URL do endpoint de token, obrigatória ") + other);
    }
    if (config.flow == Flow::Device && resolved.device.empty()) {
        refuse(std::string("Falta a URL do endpoint de dispositivo, obrigatória na entrada por "
                           "dispositivo ") +
               other);
    }
    if (config.flow == Flow::Browser && resolved.authorize.empty()) {
        refuse(std::string("Falta a URL do endpoint de autorização, obrigatória na entrada pelo "
                           "navegador ") +
               other);
    }
    // Example: "/callback" passes, while "/cb?x=1" or an empty path is refused.
    if (config.flow == Flow::Browser &&
        (config.redirectPath.empty() || config.redirectPath.front() != '/' ||
         config.redirectPath.find_first_of("?#% \t\r\n") != std::string::npos)) {
        refuse(
            "O caminho do redirecionamento local deve começar com / e não ter ?, #, % nem "
            "espaços.");
    }
    return resolved;
}

}  // namespace lembrix::oauth
