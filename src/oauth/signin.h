#pragma once

// Signing in (device code, browser with a loopback redirect, or client credentials) and
// signing out. Synchronous for the caller: every wait is a nested event loop bounded by timers,
// cancellable through the hooks. Needs the Qt application object.

#include <chrono>
#include <functional>
#include <string>

#include "oauth/endpoints.h"
#include "oauth/tokenstore.h"

namespace lembrix::oauth {

// What the operator is shown in the device flow.
struct DevicePrompt {
    std::string verificationUri;          // the page to open, on any device
    std::string userCode;                 // the code to type there
    std::string verificationUriComplete;  // the page with the code filled in; may be empty
    std::chrono::seconds expiresIn{};     // how long the code is good for
};

// Each is optional except the one the flow needs; what a hook throws ends the call as it is.
struct SignInHooks {
    std::function<void(const DevicePrompt&)> showCode;        // Device
    std::function<void(const std::string& url)> openBrowser;  // Browser: open it or print it
    std::function<bool()> cancelled;                          // polled often; true ends the sign-in
    std::function<void()> pump;                               // the window's events between waits
};

// Signs in with the configured flow and saves the grant (under the store's lock); returns it.
//  - Device: shows the code, polls at the server's interval (5 s when it names none), slows
//    down by 5 s on each slow_down, and ends on access_denied (Denied), expired_token or after
//    expires_in (Expired), and on cancel (Cancelled).
//  - Browser: listens on 127.0.0.1 on a free port, redirect_uri http://127.0.0.1:PORT plus
//    config.redirectPath, sends a random state and a PKCE S256 challenge, and takes only the
//    visit that brings the same state back: error=access_denied (or any other error) and a
//    wrong state end the sign-in (Denied), and the browser is told so on a short page. Gives up
//    after config.limits.browser (TimedOut).
//  - Application: nothing to keep (the client secret is the credential): one client-credentials
//    token is obtained to check the client id and secret, and returned; nothing is saved.
// clientSecret is sent (client_secret in the form) when not empty: the Application flow needs
// it, and some providers want it from installed programs too. Throws OAuthError.
Grant signIn(const Config& config, TokenStore& store, const SignInHooks& hooks,
             const std::string& clientSecret = {});

struct SignOutOutcome {
    bool revoked = false;  // the provider confirmed the revocation
    std::string message;   // Portuguese, for the log or a box
};

// Revokes the stored refresh token at the provider when it has a revocation endpoint
// (RFC 7009), then removes the grant from the store, also when the revocation failed (which
// the outcome reports). Throws OAuthError (Store) only when the removal fails.
[[nodiscard]] SignOutOutcome signOut(const Config& config, TokenStore& store,
                                     const std::string& clientSecret = {},
                                     const SignInHooks& hooks = {});

}  // namespace lembrix::oauth
