// Signing in with each flow against the test authorization server, a person completing the
// sign-in by plain form posts in a thread of their own.

#include <gtest/gtest.h>

#include <QUrl>
#include <QUrlQuery>

#include <atomic>
#include <ctime>

#include "oauth/accesstokens.h"
#include "oauth/oautherror.h"
#include "oauth/oauthtesting.h"
#include "oauth/signin.h"
#include "testing/qtapp.h"
#include "testing/tempdir.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::oauth {
namespace {

using test::Decision;
using test::PersonThread;
using test::serverConfig;
using test::serverEnv;

// Each test gets a fresh temporary folder, a token file in it and a person thread. dir_ is
// declared before store_ because members are built in declaration order, so the folder path exists
// when store_ is built.
class SignInTest : public ::testing::Test {
  protected:
    testbed::TempDir dir_;
    FileTokenStore store_{dir_.path() / "token.json"};
    PersonThread person_;
};

// --- device flow -------------------------------------------------------------------------

TEST_F(SignInTest, DeviceFlowSignsInAndSavesTheGrant) {
    const Config config = serverConfig(Flow::Device, "LEMBRIX_OAUTH_DEVICE_CLIENT");
    DevicePrompt shown;
    SignInHooks hooks;
    // Runs inside signIn once the server has handed out a device code. It keeps the prompt for the
    // checks below and starts the person on the complete verification URI while signIn goes on
    // polling.
    hooks.showCode = [&](const DevicePrompt& prompt) {
        shown = prompt;
        person_.start([url = prompt.verificationUriComplete] {
            const std::string last = test::completeDeviceSignIn(url, Decision::Allow);
            // An exception thrown here stays in the person thread and comes out through
            // person_.error() after the join.
            if (last.find("Dispositivo autorizado") == std::string::npos) {
                throw std::runtime_error("unexpected last page: " + last);
            }
        });
    };

    const Grant grant = signIn(config, store_, hooks);
    person_.join();
    EXPECT_EQ(person_.error(), "");

    EXPECT_FALSE(shown.userCode.empty());
    // The prompt carries the server's answer: a verification page at the issuer's /device, a
    // complete URI that embeds the user code, and a 600 s lifetime.
    EXPECT_EQ(shown.verificationUri, serverEnv().at("LEMBRIX_OAUTH_ISSUER") + "/device");
    EXPECT_NE(shown.verificationUriComplete.find(shown.userCode), std::string::npos);
    EXPECT_EQ(shown.expiresIn, std::chrono::seconds(600));

    EXPECT_EQ(grant.account, serverEnv().at("LEMBRIX_OAUTH_ACCOUNT"));
    EXPECT_FALSE(grant.refreshToken.empty());
    EXPECT_TRUE(test::isActive(grant.accessToken));
    EXPECT_TRUE(test::isActive(grant.refreshToken));
    // The access token must be good for more than a minute from now.
    EXPECT_GT(grant.accessExpiresAt, std::time(nullptr) + 60);

    // The store must hold exactly the grant signIn returned, field by field.
    const std::optional<Grant> stored = store_.load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshToken, grant.refreshToken);
    EXPECT_EQ(stored->accessToken, grant.accessToken);
    EXPECT_EQ(stored->accessExpiresAt, grant.accessExpiresAt);
    EXPECT_EQ(stored->account, grant.account);
}

// The server answers the first poll of this client slow_down and any poll that comes before
// the slowed-down interval slow_down again, until the code expires: only a client that waits
// 5 s more signs in, with no further slow_down.
TEST_F(SignInTest, DeviceFlowSlowsDownWhenTold) {
    const Config config = serverConfig(Flow::Device, "LEMBRIX_OAUTH_DEVICE_SLOW_CLIENT");
    const std::string clientId = config.clientId;
    // Counted as a difference, so slow_downs this client was given before this test don't count.
    const int before = test::slowDownsGiven(clientId);
    SignInHooks hooks;
    hooks.showCode = [&](const DevicePrompt& prompt) {
        person_.start([url = prompt.verificationUriComplete] {
            test::completeDeviceSignIn(url, Decision::Allow);
        });
    };

    const Grant grant = signIn(config, store_, hooks);
    person_.join();
    EXPECT_EQ(person_.error(), "");
    EXPECT_TRUE(test::isActive(grant.accessToken));
    // Exactly one slow_down means that after the first one, every poll waited out the longer
    // interval.
    EXPECT_EQ(test::slowDownsGiven(clientId) - before, 1);
}

