// Access tokens for runs against the test authorization server: reuse, refresh, rotation, a
// revoked grant, a rotated token that cannot be kept, and endpoints that fail.

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "oauth/accesstokens.h"
#include "oauth/oautherror.h"
#include "oauth/oauthtesting.h"
#include "oauth/signin.h"
#include "support/silentlistener.h"
#include "testing/qtapp.h"
#include "testing/tempdir.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::oauth {
namespace {

using test::Decision;
using test::PersonThread;
using test::serverConfig;
using test::serverEnv;

// A grant signed in through the device flow, the person completing it in a thread.
Grant signedIn(const Config& config, TokenStore& store) {
    PersonThread person;
    SignInHooks hooks;
    hooks.showCode = [&](const DevicePrompt& prompt) {
        person.start([url = prompt.verificationUriComplete] {
            test::completeDeviceSignIn(url, Decision::Allow);
        });
    };
    Grant grant = signIn(config, store, hooks);
    person.join();
    if (!person.error().empty()) {
        throw std::runtime_error(person.error());
    }
    return grant;
}

// Makes the stored access token one that needs a refresh (less than a minute left).
void expireStoredAccessToken(TokenStore& store) {
    Grant grant = store.load().value();
    grant.accessExpiresAt = std::time(nullptr) + 30;
    store.save(grant);
}

void expectNoSecretIn(const std::string& message, const Grant& grant) {
    EXPECT_EQ(message.find(grant.refreshToken), std::string::npos) << message;
    EXPECT_EQ(message.find(grant.accessToken), std::string::npos) << message;
}

class AccessTokensTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = serverConfig(Flow::Device, "LEMBRIX_OAUTH_DEVICE_CLIENT");
        grant_ = signedIn(config_, store_);
    }

    testbed::TempDir dir_;
    FileTokenStore store_{dir_.path() / "token.json"};
    Config config_;
    Grant grant_;
};

TEST_F(AccessTokensTest, AStoredTokenThatLastsIsUsedAsItIs) {
    AccessTokens tokens(config_, store_);
    EXPECT_EQ(tokens.accessToken(), grant_.accessToken);
    EXPECT_EQ(tokens.account(), serverEnv().at("LEMBRIX_OAUTH_ACCOUNT"));
    EXPECT_EQ(store_.load()->refreshToken, grant_.refreshToken);
}

// Refresh tokens rotate: the new one is stored before the access token is handed out, and the
// old one is spent at the server.
TEST_F(AccessTokensTest, AnExpiringTokenIsRefreshedAndTheRotatedRefreshTokenKept) {
    expireStoredAccessToken(store_);
    AccessTokens tokens(config_, store_);
    const std::string fresh = tokens.accessToken();

    EXPECT_NE(fresh, grant_.accessToken);
    EXPECT_TRUE(test::isActive(fresh));
    const Grant stored = store_.load().value();
    EXPECT_EQ(stored.accessToken, fresh);
    EXPECT_GT(stored.accessExpiresAt, std::time(nullptr) + 60);
    EXPECT_NE(stored.refreshToken, grant_.refreshToken);
    EXPECT_TRUE(test::isActive(stored.refreshToken));
    EXPECT_FALSE(test::isActive(grant_.refreshToken));
    EXPECT_EQ(stored.account, grant_.account);

    // Within the run the same token is used again, without asking the server.
    EXPECT_EQ(tokens.accessToken(), fresh);
    EXPECT_EQ(store_.load()->refreshToken, stored.refreshToken);

    // The spent one is refused; the server then revokes the whole grant, which is what the lock
    // and the saving before use keep from happening.
    EXPECT_EQ(test::refreshRefusal(grant_.refreshToken, config_.clientId), "invalid_grant");
    EXPECT_FALSE(test::isActive(stored.refreshToken));
}

TEST_F(AccessTokensTest, AForcedRefreshGivesAnotherTokenAndRotates) {
    AccessTokens tokens(config_, store_);
    const std::string refused = tokens.accessToken();
    const std::string again = tokens.refreshedAccessToken();
    EXPECT_NE(again, refused);
    EXPECT_TRUE(test::isActive(again));
    const Grant stored = store_.load().value();
    EXPECT_EQ(stored.accessToken, again);
    EXPECT_NE(stored.refreshToken, grant_.refreshToken);
    EXPECT_TRUE(test::isActive(stored.refreshToken));
}

