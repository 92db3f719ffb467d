#pragma once

// Shared by the OAuth tests that use the test authorization server (tests/support/oauth,
// started by the CTest fixture): its settings, configurations for its clients, a person
// completing a sign-in in a browser of their own, and token introspection.

#include <QUrl>

#include <functional>
#include <string>
#include <thread>

#include "oauth/endpoints.h"
#include "testing/serviceenv.h"

namespace lembrix::oauth::test {

using ServerEnv = testbed::ServiceEnv;

// The server's settings (LEMBRIX_OAUTH_ENV names its env file).
[[nodiscard]] const ServerEnv& serverEnv();

// The scopes the server grants the public clients.
inline constexpr const char* kScope = "openid email offline_access";

// A configuration of provider OUTRO for the server's client `clientKey` (an env key such as
// "LEMBRIX_OAUTH_DEVICE_CLIENT"), with the flow and the server's endpoints.
[[nodiscard]] Config serverConfig(Flow flow, const std::string& clientKey);

// What the person at the browser chooses on the sign-in page.
enum class Decision { Allow, Deny };

// Opens the device page with the code filled in, signs in and consents (or denies) with plain
// form posts; the last page's text.
std::string completeDeviceSignIn(const std::string& verificationUriComplete, Decision decision);

struct BrowserVisit {
    int status = 0;  // the loopback listener's answer to the redirect
    std::string page;
};

// Follows the authorization URL, signs in and consents (or denies), then follows the redirect to
// the program's loopback listener, with another state in it when wrongState.
BrowserVisit completeBrowserSignIn(const std::string& authorizeUrl, Decision decision,
                                   bool wrongState = false);

// Whether the server holds the token active (RFC 7662), asked as the confidential client.
[[nodiscard]] bool isActive(const std::string& token);

// A refresh with exactly this refresh token, straight to the server: the error code of its
// refusal, or empty when it gave tokens.
[[nodiscard]] std::string refreshRefusal(const std::string& refreshToken,
                                         const std::string& clientId);

// How many slow_down answers the server gave the client.
[[nodiscard]] int slowDownsGiven(const std::string& clientId);

// Runs a person's part in a thread of its own, as a real browser is a process of its own;
// joined when the object ends (or by join()).
class PersonThread {
  public:
    PersonThread() = default;
    ~PersonThread() { join(); }
    PersonThread(const PersonThread&) = delete;
    PersonThread& operator=(const PersonThread&) = delete;

    void start(std::function<void()> work);
    void join();
    // What the work threw, if anything (read after join()).
    [[nodiscard]] const std::string& error() const { return error_; }

  private:
    std::thread thread_;
    std::string error_;
};

}  // namespace lembrix::oauth::test