TEST_F(SignInTest, DeviceFlowEndsWhenTheSignInIsDenied) {
    const Config config = serverConfig(Flow::Device, "LEMBRIX_OAUTH_DEVICE_CLIENT");
    SignInHooks hooks;
    hooks.showCode = [&](const DevicePrompt& prompt) {
        person_.start([url = prompt.verificationUriComplete] {
            test::completeDeviceSignIn(url, Decision::Deny);
        });
    };
    // FAIL is reached only if signIn returns instead of throwing.
    try {
        (void)signIn(config, store_, hooks);
        FAIL() << "signed in although denied";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::Denied) << error.what();
        EXPECT_NE(std::string(error.what()).find("access_denied"), std::string::npos);
    }
    // Joined after the catch, because the person thread may still be reading the page shown after
    // the denial.
    person_.join();
    EXPECT_EQ(person_.error(), "");
    // A refused sign-in leaves nothing stored.
    EXPECT_FALSE(store_.load());
}

// Nobody completes the sign-in: the server's code lives 3 s for this client.
TEST_F(SignInTest, DeviceFlowEndsWhenTheCodeExpires) {
    const Config config = serverConfig(Flow::Device, "LEMBRIX_OAUTH_DEVICE_SHORT_CLIENT");
    std::string userCode;
    SignInHooks hooks;
    // The hook starts nobody, so signIn polls until the 3 s code expires.
    hooks.showCode = [&](const DevicePrompt& prompt) { userCode = prompt.userCode; };
    try {
        (void)signIn(config, store_, hooks);
        FAIL() << "signed in without anyone";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::Expired) << error.what();
        EXPECT_NE(std::string(error.what()).find("expirou"), std::string::npos) << error.what();
        // The expiry message must not repeat the user code.
        EXPECT_EQ(std::string(error.what()).find(userCode), std::string::npos) << error.what();
    }
    EXPECT_FALSE(store_.load());
}

TEST_F(SignInTest, DeviceFlowEndsOnCancel) {
    const Config config = serverConfig(Flow::Device, "LEMBRIX_OAUTH_DEVICE_CLIENT");
    std::atomic<bool> shown{false};
    // pump counts its calls. cancelled turns true only once the code was shown and pump has run
    // three times, so the cancel lands while signIn is polling.
    int pumped = 0;
    SignInHooks hooks;
    hooks.showCode = [&](const DevicePrompt&) { shown = true; };
    hooks.pump = [&] { ++pumped; };
    // The operator presses "Cancelar" a few events after the code was shown.
    hooks.cancelled = [&] { return shown && pumped >= 3; };
    try {
        (void)signIn(config, store_, hooks);
        FAIL() << "signed in although cancelled";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::Cancelled) << error.what();
    }
    EXPECT_FALSE(store_.load());
}

// --- browser flow ------------------------------------------------------------------------

class BrowserSignInTest : public SignInTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(BrowserSignInTest, SignsInThroughTheLoopbackRedirect) {
    Config config = serverConfig(Flow::Browser, "LEMBRIX_OAUTH_BROWSER_CLIENT");
    // The redirect path comes from the parameter: "/" or "/callback".
    config.redirectPath = GetParam();
    std::string authorizeUrl;
    test::BrowserVisit visit;
    SignInHooks hooks;
    // openBrowser receives the authorize URL. The URL is kept so its query can be checked, and the
    // person thread visits it and follows it to the app's loopback redirect. visit is captured by
    // reference and read only after the join.
    hooks.openBrowser = [&](const std::string& url) {
        authorizeUrl = url;
        person_.start([&visit, url] { visit = test::completeBrowserSignIn(url, Decision::Allow); });
    };

    const Grant grant = signIn(config, store_, hooks);
    person_.join();
    ASSERT_EQ(person_.error(), "");

    const QUrlQuery query(QUrl(QString::fromStdString(authorizeUrl)));
    const auto item = [&](const char* name) {
        return query.queryItemValue(QLatin1String(name), QUrl::FullyDecoded).toStdString();
    };
    EXPECT_EQ(item("code_challenge_method"), "S256");
    // 43 characters is the length of an unpadded base64url SHA-256 digest: 32 bytes are 256 bits,
    // and ceil(256 / 6) = 43.
    EXPECT_EQ(item("code_challenge").size(), 43U);
    EXPECT_GE(item("state").size(), 32U);
    EXPECT_EQ(item("scope"), test::kScope);
    const QUrl redirect(QString::fromStdString(item("redirect_uri")));
    EXPECT_EQ(redirect.scheme(), "http");
    EXPECT_EQ(redirect.host(), "127.0.0.1");
    EXPECT_GT(redirect.port(), 0);
    EXPECT_EQ(redirect.path().toStdString(), GetParam());

    // Status and text of the page the app's loopback listener returned to the browser.
    EXPECT_EQ(visit.status, 200);
    EXPECT_NE(visit.page.find("Autorização recebida"), std::string::npos) << visit.page;

    EXPECT_EQ(grant.account, serverEnv().at("LEMBRIX_OAUTH_ACCOUNT"));
    EXPECT_TRUE(test::isActive(grant.accessToken));
    EXPECT_TRUE(test::isActive(grant.refreshToken));
    const std::optional<Grant> stored = store_.load();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->refreshToken, grant.refreshToken);
}

