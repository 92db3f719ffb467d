// The grant's stores: the token file (0600, refused when others may read it, saved whole) and
// the secret store given as functions; the lock both take.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <stdexcept>

#include "oauth/oautherror.h"
#include "oauth/tokenstore.h"
#include "testing/tempdir.h"

namespace lembrix::oauth {
namespace {

// The values contain characters that need escaping in JSON or URLs (quotes, slashes, +, =, <>), so
// a round trip shows they are encoded and decoded intact.
Grant sampleGrant() {
    // Tokens hold base64 and JWT characters; the account may be any text.
    return {"rt/+=.-_~xyz", "at.eyJ+/=", 1'900'000'000,
            "Avisos \"Escritório\" <avisos@escritorio.test>"};
}

// Only permission bits are kept; file-type bits are masked off. A failed stat is recorded as a
// test failure.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

void expectSame(const Grant& a, const Grant& b) {
    EXPECT_EQ(a.refreshToken, b.refreshToken);
    EXPECT_EQ(a.accessToken, b.accessToken);
    EXPECT_EQ(a.accessExpiresAt, b.accessExpiresAt);
    EXPECT_EQ(a.account, b.account);
}

// Runs action and expects a Store-kind OAuthError. If nothing is thrown it records a failure and
// returns an empty Store error, so the caller's checks can still run.
OAuthError storeError(const std::function<void()>& action) {
    try {
        action();
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::Store) << error.what();
        return error;
    }
    ADD_FAILURE() << "no error";
    return {OAuthError::Kind::Store, ""};
}

class FileTokenStoreTest : public ::testing::Test {
  protected:
    std::filesystem::path file() const { return dir_.path() / "token.json"; }

