/*
 * Builds OAuthError values that pair a kind with a message; invalidGrant always uses
 * kInvalidGrantMessage.
 */
#include "oauth/oautherror.h"

namespace lembrix::oauth {

OAuthError::OAuthError(Kind kind, const std::string& message) : Error(message), kind_(kind) {}

OAuthError OAuthError::invalidGrant() {
    return {Kind::InvalidGrant, kInvalidGrantMessage};
}

}  // namespace lembrix::oauth