INSTANTIATE_TEST_SUITE_P(RedirectPaths, BrowserSignInTest, ::testing::Values("/", "/callback"));

// One refusal: the test name suffix, the person's choice, whether the redirect back carries a
// state other than the one sent, the status and text the loopback page must show, and text the
// thrown error must contain.
struct BrowserRefusalCase {
    const char* name;
    Decision decision;
    bool wrongState;
    int pageStatus;
    const char* pageSays;
    const char* errorSays;
};

class BrowserRefusalTest : public SignInTest,
                           public ::testing::WithParamInterface<BrowserRefusalCase> {};

TEST_P(BrowserRefusalTest, EndsTheSignInAndTellsTheBrowser) {
    const BrowserRefusalCase& c = GetParam();
    const Config config = serverConfig(Flow::Browser, "LEMBRIX_OAUTH_BROWSER_CLIENT");
    test::BrowserVisit visit;
    SignInHooks hooks;
    hooks.openBrowser = [&](const std::string& url) {
        // c is copied into the thread; visit is shared by reference and read after the join.
        person_.start([&visit, url, c] {
            visit = test::completeBrowserSignIn(url, c.decision, c.wrongState);
        });
    };
    try {
        (void)signIn(config, store_, hooks);
        FAIL() << "signed in";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::Denied) << error.what();
        EXPECT_NE(std::string(error.what()).find(c.errorSays), std::string::npos) << error.what();
    }
    person_.join();
    ASSERT_EQ(person_.error(), "");
    EXPECT_EQ(visit.status, c.pageStatus);
    EXPECT_NE(visit.page.find(c.pageSays), std::string::npos) << visit.page;
    EXPECT_FALSE(store_.load());
}

// Each case is named from its name field. In the last case the state check decides the outcome, so
// a wrong state with access_denied still gives the state error and a 400 page.
INSTANTIATE_TEST_SUITE_P(
    Refusals, BrowserRefusalTest,
    ::testing::Values(BrowserRefusalCase{"AccessDenied", Decision::Deny, false, 200,
                                         "recusada (access_denied)", "access_denied"},
                      BrowserRefusalCase{"WrongState", Decision::Allow, true, 400,
                                         "não corresponde", "state diferente"},
                      // A forged visit is not the provider's word, even when it says access_denied.
                      BrowserRefusalCase{"DeniedWithWrongState", Decision::Deny, true, 400,
                                         "não corresponde", "state diferente"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignInTest, BrowserFlowGivesUpWhenNobodyComesBack) {
    Config config = serverConfig(Flow::Browser, "LEMBRIX_OAUTH_BROWSER_CLIENT");
    // The browser wait is cut to 1.5 s and openBrowser opens nothing, so no redirect ever comes
    // and signIn must throw TimedOut with the limit written in ms.
    config.limits.browser = std::chrono::milliseconds(1500);
    SignInHooks hooks;
    hooks.openBrowser = [](const std::string&) {};
    try {
        (void)signIn(config, store_, hooks);
        FAIL() << "signed in without anyone";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::TimedOut) << error.what();
        EXPECT_NE(std::string(error.what()).find("1500 ms"), std::string::npos) << error.what();
    }
}

// --- application flow --------------------------------------------------------------------

TEST_F(SignInTest, ApplicationFlowUsesClientCredentialsAndKeepsNothing) {
    const Config config = serverConfig(Flow::Application, "LEMBRIX_OAUTH_APP_CLIENT");
    const std::string secret = serverEnv().at("LEMBRIX_OAUTH_APP_SECRET");

    // The application flow takes the secret as an argument and needs no hooks. It returns a grant
    // without a refresh token and writes nothing to the store.
    const Grant checked = signIn(config, store_, {}, secret);
    EXPECT_TRUE(test::isActive(checked.accessToken));
    EXPECT_TRUE(checked.refreshToken.empty());
    EXPECT_FALSE(store_.load());

    // The token is held in memory. accessToken returns the same one again, and
    // refreshedAccessToken fetches a new one; neither touches the store.
    AccessTokens tokens(config, store_, secret);
    const std::string first = tokens.accessToken();
    EXPECT_TRUE(test::isActive(first));
    EXPECT_EQ(tokens.accessToken(), first);  // one token for the whole run
    const std::string second = tokens.refreshedAccessToken();
    EXPECT_NE(second, first);
    EXPECT_TRUE(test::isActive(second));
    EXPECT_FALSE(store_.load());

    // The server refuses the wrong secret with invalid_client, reported as a Config error whose
    // message must not contain the secret.
    try {
        AccessTokens wrong(config, store_, "not-the-secret");
        (void)wrong.accessToken();
        FAIL() << "a wrong secret was taken";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::Config) << error.what();
        EXPECT_NE(std::string(error.what()).find("invalid_client"), std::string::npos);
        EXPECT_EQ(std::string(error.what()).find("not-the-secret"), std::string::npos);
    }
}

}  // namespace
}  // namespace lembrix::oauth