    testbed::TempDir dir_;
};

TEST_F(FileTokenStoreTest, SavesA0600FileWholeAndReadsItBack) {
    FileTokenStore store(file());
    EXPECT_FALSE(store.load());

    // Whatever the process's umask lets through, the file is the owner's alone.
    const mode_t previous = ::umask(0);
    store.save(sampleGrant());
    ::umask(previous);
    EXPECT_EQ(modeOf(file()), 0600U);
    expectSame(store.load().value(), sampleGrant());

    Grant next = sampleGrant();
    next.refreshToken = "rotated";
    store.save(next);
    // A new FileTokenStore reads the file, so nothing held in store can answer for it.
    expectSame(FileTokenStore(file()).load().value(), next);
    EXPECT_EQ(modeOf(file()), 0600U);
    // No temporary file is left behind.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"token.json"});

    // where() must name the file's path.
    EXPECT_NE(store.where().find(file().string()), std::string::npos);
    store.remove();
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(store.load());
    store.remove();  // nothing stored is not an error
}

class TokenFileModeTest : public FileTokenStoreTest,
                          public ::testing::WithParamInterface<mode_t> {};

// Each mode gives the group or others some access. load must refuse with a message naming the file
// and the chmod 600 remedy, but not the token.
TEST_P(TokenFileModeTest, IsRefusedWhenOthersMayUseIt) {
    FileTokenStore store(file());
    store.save(sampleGrant());
    ASSERT_EQ(::chmod(file().c_str(), GetParam()), 0);
    const OAuthError error = storeError([&] { (void)store.load(); });
    const std::string message = error.what();
    EXPECT_NE(message.find(file().string()), std::string::npos) << message;
    EXPECT_NE(message.find("chmod 600"), std::string::npos) << message;
    EXPECT_EQ(message.find(sampleGrant().refreshToken), std::string::npos) << message;
}

INSTANTIATE_TEST_SUITE_P(Modes, TokenFileModeTest,
                         ::testing::Values(0644, 0604, 0640, 0620, 0602, 0666));

TEST_F(FileTokenStoreTest, AReadOnlyFileOfTheOwnerIsRead) {
    FileTokenStore store(file());
    store.save(sampleGrant());
    ASSERT_EQ(::chmod(file().c_str(), 0400), 0);
    expectSame(store.load().value(), sampleGrant());
}

TEST_F(FileTokenStoreTest, AnEmptyFileHoldsNoGrantAndAnythingElseIsRefused) {
    FileTokenStore store(file());
    // A file that is empty or holds only whitespace means no grant. The chmod is needed because
    // ofstream creates the file with the umask's mode, which load would refuse.
    for (const char* text : {"", "\n", "  \r\n"}) {
        std::ofstream(file(), std::ios::trunc) << text;
        ::chmod(file().c_str(), 0600);
        EXPECT_FALSE(store.load()) << '"' << text << '"';
    }
    // No chmod here: the file is already 0600 from the loop above, and truncating keeps its mode.
    // The texts are not JSON, not an object, an object with version 2, and a refresh_token of the
    // wrong type.
    for (const char* text :
         {"refresh=abc", "[]", "{\"version\":2}", "{\"version\":1,\"refresh_token\":5}"}) {
        std::ofstream(file(), std::ios::trunc) << text;
        const OAuthError error = storeError([&] { (void)store.load(); });
        EXPECT_NE(std::string(error.what()).find("ilegível"), std::string::npos) << error.what();
    }
}

TEST_F(FileTokenStoreTest, ASaveThatCannotBeMadeSaysWhereAndKeepsTheOldGrant) {
    // The parent folder doesn't exist, and the error must name it.
    FileTokenStore missingFolder(dir_.path() / "nowhere" / "token.json");
    const OAuthError error = storeError([&] { missingFolder.save(sampleGrant()); });
    EXPECT_NE(std::string(error.what()).find((dir_.path() / "nowhere").string()), std::string::npos)
        << error.what();
    EXPECT_EQ(std::string(error.what()).find(sampleGrant().refreshToken), std::string::npos);

    // A folder the process may not write to (root may write anywhere: then there is nothing to
    // see here).
    FileTokenStore store(file());
    store.save(sampleGrant());
    // A 0500 folder can't take a new file. Whether or not save is refused, the loaded grant must
    // be complete: the old one if refused, the new one if not.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0500), 0);
    Grant next = sampleGrant();
    next.refreshToken = "rotated";
    bool refused = false;
    try {
        store.save(next);
    } catch (const OAuthError&) {
        refused = true;
    }
    ::chmod(dir_.path().c_str(), 0700);
    expectSame(store.load().value(), refused ? sampleGrant() : next);
}

// The lock is exclusive across open files (as across processes) and waits only so long.
TEST_F(FileTokenStoreTest, TheLockIsExclusiveAndItsWaitBounded) {
    FileTokenStore first(file());
    // second waits at most 300 ms for the lock.
    FileTokenStore second(file(), std::chrono::milliseconds(300));
    auto held = first.lock();
    // The lock file is the token file's path plus ".lock", with mode 0600.
    EXPECT_EQ(modeOf(first.lockFile()), 0600U);
    EXPECT_EQ(first.lockFile(), std::filesystem::path(file().string() + ".lock"));

    // While first holds the lock, second gives up after its 300 ms and names the lock file.
    const OAuthError error = storeError([&] { (void)second.lock(); });
    EXPECT_NE(std::string(error.what()).find(first.lockFile().string()), std::string::npos)
        << error.what();

    // Released, it is taken; and a waiter gets it as soon as the holder lets go.
    FileTokenStore waiter(file(), std::chrono::seconds(20));
    // The promise only shows that the task has started. Whether waiter is already blocked in
    // lock() or not, it gets the lock once held is released, within its 20 s.
    std::promise<void> waiting;
    auto taken = std::async(std::launch::async, [&] {
        waiting.set_value();
        return waiter.lock() != nullptr;
    });
    waiting.get_future().wait();
    held.reset();
    EXPECT_TRUE(taken.get());
}

TEST(SecretTokenStoreTest, KeepsTheGrantAsJsonThroughTheFunctions) {
    testbed::TempDir dir;
    std::optional<std::string> secret;
    // Read, write and erase are lambdas over the local optional. The lock file path and the text
    // returned by where() are given here too.
    SecretTokenStore store([&] { return secret; }, [&](const std::string& text) { secret = text; },
                           [&] { secret.reset(); }, dir.path() / "oauth.lock",
                           "o cofre de senhas (Lembrix)");
    EXPECT_FALSE(store.load());
    store.save(sampleGrant());
    ASSERT_TRUE(secret);
    // The written secret is JSON that grantFromJson reads back as the same grant.
    expectSame(grantFromJson(*secret, "x"), sampleGrant());
    expectSame(store.load().value(), sampleGrant());
    EXPECT_EQ(store.where(), "o cofre de senhas (Lembrix)");
    {
        // Taking the lock creates the lock file at the given path.
        auto held = store.lock();
        EXPECT_TRUE(std::filesystem::exists(dir.path() / "oauth.lock"));
    }
    store.remove();
    EXPECT_FALSE(secret);
    EXPECT_FALSE(store.load());
}

TEST(SecretTokenStoreTest, AFailingStoreBecomesAStoreErrorNamingIt) {
    testbed::TempDir dir;
    // failing(why) makes a function that throws runtime_error(why).
    const auto failing = [](const char* why) { return [why] { throw std::runtime_error(why); }; };
    SecretTokenStore store(
        [&]() -> std::optional<std::string> {
            failing("sem D-Bus")();
            return std::nullopt;
        },
        [&](const std::string&) { failing("cofre trancado")(); }, failing("sem permissão"),
        dir.path() / "oauth.lock", "o cofre de senhas");
    const struct {
        std::function<void()> action;
        const char* cause;
    } cases[] = {{[&] { (void)store.load(); }, "sem D-Bus"},
                 {[&] { store.save(sampleGrant()); }, "cofre trancado"},
                 {[&] { store.remove(); }, "sem permissão"}};
    // Each of load, save and remove must turn its function's exception into a Store error naming
    // the store and the cause, never the token.
    for (const auto& c : cases) {
        const std::string message = storeError(c.action).what();
        EXPECT_NE(message.find("o cofre de senhas"), std::string::npos) << message;
        EXPECT_NE(message.find(c.cause), std::string::npos) << message;
        EXPECT_EQ(message.find(sampleGrant().refreshToken), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace lembrix::oauth
