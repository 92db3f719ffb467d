#include "smtp/oauthchallenge.h"

#include <vector>

#include "smtp/jsonstrings.h"
#include "textutil/codecs.h"

namespace lembrix::smtp {

namespace {

// Longest piece of a server's value an operator's text quotes.
constexpr std::size_t kMaxQuoted = 200;

// The value as one printable ASCII line: other bytes become "?", and a long one is cut.
std::string quoted(std::string_view value) {
    std::string text;
    for (const char c : value.substr(0, kMaxQuoted)) {
        const auto byte = static_cast<unsigned char>(c);
        text += byte >= 0x20 && byte < 0x7F ? c : '?';
    }
    if (value.size() > kMaxQuoted) {
        text += "...";
    }
    return text;
}

}  // namespace

bool OAuthChallenge::tokenRefused() const {
    return status == "invalid_token" || status == "401";
}

std::optional<OAuthChallenge> oauthChallengeOf(std::string_view challengeLine) {
    const std::string_view encoded = challengeLine.size() > 4 ? challengeLine.substr(4) : "";
    if (encoded.size() > kMaxJsonText / 3 * 4 + 4) {
        return std::nullopt;  // its object could only be beyond the reader's bound
    }
    const std::optional<std::vector<JsonMember>> members =
        jsonStringMembers(textutil::base64Decode(encoded));
    if (!members) {
        return std::nullopt;
    }
    OAuthChallenge error;
    const auto member = [&members](std::string_view name) {
        const std::string* value = findJsonMember(*members, name);
        return value != nullptr ? *value : std::string();
    };
    error.status = member("status");
    error.scope = member("scope");
    error.schemes = member("schemes");
    return error;
}

std::string oauthChallengeDetails(const OAuthChallenge& error) {
    std::string text;
    const auto add = [&text](std::string_view label, const std::string& value) {
        if (!value.empty()) {
            text += text.empty() ? "" : "; ";
            text += std::string(label) + ": " + quoted(value);
        }
    };
    add("status", error.status);
    add("escopo", error.scope);
    add("esquemas", error.schemes);
    return text;
}

}  // namespace lembrix::smtp
