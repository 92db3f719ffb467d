// Two processes refreshing one token file at once: under the store's lock only one spends the
// refresh token; the other reads the grant again and takes the token it left. Neither is
// locked out, and the stored grant stays good.

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <regex>
#include <stdexcept>

#include "oauth/accesstokens.h"
#include "oauth/oauthtesting.h"
#include "oauth/signin.h"
#include "support/childprocess.h"
#include "testing/qtapp.h"
#include "testing/tempdir.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::oauth {
namespace {

using test::Decision;
using test::PersonThread;

// Returns the first run of non-space characters after "TOKEN " in a helper's output, or an empty
// string when there is none. For example, "READY\nTOKEN abc\n" gives "abc", and "READY\nERROR x\n"
// gives "".
std::string tokenPrinted(const std::string& output) {
    static const std::regex line(R"(TOKEN (\S+))");
    std::smatch match;
    return std::regex_search(output, match, line) ? match[1].str() : std::string();
}

TEST(RefreshRaceTest, TwoProcessesRefreshingOneFileBothEndWithAGoodToken) {
    testbed::TempDir dir;
    const std::filesystem::path file = dir.path() / "token.json";
    FileTokenStore store(file);
    const Config config = test::serverConfig(Flow::Device, "LEMBRIX_OAUTH_DEVICE_CLIENT");
    {
        PersonThread person;
        SignInHooks hooks;
        // signIn calls showCode once it has a device code and keeps polling until the person
        // thread's approval lands.
        hooks.showCode = [&](const DevicePrompt& prompt) {
            person.start([url = prompt.verificationUriComplete] {
                test::completeDeviceSignIn(url, Decision::Allow);
            });
        };
        (void)signIn(config, store, hooks);
        // Joined before error() is read, so anything the person thread threw is seen here.
        person.join();
        ASSERT_EQ(person.error(), "");
    }

    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Each round starts from the grant the previous round stored, so rounds two and three also
        // check that a rotated refresh token can be spent again.
        Grant before = store.load().value();
        before.accessExpiresAt = std::time(nullptr) + 10;  // due for a refresh
        store.save(before);

        // Each round has its own go file, so the file left by an earlier round cannot release this
        // round's helpers early.
        const std::string go = (dir.path() / ("go" + std::to_string(round))).string();
        const std::vector<std::string> argv = {LEMBRIX_OAUTH_REFRESH_HELPER, file.string(),
                                               std::getenv("LEMBRIX_OAUTH_ENV"), go};
        testsupport::ChildProcess first(argv);
        testsupport::ChildProcess second(argv);
        // Each helper prints READY once its AccessTokens exists, then polls for the go file every
        // 5 ms. Creating the file only after both are ready starts their accessToken calls within
        // a few milliseconds of each other.
        ASSERT_TRUE(first.waitForOutput("READY")) << first.output();
        ASSERT_TRUE(second.waitForOutput("READY")) << second.output();
        std::ofstream{go};
        EXPECT_EQ(first.wait(), 0) << first.output();
        EXPECT_EQ(second.wait(), 0) << second.output();

        const std::string firstToken = tokenPrinted(first.output());
        const std::string secondToken = tokenPrinted(second.output());
        ASSERT_FALSE(firstToken.empty()) << first.output();
        // Equal tokens show the second helper took what the first stored, instead of spending the
        // refresh token a second time.
        EXPECT_EQ(secondToken, firstToken) << "one refresh, one token for both";
        EXPECT_NE(firstToken, before.accessToken);
        EXPECT_TRUE(test::isActive(firstToken));

        const Grant after = store.load().value();
        EXPECT_EQ(after.accessToken, firstToken);
        EXPECT_NE(after.refreshToken, before.refreshToken);
        EXPECT_TRUE(test::isActive(after.refreshToken)) << "the grant was lost";
        // The pre-round refresh token is spent, so a second refresh with it would have been
        // refused.
        EXPECT_FALSE(test::isActive(before.refreshToken));
    }

    // The grant left behind still refreshes.
    AccessTokens tokens(config, store);
    EXPECT_TRUE(test::isActive(tokens.refreshedAccessToken()));
}

}  // namespace
}  // namespace lembrix::oauth
