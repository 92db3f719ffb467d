// Session resumption against a real TLS server on loopback: which connections resume, and which
// never may.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "net/tcpsocket.h"
#include "net/tlsopenssl.h"
#include "net/tlssessioncache.h"
#include "support/scriptedserver.h"
#include "support/testca.h"

namespace lembrix::net {
namespace {

using testsupport::ScriptedServer;
using testsupport::TestCa;
using testsupport::TlsIdentity;

constexpr int kLongWait = 10000;

const TlsFactory kOpenSsl = [](TcpSocket& socket) -> std::unique_ptr<TlsBase> {
    return std::make_unique<TlsOpenSsl>(socket);
};

// What one connection made of its handshake.
struct Outcome {
    bool accepted = false;
    bool resumed = false;
    std::string error;
};

// How a connection reaches the server and what it asks of TLS.
struct Dial {
    std::string host = "localhost";
    std::string sniHost;
    SSLType version = SSLType::LT_all;
    bool verify = true;
    bool startTls = false;
    bool hookAccepts = true;
};

class TlsSessionTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ca_ = new TestCa(); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    // A server whose every connection greets, takes one line and waits for the close; with
    // startTls the greeting and the go-ahead come in plaintext, the rest over TLS.
    static std::unique_ptr<ScriptedServer> server(const TlsIdentity& identity, bool startTls) {
        auto result = std::make_unique<ScriptedServer>();
        result->useTls(identity, !startTls);
        if (startTls) {
            result->send("220 hi\r\n").expectLine().send("220 go ahead\r\n").startTls();
        }
        result->send("250 ready\r\n").expectLine().waitForClose();
        result->start();
        return result;
    }

    // One connection as the SMTP client makes it: TLS, then the server's first line over TLS
    // (which is when a TLS 1.3 ticket arrives), a line back and the close.
    static Outcome connectOnce(const ScriptedServer& peer, const Dial& dial,
                               const std::shared_ptr<TlsSessionCache>& cache) {
        TcpSocket socket(kOpenSsl);
        socket.setConvertLineEnd(true);
        TlsBase& tls = socket.ssl();
        tls.setCertCAFile(ca_->caFile());
        tls.setVerifyCert(dial.verify);
        tls.setSNIHost(dial.sniHost);
        tls.setSSLType(dial.version);
        tls.setSessionCache(cache);
        tls.setOnVerifyCert([accepts = dial.hookAccepts](TlsBase&) { return accepts; });
        socket.connect(dial.host, peer.portText());
        if (socket.lastError() != 0) {
            return {false, false, socket.lastErrorDesc()};
        }
        if (dial.startTls) {
            EXPECT_EQ(socket.recvString(kLongWait), "220 hi");
            socket.sendString("STARTTLS\r\n");
            EXPECT_EQ(socket.recvString(kLongWait), "220 go ahead");
        }
        socket.sslDoConnect();
        Outcome outcome{socket.lastError() == 0, tls.resumed(), socket.lastErrorDesc()};
        if (outcome.accepted) {
            EXPECT_EQ(tls.getVerifyCert(), dial.verify ? 0 : tls.getVerifyCert());
            EXPECT_EQ(socket.recvString(kLongWait), "250 ready");
            socket.sendString("QUIT\r\n");
        }
        socket.closeSocket();
        return outcome;
    }

    static TestCa* ca_;
};

TestCa* TlsSessionTest::ca_ = nullptr;

TEST_F(TlsSessionTest, LaterConnectionsOfARunResume) {
    struct Case {
        const char* name;
        SSLType version;
        bool startTls;
    };
    const Case cases[] = {
        {"TLS 1.3 from the first byte", SSLType::LT_TLSv1_3, false},
        {"TLS 1.2 from the first byte", SSLType::LT_TLSv1_2, false},
        {"TLS 1.3 after STARTTLS", SSLType::LT_TLSv1_3, true},
        {"TLS 1.2 after STARTTLS", SSLType::LT_TLSv1_2, true},
        {"version chosen by the handshake", SSLType::LT_all, false},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const auto peer = server(ca_->localhost(), testCase.startTls);
        const auto cache = std::make_shared<TlsSessionCache>();
        Dial dial;
        dial.version = testCase.version;
        dial.startTls = testCase.startTls;

        const Outcome first = connectOnce(*peer, dial, cache);
        ASSERT_TRUE(first.accepted) << first.error;
        EXPECT_FALSE(first.resumed);
        EXPECT_EQ(cache->size(), 1U);
        for (int i = 0; i < 2; ++i) {
            const Outcome later = connectOnce(*peer, dial, cache);
            ASSERT_TRUE(later.accepted) << later.error;
            EXPECT_TRUE(later.resumed) << "connection " << i + 2;
        }
        EXPECT_EQ(cache->size(), 1U);

        // Without a cache every connection makes a full handshake, as before.
        const Outcome uncached = connectOnce(*peer, dial, nullptr);
        ASSERT_TRUE(uncached.accepted) << uncached.error;
        EXPECT_FALSE(uncached.resumed);
        peer->waitFinished(4);
        EXPECT_TRUE(peer->failures().empty());
    }
}

TEST_F(TlsSessionTest, ASessionIsOfferedOnlyUnderTheSettingsItWasMadeWith) {
    // The certificate is valid for localhost and 127.0.0.1 alike: only the cache keeps them
    // apart. Each step runs after the one before, on one cache and one server.
    struct Step {
        const char* name;
        const char* host;
        const char* sniHost;
        SSLType version;
        bool resumed;
    };
    const Step steps[] = {
        {"first connection to localhost", "localhost", "", SSLType::LT_all, false},
        {"localhost again", "localhost", "", SSLType::LT_all, true},
        {"the same address as 127.0.0.1", "127.0.0.1", "", SSLType::LT_all, false},
        {"127.0.0.1 again", "127.0.0.1", "", SSLType::LT_all, true},
        {"127.0.0.1 expecting localhost", "127.0.0.1", "localhost", SSLType::LT_all, false},
        {"localhost pinned to TLS 1.2", "localhost", "", SSLType::LT_TLSv1_2, false},
        {"localhost once more", "localhost", "", SSLType::LT_all, true},
    };
    const auto peer = server(ca_->localhost(), false);
    const auto cache = std::make_shared<TlsSessionCache>();
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Dial dial;
        dial.host = step.host;
        dial.sniHost = step.sniHost;
        dial.version = step.version;
        const Outcome outcome = connectOnce(*peer, dial, cache);
        ASSERT_TRUE(outcome.accepted) << outcome.error;
        EXPECT_EQ(outcome.resumed, step.resumed);
    }
    EXPECT_EQ(cache->size(), 4U);
}