// Another process refreshed after this one handed out its token: the forced refresh takes the
// stored token instead of spending another refresh.
TEST_F(AccessTokensTest, AForcedRefreshTakesATokenAnotherProcessStored) {
    AccessTokens mine(config_, store_);
    const std::string refused = mine.accessToken();
    FileTokenStore otherStore(store_.file());
    AccessTokens other(config_, otherStore);
    const std::string theirs = other.refreshedAccessToken();
    const std::string rotated = store_.load()->refreshToken;

    EXPECT_EQ(mine.refreshedAccessToken(), theirs);
    EXPECT_EQ(store_.load()->refreshToken, rotated);
    EXPECT_TRUE(test::isActive(rotated));
}

TEST_F(AccessTokensTest, ARevokedGrantIsInvalidGrantWithItsExactText) {
    const SignOutOutcome outcome = signOut(config_, store_);
    EXPECT_TRUE(outcome.revoked) << outcome.message;
    EXPECT_NE(outcome.message.find(store_.where()), std::string::npos) << outcome.message;
    EXPECT_FALSE(store_.load());
    EXPECT_FALSE(test::isActive(grant_.refreshToken));

    // A copy of the grant kept elsewhere, as a second workstation would have it.
    Grant copy = grant_;
    copy.accessExpiresAt = std::time(nullptr) - 1;
    store_.save(copy);
    AccessTokens tokens(config_, store_);
    try {
        (void)tokens.accessToken();
        FAIL() << "a revoked grant gave a token";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::InvalidGrant);
        EXPECT_STREQ(error.what(), kInvalidGrantMessage);
    }
}

// The rotated refresh token cannot be saved: the run must not send with its access token.
TEST_F(AccessTokensTest, ARotatedRefreshTokenThatCannotBeSavedStopsTheRun) {
    std::optional<std::string> kept = grantToJson(store_.load().value());
    int writes = 0;
    SecretTokenStore store([&] { return kept; },
                           [&](const std::string&) {
                               ++writes;
                               throw std::runtime_error("o cofre está trancado");
                           },
                           [&] { kept.reset(); }, dir_.path() / "secret.lock", "o cofre de senhas");
    AccessTokens tokens(config_, store);
    (void)tokens.accessToken();  // the stored one still lasts: nothing to save
    EXPECT_EQ(writes, 0);

    try {
        (void)tokens.refreshedAccessToken();
        FAIL() << "a token was handed out whose refresh token is lost";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::Store);
        const std::string message = error.what();
        EXPECT_NE(message.find("nada será enviado"), std::string::npos) << message;
        EXPECT_NE(message.find("o cofre de senhas"), std::string::npos) << message;
        EXPECT_NE(message.find("o cofre está trancado"), std::string::npos) << message;
        expectNoSecretIn(message, grant_);
    }
    EXPECT_EQ(writes, 1);
}

TEST(AccessTokensWithoutGrantTest, NothingStoredIsNotSignedIn) {
    testbed::TempDir dir;
    FileTokenStore store(dir.path() / "token.json");
    AccessTokens tokens(serverConfig(Flow::Device, "LEMBRIX_OAUTH_DEVICE_CLIENT"), store);
    try {
        (void)tokens.accessToken();
        FAIL() << "a token without a grant";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::NotSignedIn);
        EXPECT_NE(std::string(error.what()).find(store.file().string()), std::string::npos);
    }
}

// --- a token endpoint that cannot be used ------------------------------------------------

struct EndpointCase {
    const char* name;
    std::string (*url)(int closedPort, int silentPort);
    OAuthError::Kind kind;
    const char* cause;
};

std::string issuerPath(const char* path) {
    return serverEnv().at("LEMBRIX_OAUTH_ISSUER") + path;
}

int closedPort() {
    // A port that was just free: nothing listens there.
    testsupport::SilentListener listener;
    return listener.port();
}

class EndpointFailureTest : public AccessTokensTest,
                            public ::testing::WithParamInterface<EndpointCase> {};

