#pragma once

// What a server says when it refuses an OAuth 2.0 login: OAUTHBEARER (RFC 7628 §3.2.2) and
// XOAUTH2 both answer a refused initial response with a 334 challenge holding Base64 of a JSON
// object ("status", "scope", "schemes", "openid-configuration") before their final reply. The
// object is a structured value and may be read; the reply's text never is.

#include <optional>
#include <string>
#include <string_view>

namespace lembrix::smtp {

struct OAuthChallenge {
    std::string status;   // "invalid_token", "insufficient_scope", "401", "400", ...
    std::string scope;    // the scope the server wants
    std::string schemes;  // the token types it takes ("bearer")

    // The status says the token itself is invalid or expired, so a fresh token may pass:
    // "invalid_token" (RFC 6750, which RFC 7628 reuses) or "401" (the HTTP status some providers
    // give for XOAUTH2). Any other status (a wrong scope, a malformed request) would meet a
    // fresh token the same way.
    [[nodiscard]] bool tokenRefused() const;

    friend bool operator==(const OAuthChallenge&, const OAuthChallenge&) = default;
};

// The error in the text of a "334 <Base64>" challenge line; nothing when the text after "334 "
// is not Base64 of one JSON object. Missing members stay empty.
[[nodiscard]] std::optional<OAuthChallenge> oauthChallengeOf(std::string_view challengeLine);

// "status: invalid_token; escopo: https://mail.example/; esquemas: bearer", with only the members
// the server gave, each cut to a printable ASCII line of bounded length (the server's words,
// quoted in an operator's text); empty when it gave none.
[[nodiscard]] std::string oauthChallengeDetails(const OAuthChallenge& error);

}  // namespace lembrix::smtp
