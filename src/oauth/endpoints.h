#pragma once

// What the OAuth 2.0 client is told to do (provider, flow, client, endpoints, bounds) and the
// endpoints that follow from it.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace lembrix::oauth {

// OAUTH2PROVEDOR: MICROSOFT, GOOGLE, OUTRO.
enum class Provider { Microsoft, Google, Other };
// OAUTH2FLUXO: DISPOSITIVO, NAVEGADOR, APLICATIVO.
enum class Flow { Device, Browser, Application };

// The setting's words, read without regard to case or surrounding blanks; nullopt for any other.
[[nodiscard]] std::optional<Provider> parseProvider(std::string_view setting);
[[nodiscard]] std::optional<Flow> parseFlow(std::string_view setting);
// The words as the settings file keeps them.
[[nodiscard]] std::string settingWord(Provider provider);
[[nodiscard]] std::string settingWord(Flow flow);

// Every wait of the client is bounded; tests shorten these.
struct Limits {
    std::chrono::milliseconds connect{10'000};   // to reach an endpoint (TCP and TLS)
    std::chrono::milliseconds exchange{30'000};  // one request, from its start to its whole answer
    std::chrono::milliseconds browser{300'000};  // for the browser to come back with the sign-in
};

struct Config {
    Provider provider = Provider::Microsoft;
    Flow flow = Flow::Device;
    std::string clientId;
    std::string tenant = "organizations";  // Microsoft only; empty means "organizations"
    std::string scope;                     // empty: the provider's
    // Empty: the provider's. With Provider::Other the ones the flow needs are required.
    std::string tokenUrl;
    std::string deviceUrl;
    std::string authorizeUrl;
    std::string revokeUrl;
    // The path of the loopback redirect of the browser flow: http://127.0.0.1:PORT + this.
    std::string redirectPath = "/";
    Limits limits;
};

// The endpoints and scope in use; an empty URL is one the flow does not use or the provider
// does not have (Microsoft has no revocation endpoint).
struct Endpoints {
    std::string token;
    std::string device;
    std::string authorize;
    std::string revoke;
    std::string scope;
};

// The provider's endpoints with the settings' overrides, checked: every URL is https, or plain
// http to a loopback host (127.0.0.0/8, ::1, localhost). Throws OAuthError (kind Config) with a
// Portuguese reason: no client id, a Microsoft tenant that is not a name, Google with the device
// flow (Google does not allow the mail scope there) or client credentials, OUTRO without a URL
// its flow needs, a URL that is not usable.
[[nodiscard]] Endpoints resolve(const Config& config);

// Whether url may be used as an endpoint (https, or http to a loopback host); the reason when
// not, in Portuguese, else empty.
[[nodiscard]] std::string endpointUrlProblem(const std::string& url);

}  // namespace lembrix::oauth