TEST_F(TlsSessionTest, ANewCacheStartsEmpty) {
    const auto peer = server(ca_->localhost(), false);
    const auto run = std::make_shared<TlsSessionCache>();
    ASSERT_TRUE(connectOnce(*peer, {}, run).accepted);
    ASSERT_TRUE(connectOnce(*peer, {}, run).resumed);

    const auto nextRun = std::make_shared<TlsSessionCache>();
    EXPECT_EQ(nextRun->size(), 0U);
    const Outcome first = connectOnce(*peer, {}, nextRun);
    ASSERT_TRUE(first.accepted) << first.error;
    EXPECT_FALSE(first.resumed);
    EXPECT_TRUE(connectOnce(*peer, {}, nextRun).resumed);
}

TEST_F(TlsSessionTest, ARefusedConnectionKeepsNoSession) {
    for (const SSLType version : {SSLType::LT_TLSv1_3, SSLType::LT_TLSv1_2}) {
        SCOPED_TRACE(version == SSLType::LT_TLSv1_3 ? "TLS 1.3" : "TLS 1.2");
        const auto cache = std::make_shared<TlsSessionCache>();

        // The chain does not verify: the handshake fails.
        const auto untrusted = server(ca_->untrustedCa(), false);
        Dial dial;
        dial.version = version;
        const Outcome refused = connectOnce(*untrusted, dial, cache);
        EXPECT_FALSE(refused.accepted);
        EXPECT_NE(refused.error.find("certificate verify failed"), std::string::npos)
            << refused.error;
        EXPECT_EQ(cache->size(), 0U);

        // The handshake succeeds but the final check refuses the server.
        const auto good = server(ca_->localhost(), false);
        dial.hookAccepts = false;
        EXPECT_FALSE(connectOnce(*good, dial, cache).accepted);
        EXPECT_EQ(cache->size(), 0U);
        dial.hookAccepts = true;
        const Outcome next = connectOnce(*good, dial, cache);
        ASSERT_TRUE(next.accepted) << next.error;
        EXPECT_FALSE(next.resumed);
    }
}

TEST_F(TlsSessionTest, ASessionMadeWithoutVerificationIsNeverOfferedToAVerifyingConnection) {
    const auto selfSigned = server(ca_->selfSigned(), false);
    const auto cache = std::make_shared<TlsSessionCache>();
    Dial unverified;
    unverified.verify = false;
    ASSERT_TRUE(connectOnce(*selfSigned, unverified, cache).accepted);
    ASSERT_TRUE(connectOnce(*selfSigned, unverified, cache).resumed);

    const Outcome verifying = connectOnce(*selfSigned, {}, cache);
    EXPECT_FALSE(verifying.accepted);
    EXPECT_FALSE(verifying.resumed);
    EXPECT_NE(verifying.error.find("certificate verify failed"), std::string::npos)
        << verifying.error;
}

TEST_F(TlsSessionTest, AResumedConnectionIsStillCheckedForTheExpectedName) {
    // A session verified for localhost, planted under the key of a connection that expects
    // another name (the cache itself never does this): the handshake may resume it, the
    // certificate it carries still has to name the host expected.
    const auto peer = server(ca_->localhost(), false);
    const auto cache = std::make_shared<TlsSessionCache>();
    ASSERT_TRUE(connectOnce(*peer, {}, cache).accepted);
    const TlsSessionCache::Key made{"localhost", peer->portText(), "localhost", ca_->caFile(),
                                    true, 0, "DEFAULT"};
    const TlsSessionCache::Session session = cache->find(made);
    ASSERT_TRUE(session) << "the first connection's session is kept under its settings";
    cache->store({"127.0.0.1", peer->portText(), "wrong.example", ca_->caFile(), true, 0,
                  "DEFAULT"},
                 session);

    Dial other;
    other.host = "127.0.0.1";
    other.sniHost = "wrong.example";
    const Outcome outcome = connectOnce(*peer, other, cache);
    EXPECT_FALSE(outcome.accepted);
    EXPECT_EQ(cache->size(), 1U) << "the refused connection's session is dropped";
}

}  // namespace
}  // namespace lembrix::net