TEST_P(EndpointFailureTest, EndsWithinTheBoundsAndSaysWhy) {
    const EndpointCase& c = GetParam();
    testsupport::SilentListener silent;
    Config config = config_;
    config.tokenUrl = c.url(closedPort(), silent.port());
    config.limits.connect = std::chrono::milliseconds(1000);
    config.limits.exchange = std::chrono::milliseconds(2000);
    expireStoredAccessToken(store_);
    const Grant before = store_.load().value();

    AccessTokens tokens(config, store_);
    try {
        (void)tokens.accessToken();
        FAIL() << "a token from " << config.tokenUrl;
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), c.kind) << error.what();
        const std::string message = error.what();
        EXPECT_NE(message.find(c.cause), std::string::npos) << message;
        expectNoSecretIn(message, before);
    }
    // Nothing was spent or lost.
    const Grant after = store_.load().value();
    EXPECT_EQ(after.refreshToken, before.refreshToken);
    EXPECT_TRUE(test::isActive(after.refreshToken));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, EndpointFailureTest,
    ::testing::Values(
        EndpointCase{
            "ClosedPort",
            [](int closed, int) { return "http://127.0.0.1:" + std::to_string(closed) + "/token"; },
            OAuthError::Kind::Endpoint, "a conexão foi recusada"},
        EndpointCase{
            "Silent",
            [](int, int silent) { return "http://127.0.0.1:" + std::to_string(silent) + "/token"; },
            OAuthError::Kind::Endpoint, "não houve resposta completa em 2 s"},
        // The TLS handshake never comes: the connect bound ends it.
        EndpointCase{"SilentTls",
                     [](int, int silent) {
                         return "https://127.0.0.1:" + std::to_string(silent) + "/token";
                     },
                     OAuthError::Kind::Endpoint, "não houve conexão em 1 s"},
        EndpointCase{"HtmlPage", [](int, int) { return issuerPath("/test/html"); },
                     OAuthError::Kind::Endpoint,
                     "não é a resposta JSON esperada (HTTP 200, text/html)"},
        EndpointCase{"HtmlBadGateway", [](int, int) { return issuerPath("/test/bad-gateway"); },
                     OAuthError::Kind::Endpoint,
                     "respondeu HTTP 502 sem uma resposta OAuth (text/html)"},
        EndpointCase{"OAuthNotFound", [](int, int) { return issuerPath("/nowhere"); },
                     OAuthError::Kind::Endpoint,
                     "recusou a renovação do token (HTTP 404: invalid_request"},
        EndpointCase{"JsonWithoutToken",
                     [](int, int) { return issuerPath("/test/json-without-token"); },
                     OAuthError::Kind::Endpoint, "não traz um access_token"}),
    [](const auto& info) { return std::string(info.param.name); });

// The window's "Cancelar" ends a wait for an endpoint that does not answer, long before its
// bound, and its events keep coming meanwhile.
TEST_F(AccessTokensTest, ACancelEndsTheWaitForASilentEndpoint) {
    testsupport::SilentListener silent;
    Config config = config_;
    config.tokenUrl = "http://127.0.0.1:" + std::to_string(silent.port()) + "/token";
    config.limits.exchange = std::chrono::minutes(10);
    expireStoredAccessToken(store_);
    AccessTokens tokens(config, store_);
    int pumped = 0;
    tokens.setHooks([&] { return pumped >= 5; }, [&] { ++pumped; });
    try {
        (void)tokens.accessToken();
        FAIL() << "a token from a silent endpoint";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::Cancelled) << error.what();
    }
    EXPECT_EQ(pumped, 5);
    EXPECT_EQ(store_.load()->refreshToken, grant_.refreshToken);
}

// What a hook throws comes out of the wait as it is, not through Qt's event loop.
TEST_F(AccessTokensTest, AHookThatThrowsEndsTheWaitWithItsError) {
    testsupport::SilentListener silent;
    Config config = config_;
    config.tokenUrl = "http://127.0.0.1:" + std::to_string(silent.port()) + "/token";
    expireStoredAccessToken(store_);
    AccessTokens tokens(config, store_);
    tokens.setHooks({}, [] { throw std::runtime_error("a janela foi fechada"); });
    EXPECT_THROW(
        {
            try {
                (void)tokens.accessToken();
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "a janela foi fechada");
                throw;
            }
        },
        std::runtime_error);
}

TEST_F(AccessTokensTest, AnOAuthRefusalNamesTheErrorAndItsDescription) {
    Config config = config_;
    config.clientId = "nobody-knows-this-client";
    expireStoredAccessToken(store_);
    AccessTokens tokens(config, store_);
    try {
        (void)tokens.accessToken();
        FAIL() << "an unknown client got a token";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::Config) << error.what();
        const std::string message = error.what();
        EXPECT_NE(message.find("HTTP 401: invalid_client"), std::string::npos) << message;
        expectNoSecretIn(message, grant_);
    }
}

TEST_F(AccessTokensTest, SignOutRemovesTheGrantEvenWhenTheRevocationFails) {
    Config config = config_;
    config.revokeUrl = "http://127.0.0.1:" + std::to_string(closedPort()) + "/revoke";
    const SignOutOutcome outcome = signOut(config, store_);
    EXPECT_FALSE(outcome.revoked);
    EXPECT_NE(outcome.message.find("A revogação no provedor falhou"), std::string::npos)
        << outcome.message;
    EXPECT_NE(outcome.message.find("recusada"), std::string::npos) << outcome.message;
    expectNoSecretIn(outcome.message, grant_);
    EXPECT_FALSE(store_.load());
    // Not revoked: the provider still honours it.
    EXPECT_TRUE(test::isActive(grant_.refreshToken));
}

}  // namespace
}  // namespace lembrix::oauth
