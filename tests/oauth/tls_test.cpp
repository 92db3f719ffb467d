// A token endpoint over TLS: its certificate is checked against the system's CAs plus an office
// CA named in SSL_CERT_FILE, as for SMTP. The endpoint is a scripted TLS server on loopback.

#include <gtest/gtest.h>

#include <cstdlib>

#include "oauth/accesstokens.h"
#include "oauth/oautherror.h"
#include "support/scriptedserver.h"
#include "support/testca.h"
#include "testing/qtapp.h"
#include "testing/tempdir.h"

LEMBRIX_TEST_QT_APPLICATION();

namespace lembrix::oauth {
namespace {

// A complete HTTP answer with an exact Content-Length and Connection: close, sent as the token
// endpoint's reply.
std::string tokenAnswer() {
    const std::string body =
        R"({"access_token":"tls-access-token","token_type":"Bearer","expires_in":3600})";
    return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

class TlsEndpointTest : public ::testing::Test {
  protected:
    // Unset after every test, so one test's office CA cannot carry over into the next.
    void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

    // The application flow asks the server once; its answer or its error.
    std::string askForAToken(const testsupport::TlsIdentity& identity) {
        server_.useTls(identity, true);
        // Script: read one line (the request line checked below), send the token answer, then wait
        // for the client to close.
        server_.expectLine().send(tokenAnswer()).waitForClose();
        server_.start();
        Config config;
        config.provider = Provider::Other;
        config.flow = Flow::Application;
        config.clientId = "lembrix";
        config.tokenUrl = "https://localhost:" + server_.portText() + "/token";
        config.limits.connect = std::chrono::milliseconds(5000);
        config.limits.exchange = std::chrono::milliseconds(10000);
        FileTokenStore store(dir_.path() / "token.json");
        // The secret "client-secret" is what the refusal tests check is absent from the error
        // message.
        AccessTokens tokens(config, store, "client-secret");
        return tokens.accessToken();
    }

    testsupport::TestCa ca_;
    testsupport::ScriptedServer server_;
    testbed::TempDir dir_;
};

TEST_F(TlsEndpointTest, TrustsTheOfficeCaOfSslCertFile) {
    ::setenv("SSL_CERT_FILE", ca_.caFile().c_str(), 1);
    EXPECT_EQ(askForAToken(ca_.localhost()), "tls-access-token");
    server_.waitFinished();
    ASSERT_FALSE(server_.lines().empty());
    EXPECT_EQ(server_.lines().front(), "POST /token HTTP/1.1");
}

// One refusal: whether SSL_CERT_FILE names the test CA, and the TestCa member that gives the
// identity the server presents.
struct UntrustedCase {
    const char* name;
    bool officeCa;
    const testsupport::TlsIdentity& (testsupport::TestCa::*identity)();
};

class TlsRefusalTest : public TlsEndpointTest,
                       public ::testing::WithParamInterface<UntrustedCase> {};

TEST_P(TlsRefusalTest, RefusesACertificateThatIsNotTrustedForTheHost) {
    if (GetParam().officeCa) {
        ::setenv("SSL_CERT_FILE", ca_.caFile().c_str(), 1);
    }
    try {
        (void)askForAToken((ca_.*GetParam().identity)());
        FAIL() << "a token over an untrusted connection";
    } catch (const OAuthError& error) {
        EXPECT_EQ(error.kind(), OAuthError::Kind::Endpoint) << error.what();
        EXPECT_NE(std::string(error.what()).find("a verificação TLS falhou"), std::string::npos)
            << error.what();
        EXPECT_EQ(std::string(error.what()).find("client-secret"), std::string::npos);
    }
}

// Three refusals, as the case names say: the test CA not in SSL_CERT_FILE, a certificate for
// another host, and a certificate from a CA not trusted.
INSTANTIATE_TEST_SUITE_P(
    Certificates, TlsRefusalTest,
    ::testing::Values(UntrustedCase{"WithoutTheOfficeCa", false, &testsupport::TestCa::localhost},
                      UntrustedCase{"AnotherHostsCertificate", true,
                                    &testsupport::TestCa::wrongHost},
                      UntrustedCase{"AnUntrustedCa", true, &testsupport::TestCa::untrustedCa}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace lembrix::oauth
