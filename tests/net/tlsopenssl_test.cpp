/*
 * Exercises the OpenSSL-backed TLS layer of TcpSocket against scripted loopback servers and
 * against a hand-built OpenSSL peer that speaks a single protocol version. Most tests build a
 * client through the fixture's client(), which trusts the suite's test CA. Each then connects over
 * TCP, calls sslDoConnect, and checks lastError and lastErrorDesc on both the socket and its TLS
 * object. The cases cover certificate acceptance, context sharing across sockets and threads, the
 * TLS 1.2 floor, STARTTLS switching, close notifications and bounded waits. HangGuard turns a call
 * that never returns into a failed test, and ContextsSeen keeps observed SSL_CTX pointers
 * referenced so that comparing their addresses stays meaningful.
 */
#include "net/tlsopenssl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/tcpsocket.h"
#include "net/tlsfailure.h"
#include "support/scriptedserver.h"
#include "support/testca.h"

namespace lembrix::net {
namespace {

using testsupport::Loopback;
using testsupport::ScriptedServer;
using testsupport::TestCa;
using testsupport::TlsIdentity;

// kLongWait bounds waits that are expected to succeed, and kShortWait bounds waits that are
// expected to time out, so the failing cases stay quick. poll in OneVersionPeer::serve reads
// kLongWait as milliseconds, which is 10 seconds there.
constexpr int kLongWait = 10000;
constexpr int kShortWait = 200;

// Passing this factory to TcpSocket's constructor selects OpenSSL for that one socket without
// registering it as the process default. The TlsPlugIn test depends on that, because it checks the
// unregistered default first.
const TlsFactory kOpenSsl = [](TcpSocket& socket) -> std::unique_ptr<TlsBase> {
    return std::make_unique<TlsOpenSsl>(socket);
};

// Shuts a handle down when the call made on it has not ended within a generous limit, so that
// a call that would never return fails its test instead of holding the suite.
class HangGuard {
  public:
    // The watcher waits up to limit for finished_. wait_for with a predicate first checks
    // finished_ under the lock, so a callEnded that runs before the thread reaches the wait is not
    // missed. On time-out it sets fired_ and shuts the handle down both ways, which makes a read
    // or write blocked on it return.
    HangGuard(int handle, std::chrono::seconds limit)
        : thread_([this, handle, limit] {
              std::unique_lock<std::mutex> lock(mutex_);
              if (!changed_.wait_for(lock, limit, [this] { return finished_; })) {
                  fired_ = true;
                  (void)::shutdown(handle, SHUT_RDWR);
              }
          }) {}
    // Joins the watcher even when an ASSERT ends the test early; destroying a joinable std::thread
    // would call std::terminate.
    ~HangGuard() { (void)callEnded(); }
    // The watcher thread captures this, so a copy would leave it pointing at the original object.
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

    // True when the call ended by itself.
    bool callEnded() {
        {
            // Setting finished_ under the lock makes the watcher's predicate true, and notify_all
            // wakes it. The join then waits for it to exit, so fired_ is read only after the
            // watcher's last write. A second call, as from the destructor, finds the thread no
            // longer joinable and returns the same answer.
            const std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        changed_.notify_all();
        if (thread_.joinable()) {
            thread_.join();
        }
        return !fired_;
    }

  private:
    // mutex_ guards finished_ and fired_; the watcher holds it from the wait until it has written
    // fired_ and shut the handle down.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool finished_ = false;
    bool fired_ = false;
    std::thread thread_;  // last: starts once the state above exists
};

class TlsTest : public ::testing::Test {
  protected:
    // One TestCa serves all TlsTest tests; it is created before the first and deleted after the
    // last. Keeping it static lets static helpers and capture-less lambdas, such as those in
    // OneContextPerTlsConfiguration, reach it.
    static void SetUpTestSuite() { ca_ = new TestCa(); }
    static void TearDownTestSuite() {
        delete ca_;
        ca_ = nullptr;
    }

    // A client socket over OpenSSL that trusts the test CA.
    static std::unique_ptr<TcpSocket> client() {
        // The tests below compare received lines without their CR LF ending, while lineBuffer
        // still shows raw text.
        auto socket = std::make_unique<TcpSocket>(kOpenSsl);
        socket->setConvertLineEnd(true);
        // Certificates issued by the test CA verify with this file. Tests that need other trust
        // call setCertCAFile again afterwards, which replaces this setting.
        socket->ssl().setCertCAFile(ca_->caFile());
        return socket;
    }

    // Connects socket to the server's TLS from the first byte; fails when the handshake fails.
    static ::testing::AssertionResult connectOverTls(TcpSocket& socket,
                                                     const ScriptedServer& server) {
        // The handshake follows the TCP connect with nothing exchanged in plaintext, so it suits
        // servers set up with useTls(..., true).
        socket.connect("localhost", server.portText());
        socket.sslDoConnect();
        // Returning an AssertionResult puts the error code and text into the failure message when
        // the call sits inside ASSERT_TRUE.
        if (socket.lastError() != 0) {
            return ::testing::AssertionFailure()
                   << "error " << socket.lastError() << ": " << socket.lastErrorDesc();
        }
        return ::testing::AssertionSuccess();
    }

    static TestCa* ca_;
};

// Stays null outside the suite's lifetime; SetUpTestSuite sets it before any TlsTest body runs.
TestCa* TlsTest::ca_ = nullptr;

using IdentityOf = const TlsIdentity& (TestCa::*)();

// One row of the acceptance table. identity is a pointer to a TestCa member function, called as
// (ca_->*identity)() to pick the certificate the server presents.
struct TlsCase {
    const char* name;
    IdentityOf identity;
    // Which loopback family the server listens on; the "::1" row needs IPv6 to match its connect
    // host.
    Loopback loopback;
    // Host given to connect, and the name the certificate must match when sniHost is empty.
    const char* connectHost;
    const char* sniHost;
    // When false, the client skips certificate verification; only the last self-signed row uses
    // this.
    bool verify;
    // Expected outcome of sslDoConnect for the row.
    bool accepted;
};

TEST_F(TlsTest, ServerCertificatesAreAcceptedOrRefused) {
    const TlsCase cases[] = {
        {"name in the certificate", &TestCa::localhost, Loopback::IPv4, "localhost", "", true,
         true},
        {"127.0.0.1 as IP address", &TestCa::ipAddressOnly, Loopback::IPv4, "127.0.0.1", "", true,
         true},
        {"::1 as IP address", &TestCa::ipAddressOnly, Loopback::IPv6, "::1", "", true, true},
        {"address-only certificate reached by name", &TestCa::ipAddressOnly, Loopback::IPv4,
         "localhost", "", true, false},
        {"certificate for another host", &TestCa::wrongHost, Loopback::IPv4, "localhost", "", true,
         false},
        {"SNIHost is the name expected", &TestCa::wrongHost, Loopback::IPv4, "127.0.0.1",
         "wrong.example", true, true},
        {"SNIHost that the certificate lacks", &TestCa::localhost, Loopback::IPv4, "localhost",
         "wrong.example", true, false},
        {"self-signed", &TestCa::selfSigned, Loopback::IPv4, "localhost", "", true, false},
        {"expired", &TestCa::expired, Loopback::IPv4, "localhost", "", true, false},
        {"signed by an untrusted CA", &TestCa::untrustedCa, Loopback::IPv4, "localhost", "", true,
         false},
        {"self-signed without verification", &TestCa::selfSigned, Loopback::IPv4, "localhost", "",
         false, true},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // A fresh server per row keeps one row's handshake state or failure out of the next.
        ScriptedServer server(testCase.loopback);
        // The second argument true makes the server start TLS as soon as a client connects.
        server.useTls((ca_->*testCase.identity)(), true);
        // Both lines go out in one send, which the single-read check further down relies on.
        server.send("250-a\r\n250 b\r\n").expectLine();
        server.start();

        auto socket = client();
        socket->ssl().setVerifyCert(testCase.verify);
        socket->ssl().setSNIHost(testCase.sniHost);
        socket->connect(testCase.connectHost, server.portText());
        // An ASSERT inside the loop ends the whole test at the first row whose TCP connect fails;
        // SCOPED_TRACE names that row in the message.
        ASSERT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
        socket->sslDoConnect();
        if (!testCase.accepted) {
            // A refused certificate shows up as kWsaESysNotReady, with OpenSSL's verify text
            // copied into the socket's description and also present on the TLS object.
            EXPECT_EQ(socket->lastError(), kWsaESysNotReady);
            EXPECT_NE(socket->lastErrorDesc().find("certificate verify failed"), std::string::npos)
                << socket->lastErrorDesc();
            EXPECT_EQ(socket->lastErrorDesc(), socket->ssl().lastErrorDesc());
            EXPECT_FALSE(socket->ssl().sslEnabled());
            // Closing before waitFinished lets the server's script end rather than wait on a
            // client that is gone.
            socket->closeSocket();
            server.waitFinished();
            EXPECT_FALSE(server.failures().empty());  // the server saw the handshake fail
            continue;
        }
        ASSERT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
        EXPECT_TRUE(socket->ssl().sslEnabled());
        if (testCase.verify) {
            // 0 is the value expected after a verified handshake; the check is skipped for the row
            // that turns verification off.
            EXPECT_EQ(socket->ssl().getVerifyCert(), 0);
        }
        // Both lines came in one TLS record: the first read decrypts both.
        EXPECT_EQ(socket->recvString(kLongWait), "250-a");
        // The second line waits whole in lineBuffer, and waitingData of 0 shows that no decrypted
        // bytes remain inside the TLS layer.
        EXPECT_EQ(socket->lineBuffer(), "250 b\r\n");
        EXPECT_EQ(socket->ssl().waitingData(), 0);
        EXPECT_EQ(socket->recvString(kLongWait), "250 b");
        // QUIT satisfies the server's expectLine, and received() then shows the exact bytes, CR LF
        // included.
        socket->sendString("QUIT\r\n");
        EXPECT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
        socket->closeSocket();
        // closeSocket also ends the TLS session, so sslEnabled turns false.
        EXPECT_FALSE(socket->ssl().sslEnabled());
        server.waitFinished();
        EXPECT_TRUE(server.failures().empty());
        EXPECT_EQ(server.received(), "QUIT\r\n");
    }
}

// The contexts of sockets, each kept alive until the end of the test, so that a context freed
// after its connection cannot come back at the same address and pass for a shared one.
class ContextsSeen {
  public:
    // The context the socket's TLS object holds: null while idle.
    const ssl_ctx_st* of(TcpSocket& socket) {
        // The reference dynamic_cast throws std::bad_cast when the socket's TLS object is not a
        // TlsOpenSsl, and gtest reports that as a failure. const_cast is there because
        // SSL_CTX_up_ref takes a non-const pointer. When the up-ref fails, the pointer is still
        // returned but not held.
        ssl_ctx_st* const ctx =
            const_cast<ssl_ctx_st*>(dynamic_cast<TlsOpenSsl&>(socket.ssl()).context());
        if (ctx != nullptr && SSL_CTX_up_ref(ctx) == 1) {
            held_.emplace_back(ctx);
        }
        return ctx;
    }

  private:
    // Drops the reference that of took, when ContextsSeen is destroyed.
    struct Free {
        void operator()(ssl_ctx_st* ctx) const { SSL_CTX_free(ctx); }
    };
    // Each entry owns exactly one reference, so the same context seen twice is held twice and
    // freed twice, matching its two up-refs.
    std::vector<std::unique_ptr<ssl_ctx_st, Free>> held_;
};

// Checks that verification results and expected names are decided per connection even though all
// connections share one SSL_CTX. A good connection first must not leave anything behind that lets
// a later bad certificate through.
TEST_F(TlsTest, ASharedContextKeepsRefusingEveryBadCertificateAfterAGoodConnection) {
    struct Step {
        const char* name;
        IdentityOf identity;
        const char* connectHost;
        const char* sniHost;
        bool accepted;
    };
    // The last three steps check that state from the step before does not carry over. With SNI
    // "wrong.example", the wrongHost certificate passes. Without SNI, the same certificate at
    // "localhost" is refused again. The good certificate then passes once more.
    const Step steps[] = {
        {"good certificate first", &TestCa::localhost, "localhost", "", true},
        {"self-signed", &TestCa::selfSigned, "localhost", "", false},
        {"expired", &TestCa::expired, "localhost", "", false},
        {"signed by an untrusted CA", &TestCa::untrustedCa, "localhost", "", false},
        {"certificate for another host", &TestCa::wrongHost, "localhost", "", false},
        {"address-only certificate reached by name", &TestCa::ipAddressOnly, "localhost", "",
         false},
        {"SNIHost that the certificate lacks", &TestCa::localhost, "localhost", "wrong.example",
         false},
        {"another connection's SNIHost is not kept", &TestCa::wrongHost, "127.0.0.1",
         "wrong.example", true},
        {"the host expected before is not kept", &TestCa::wrongHost, "localhost", "", false},
        {"good certificate again", &TestCa::localhost, "localhost", "", true},
    };
    // Declared outside the loop so every context stays referenced until the test ends, across
    // servers and sockets that are already gone.
    ContextsSeen seen;
    const ssl_ctx_st* shared = nullptr;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        ScriptedServer server;
        // Each step gets its own server, presenting TLS from the start with the step's identity.
        server.useTls((ca_->*step.identity)(), true);
        server.send("220 hi\r\n").waitForClose();
        server.start();
        auto socket = client();
        socket->ssl().setSNIHost(step.sniHost);
        socket->connect(step.connectHost, server.portText());
        ASSERT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
        socket->sslDoConnect();
        // Taken right after sslDoConnect, refused steps included; the next assertion requires a
        // context even after a failed handshake.
        const ssl_ctx_st* const context = seen.of(*socket);
        ASSERT_NE(context, nullptr);
        // The first step's context becomes the reference, and each later step, accepted or
        // refused, must show the same pointer.
        if (shared == nullptr) {
            shared = context;
        }
        EXPECT_EQ(context, shared);
        if (step.accepted) {
            ASSERT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
            EXPECT_EQ(socket->ssl().getVerifyCert(), 0);
            EXPECT_EQ(socket->recvString(kLongWait), "220 hi");
        } else {
            EXPECT_EQ(socket->lastError(), kWsaESysNotReady);
            EXPECT_NE(socket->lastErrorDesc().find("certificate verify failed"), std::string::npos)
                << socket->lastErrorDesc();
            EXPECT_FALSE(socket->ssl().sslEnabled());
        }
        socket->closeSocket();
    }
}

TEST_F(TlsTest, OneContextPerTlsConfiguration) {
    // Each setting that shapes a context gives a context of its own; the same settings share one.
    struct Setting {
        const char* name;
        // A plain function pointer: the capture-less lambdas below convert to it, which is why
        // they reach ca_ through the static member.
        void (*apply)(TlsBase&);
    };
    const Setting settings[] = {
        {"the defaults", [](TlsBase&) {}},
        {"another CA file", [](TlsBase& tls) { tls.setCertCAFile(ca_->selfSigned().certFile); }},
        {"no verification", [](TlsBase& tls) { tls.setVerifyCert(false); }},
        {"another cipher list", [](TlsBase& tls) { tls.setCiphers("HIGH:!aNULL"); }},
        {"a pinned version", [](TlsBase& tls) { tls.setSSLType(SSLType::LT_TLSv1_2); }},
    };
    // One server is set up for every connection in the test. Only the contexts are asserted, not
    // what each connection receives.
    ScriptedServer server;
    server.useTls(ca_->localhost(), true);
    server.send("220 hi\r\n").waitForClose();
    server.start();
    ContextsSeen seen;
    std::vector<const ssl_ctx_st*> contexts;
    for (const Setting& setting : settings) {
        SCOPED_TRACE(setting.name);
        const ssl_ctx_st* first = nullptr;
        // Two sockets per setting: the second must get the same context as the first. The first
        // must then differ from every context seen for the earlier settings. With five settings,
        // contexts ends up holding five distinct pointers.
        for (int i = 0; i < 2; ++i) {
            auto socket = client();
            setting.apply(socket->ssl());
            socket->connect("localhost", server.portText());
            socket->sslDoConnect();
            const ssl_ctx_st* const context = seen.of(*socket);
            ASSERT_NE(context, nullptr) << socket->lastErrorDesc();
            if (i == 0) {
                first = context;
            } else {
                EXPECT_EQ(context, first);
            }
        }
        for (const ssl_ctx_st* other : contexts) {
            EXPECT_NE(first, other);
        }
        contexts.push_back(first);
    }
}

TEST_F(TlsTest, ConnectionsOnSeveralThreadsShareOneContext) {
    // The mail component's background mode connects from threads of its own.
    constexpr int kThreads = 4;
    std::vector<std::unique_ptr<ScriptedServer>> servers;
    for (int i = 0; i < kThreads; ++i) {
        // One server per thread, so each server's expectLine sees only its own client's QUIT.
        servers.push_back(std::make_unique<ScriptedServer>());
        servers.back()->useTls(ca_->localhost(), true);
        servers.back()->send("220 hi\r\n").expectLine();
        servers.back()->start();
    }
    ContextsSeen seen;
    // ContextsSeen's vector has no locking of its own, so calls to seen.of are serialized here.
    std::mutex seenMutex;
    // Sized before the threads start; each thread writes only its own index, and the joins below
    // make those writes visible to the checks.
    std::vector<const ssl_ctx_st*> contexts(kThreads);
    std::vector<std::string> outcomes(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // i is captured by value because the loop variable changes before the thread reads it;
        // everything else is shared by reference.
        threads.emplace_back([&, i] {
            auto socket = client();
            // Each thread its own configuration object, the same settings.
            socket->ssl().setCertCAFile(std::string(ca_->caFile()));
            socket->connect("localhost", servers[i]->portText());
            socket->sslDoConnect();
            {
                const std::lock_guard<std::mutex> lock(seenMutex);
                contexts[i] = seen.of(*socket);
            }
            // Holds either the received line or the error text, so a failing thread's reason shows
            // up in the comparison message.
            outcomes[i] =
                socket->lastError() == 0 ? socket->recvString(kLongWait) : socket->lastErrorDesc();
            socket->sendString("QUIT\r\n");
            socket->closeSocket();
        });
    }
    // All threads must finish before their results are read.
    for (auto& thread : threads) {
        thread.join();
    }
    for (int i = 0; i < kThreads; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(outcomes[i], "220 hi");
        EXPECT_NE(contexts[i], nullptr);
        // Every thread's context must equal thread 0's; a context per thread would fail here even
        // if each connection worked.
        EXPECT_EQ(contexts[i], contexts[0]);
        servers[i]->waitFinished();
        EXPECT_EQ(servers[i]->lines(), (std::vector<std::string>{"QUIT"}));
    }
}

// A TLS server on 127.0.0.1 that speaks one protocol version only, at the library's security
// level 0 and with the suite old servers still run (RSA key transport, AES128-SHA, which signs
// nothing), so that only the client's own rules can refuse it. Its certificate is a throw-away
// self-signed RSA one (the test CA's keys are EC, which that suite cannot use); clients reach
// it without verification. It serves one connection: the handshake, then "220 hi" and reading
// until the client closes.
class OneVersionPeer {
  public:
    // Setting the minimum and the maximum to the same version pins the peer to it. Any failure in
    // building the context, the certificate or the listener throws, and gtest reports the
    // exception as a test failure.
    explicit OneVersionPeer(int version) : ctx_(SSL_CTX_new(TLS_server_method())) {
        if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_.get(), version) != 1 ||
            SSL_CTX_set_max_proto_version(ctx_.get(), version) != 1 ||
            SSL_CTX_set_cipher_list(ctx_.get(), "AES128-SHA:@SECLEVEL=0") != 1 ||
            !useSelfSignedRsa(ctx_.get())) {
            throw std::runtime_error("cannot build the server's TLS context");
        }
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // sin_port is left 0 by value-initialization, so bind takes a free port, and getsockname
        // reads it back into address.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 ||
            ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        // ntohs turns the network-order port into the number clients connect to.
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    // Joins the serving thread before closing the listener that thread may still be polling or
    // accepting on.
    ~OneVersionPeer() {
        (void)finished();
        ::close(listener_);
    }
    OneVersionPeer(const OneVersionPeer&) = delete;
    OneVersionPeer& operator=(const OneVersionPeer&) = delete;

    [[nodiscard]] std::string portText() const { return std::to_string(port_); }

    // Once the connection has ended: the version agreed, or empty when the handshake failed.
    [[nodiscard]] const std::string& finished() {
        // The join makes agreed_ safe to read. It returns empty when no client came within
        // kLongWait or when SSL_accept failed.
        if (thread_.joinable()) {
            thread_.join();
        }
        return agreed_;
    }

  private:
    // One deleter type for four OpenSSL types; the overload is chosen by the pointer type of each
    // unique_ptr.
    struct Free {
        void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
        void operator()(SSL* ssl) const { SSL_free(ssl); }
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
        void operator()(X509* cert) const { X509_free(cert); }
    };

    // One key and certificate for every peer of the process (making an RSA key takes a while).
    static bool useSelfSignedRsa(SSL_CTX* ctx) {
        // Function-local statics are built once, on first use, with initialization that is
        // thread-safe in C++11, and freed at process exit. A null key from EVP_RSA_gen makes
        // complete false.
        static const std::unique_ptr<EVP_PKEY, Free> key(EVP_RSA_gen(2048));
        // Version value 2 is X.509 v3, because the field counts from zero. The certificate is
        // valid from one hour before creation to 24 hours after it. Issuer equal to subject,
        // signed with its own key, makes it self-signed. Any failed step yields a null
        // certificate, so useSelfSignedRsa returns false and the constructor throws.
        static const std::unique_ptr<X509, Free> cert = [] {
            std::unique_ptr<X509, Free> made(X509_new());
            X509_NAME* const name = made ? X509_get_subject_name(made.get()) : nullptr;
            const bool complete =
                key && name != nullptr && X509_set_version(made.get(), 2) == 1 &&
                ASN1_INTEGER_set(X509_get_serialNumber(made.get()), 1) == 1 &&
                X509_gmtime_adj(X509_getm_notBefore(made.get()), -3600) != nullptr &&
                X509_gmtime_adj(X509_getm_notAfter(made.get()), 86400) != nullptr &&
                X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                           reinterpret_cast<const unsigned char*>("localhost"), -1,
                                           -1, 0) == 1 &&
                X509_set_issuer_name(made.get(), name) == 1 &&
                X509_set_pubkey(made.get(), key.get()) == 1 &&
                X509_sign(made.get(), key.get(), EVP_sha256()) > 0;
            return complete ? std::move(made) : nullptr;
        }();
        // SSL_CTX_use_certificate and SSL_CTX_use_PrivateKey take their own references, so one
        // static pair can serve many contexts.
        return cert && SSL_CTX_use_certificate(ctx, cert.get()) == 1 &&
               SSL_CTX_use_PrivateKey(ctx, key.get()) == 1;
    }

    void serve() {
        pollfd waiting{listener_, POLLIN, 0};
        // Waits up to kLongWait milliseconds (10 seconds) for one client.
        if (::poll(&waiting, 1, kLongWait) != 1) {
            return;  // no client came: the test fails on its own
        }
        const int handle = ::accept(listener_, nullptr, nullptr);
        if (handle < 0) {
            return;
        }
        const std::unique_ptr<SSL, Free> ssl(SSL_new(ctx_.get()));
        // agreed_ is set only after a completed SSL_accept, for example to "TLSv1.2". After
        // writing the 8 bytes of "220 hi\r\n", the loop reads until SSL_read returns 0 or less,
        // that is, until the client closes or the read fails.
        if (ssl && SSL_set_fd(ssl.get(), handle) == 1 && SSL_accept(ssl.get()) == 1) {
            agreed_ = SSL_get_version(ssl.get());
            char buffer[256];
            if (SSL_write(ssl.get(), "220 hi\r\n", 8) == 8) {
                while (SSL_read(ssl.get(), buffer, sizeof buffer) > 0) {
                }
            }
        }
        ::close(handle);
    }

    std::unique_ptr<SSL_CTX, Free> ctx_;
    int listener_ = -1;
    int port_ = 0;
    // Written only by the serving thread; read through finished() after the join.
    std::string agreed_;
    std::thread thread_;  // last: starts once the state above exists
};

TEST_F(TlsTest, ServersWithoutTls12AreRefusedWhateverTheCipherList) {
    struct Case {
        const char* name;
        int serverVersion;
        const char* clientCiphers;
        bool accepted;
    };
    // Each refused case tries a server below TLS 1.2, once with the default client list and once
    // with "ALL:@SECLEVEL=0". The second shows that lowering the cipher list's security level does
    // not reopen older versions. The TLS 1.2 case uses the same suite and must pass, so the
    // refusals come from the version alone.
    const Case cases[] = {
        {"TLS 1.0 only", TLS1_VERSION, "DEFAULT", false},
        {"TLS 1.1 only", TLS1_1_VERSION, "DEFAULT", false},
        {"TLS 1.0 only, cipher list at security level 0", TLS1_VERSION, "ALL:@SECLEVEL=0", false},
        {"TLS 1.1 only, cipher list at security level 0", TLS1_1_VERSION, "ALL:@SECLEVEL=0", false},
        {"TLS 1.2 with the same suite", TLS1_2_VERSION, "DEFAULT", true},
    };
    for (const Case& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        OneVersionPeer server(testCase.serverVersion);
        auto socket = client();
        // The peer's certificate is self-signed, so verification is turned off and only the
        // version rule can refuse.
        socket->ssl().setVerifyCert(false);
        socket->ssl().setCiphers(testCase.clientCiphers);
        socket->connect("localhost", server.portText());
        ASSERT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
        socket->sslDoConnect();
        if (testCase.accepted) {
            ASSERT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
            EXPECT_EQ(socket->ssl().getSSLVersion(), "TLSv1.2");
            EXPECT_EQ(socket->ssl().getCipherName(), "AES128-SHA");
            EXPECT_EQ(socket->recvString(kLongWait), "220 hi");
            socket->closeSocket();
            EXPECT_EQ(server.finished(), "TLSv1.2");
            continue;
        }
        EXPECT_EQ(socket->lastError(), kWsaESysNotReady);
        EXPECT_FALSE(socket->ssl().sslEnabled());
        // OpenSSL's reason text names the protocol version. tlsFailureCause turns it into the
        // user-facing message for a server that stops below TLS 1.2.
        EXPECT_NE(socket->ssl().lastErrorDesc().find("protocol version"), std::string::npos)
            << socket->ssl().lastErrorDesc();
        EXPECT_EQ(tlsFailureCause(*socket),
                  "o servidor não oferece TLS 1.2 ou posterior, a versão mínima aceita");
        socket->closeSocket();
        // The server saw its handshake fail too, so it reports no agreed version.
        EXPECT_EQ(server.finished(), "");
    }
}

TEST_F(TlsTest, SwitchToTlsAfterPlaintextLines) {
    ScriptedServer server;
    // false means the server starts in plaintext and switches only at startTls in its script.
    server.useTls(ca_->localhost(), false);
    // The script reads the greeting answer, sends the go-ahead and then starts TLS; the client
    // mirrors that order before calling sslDoConnect.
    server.send("220 hi\r\n").expectLine().send("220 go ahead\r\n").startTls();
    server.send("250 secure\r\n").expectLine();
    server.start();

    auto socket = client();
    socket->connect("localhost", server.portText());
    EXPECT_EQ(socket->recvString(kLongWait), "220 hi");
    socket->sendString("STARTTLS\r\n");
    EXPECT_EQ(socket->recvString(kLongWait), "220 go ahead");
    socket->sslDoConnect();
    ASSERT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
    EXPECT_TRUE(socket->ssl().sslEnabled());
    EXPECT_EQ(socket->recvString(kLongWait), "250 secure");
    socket->sendString("NOOP\r\n");
    socket->closeSocket();
    server.waitFinished();
    EXPECT_TRUE(server.failures().empty());
    // Both commands reached the server: STARTTLS in plaintext and NOOP over TLS.
    EXPECT_EQ(server.lines(), (std::vector<std::string>{"STARTTLS", "NOOP"}));
}

TEST_F(TlsTest, PlaintextBufferedBeforeTheSwitchIsRefusedAndDropped) {
    ScriptedServer server;
    server.useTls(ca_->localhost(), false);
    // The go-ahead and the extra line go out in one plaintext send, so the client buffers the
    // extra line before any handshake.
    server.send("220 hi\r\n").expectLine().send("220 go ahead\r\n250 injected\r\n").waitForClose();
    server.start();

    auto socket = client();
    socket->connect("localhost", server.portText());
    EXPECT_EQ(socket->recvString(kLongWait), "220 hi");
    socket->sendString("STARTTLS\r\n");
    EXPECT_EQ(socket->recvString(kLongWait), "220 go ahead");
    // Precondition for the case: unread plaintext sits in the line buffer when the switch is asked
    // for.
    ASSERT_EQ(socket->lineBuffer(), "250 injected\r\n");
    socket->sslDoConnect();
    // sslDoConnect refuses to start TLS while pre-switch plaintext is buffered, because those
    // bytes would otherwise be read later as if they had come over TLS.
    EXPECT_EQ(socket->lastError(), kWsaESysNotReady);
    EXPECT_NE(socket->lastErrorDesc().find("plaintext"), std::string::npos)
        << socket->lastErrorDesc();
    EXPECT_FALSE(socket->ssl().sslEnabled());
    EXPECT_EQ(socket->lineBuffer(), "");
    EXPECT_EQ(socket->recvString(kShortWait), "");  // the injected line is gone
}

TEST_F(TlsTest, PeerCloseNotifyReadsAsZeroWithoutError) {
    ScriptedServer server;
    server.useTls(ca_->localhost(), true);
    server.send("221 bye\r\n").sendCloseNotify().waitForClose();
    server.start();

    auto socket = client();
    ASSERT_TRUE(connectOverTls(*socket, server));
    EXPECT_EQ(socket->recvString(kLongWait), "221 bye");
    // Waiting for readability first means recvBuffer reads the close notification rather than
    // blocking.
    ASSERT_TRUE(socket->canRead(kLongWait));
    char buffer[64];
    // A close notification reads as 0 with no error on either the socket or the TLS object, unlike
    // the bare TCP close in the writing test further down.
    EXPECT_EQ(socket->recvBuffer(buffer, sizeof buffer), 0);
    EXPECT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
    EXPECT_EQ(socket->ssl().lastError(), 0);
}

TEST_F(TlsTest, SilenceAfterTheHandshakeTimesOut) {
    // After the handshake a server may send session tickets and then nothing, or only part of
    // a record; neither may hold the reader beyond its time-out.
    struct Case {
        const char* name;
        std::string rawAfterHandshake;  // sent outside TLS, as the start of a record
    };
    // The second case sends two raw bytes after the handshake, a partial record header the reader
    // can never complete.
    const Case cases[] = {{"nothing", ""}, {"half a record header", std::string("\x17\x03", 2)}};
    for (const auto& [name, raw] : cases) {
        SCOPED_TRACE(name);
        ScriptedServer server;
        server.useTls(ca_->localhost(), false);
        // sendRaw writes outside TLS, right after the server's side of the handshake.
        server.send("220 go\r\n").startTls().sendRaw(raw).waitForClose();
        server.start();
        auto socket = client();
        socket->connect("localhost", server.portText());
        EXPECT_EQ(socket->recvString(kLongWait), "220 go");
        socket->sslDoConnect();
        ASSERT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
        // The reader must give up after kShortWait with an empty line and kWsaETimedOut, whether
        // nothing or a partial record arrived.
        EXPECT_EQ(socket->recvString(kShortWait), "");
        EXPECT_EQ(socket->lastError(), kWsaETimedOut);
    }
}

TEST_F(TlsTest, WritingToAPeerThatHasGoneFailsWithoutEndingTheProcess) {
    ScriptedServer server;
    server.useTls(ca_->localhost(), true);
    // The peer ends the TCP connection without a close notification.
    server.send("221 bye\r\n").close();  // no close notification, just the TCP close
    server.start();

    auto socket = client();
    ASSERT_TRUE(connectOverTls(*socket, server));
    EXPECT_EQ(socket->recvString(kLongWait), "221 bye");
    server.waitFinished();
    // Early writes can still succeed into the local send buffer before the peer's reset comes
    // back, so sending repeats, up to 100 times, until an error appears. A write on a reset
    // connection raises SIGPIPE by default on POSIX, so the process surviving this loop is part of
    // the check.
    for (int i = 0; i < 100 && socket->lastError() == 0; ++i) {
        socket->sendString("NOOP\r\n");
    }
    // The failure surfaces as kWsaESysNotReady on the socket, with a non-zero code kept on the TLS
    // object.
    EXPECT_EQ(socket->lastError(), kWsaESysNotReady);
    EXPECT_NE(socket->ssl().lastError(), 0);
}

TEST_F(TlsTest, WritesUnderABoundedTimeOutArriveWhole) {
    // Several MiB, so that the library has to wait for room and repeat its writes.
    const std::string big(4 << 20, 'x');
    ScriptedServer server;
    server.useTls(ca_->localhost(), true);
    server.expectLine().send("250 OK\r\n").waitForClose();
    server.start();

    auto socket = client();
    // Bounds each wait for send room without ending a transfer that keeps making progress.
    socket->setFallbackTimeout(kLongWait);
    ASSERT_TRUE(connectOverTls(*socket, server));
    socket->sendString(big + "\r\n");
    EXPECT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
    EXPECT_EQ(socket->sendCounter(), static_cast<int>(big.size() + 2));
    EXPECT_EQ(socket->recvString(kLongWait), "250 OK");
    socket->closeSocket();
    server.waitFinished();
    EXPECT_TRUE(server.failures().empty());
    // The server got the whole payload as one line, its CR LF removed by lines().
    EXPECT_EQ(server.lines(), (std::vector<std::string>{big}));
}

// A wait bounded by the connection time-out, or by the fallback time-out while that is 0.
struct WaitBound {
    const char* name;
    int connectionTimeout;
    int fallbackTimeout;
};
constexpr WaitBound kWaitBounds[] = {{"ConnectionTimeout", 300, 0}, {"fallback time-out", 0, 300}};

TEST_F(TlsTest, APeerThatStopsReadingCannotHoldTheWriter) {
    // 16 << 20 is 16,777,216 bytes.
    const std::string tooMuch(16 << 20, 'x');  // far more than the system buffers take
    for (const auto& [name, connectionTimeout, fallbackTimeout] : kWaitBounds) {
        SCOPED_TRACE(name);
        ScriptedServer server;
        server.useTls(ca_->localhost(), true);
        // The server completes the handshake and then never reads, so the client's writes stop
        // once the buffers on both sides are full.
        server.stall();
        server.start();
        auto socket = client();
        socket->setConnectionTimeout(connectionTimeout);
        socket->setFallbackTimeout(fallbackTimeout);
        ASSERT_TRUE(connectOverTls(*socket, server));
        socket->sendString(tooMuch);
        EXPECT_EQ(socket->lastError(), kWsaETimedOut);
        EXPECT_EQ(socket->lastErrorDesc(), "Connection timed out");
        EXPECT_EQ(socket->ssl().lastError(), kWsaETimedOut);
        // Bytes written before the time-out are still counted: more than 0 and fewer than the
        // whole payload.
        EXPECT_GT(socket->sendCounter(), 0);
        EXPECT_LT(socket->sendCounter(), static_cast<int>(tooMuch.size()));
        // Closing does not wait for room for the close notification either.
        socket->closeSocket();
        // socket() of -1 shows the handle was released even though the close notification could
        // not be sent.
        EXPECT_EQ(socket->socket(), -1);
        EXPECT_FALSE(socket->ssl().sslEnabled());
    }
}

TEST_F(TlsTest, APeerThatAsksForKeyUpdatesAndNeverReadsCannotHoldTheReader) {
    // Every key update the server sends asks for one back, which the client's read has to send
    // before it can go on; the server never reads, so those answers fill the connection.
    for (const auto& [name, connectionTimeout, fallbackTimeout] : kWaitBounds) {
        SCOPED_TRACE(name);
        ScriptedServer server;
        server.useTls(ca_->localhost(), true);
        server.floodKeyUpdates();
        server.start();
        auto socket = client();
        socket->setConnectionTimeout(connectionTimeout);
        socket->setFallbackTimeout(fallbackTimeout);
        ASSERT_TRUE(connectOverTls(*socket, server));
        // Key update messages exist only in TLS 1.3, so the case needs that version to mean
        // anything.
        ASSERT_EQ(socket->ssl().getSSLVersion(), "TLSv1.3");
        const int small = 4096;
        // A small send buffer makes the client's key update answers fill the connection sooner.
        ASSERT_EQ(::setsockopt(socket->socket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);

        // The read itself waits without limit: only the bounded wait for room can end it.
        HangGuard guard(socket->socket(), std::chrono::seconds(30));
        // -1 gives the read no limit of its own; the only bound left is the wait for room to send
        // the key update answers.
        EXPECT_EQ(socket->recvString(-1), "");
        ASSERT_TRUE(guard.callEnded()) << "the read never ended";
        EXPECT_EQ(socket->lastError(), kWsaETimedOut);
        EXPECT_EQ(socket->lastErrorDesc(), "Connection timed out");
        EXPECT_EQ(socket->ssl().lastError(), kWsaETimedOut);
        socket->closeSocket();
        EXPECT_EQ(socket->socket(), -1);
        EXPECT_TRUE(server.failures().empty());
    }
}

TEST_F(TlsTest, CloseIsNotHeldByAServerThatNeverStopsSending) {
    ScriptedServer server;
    server.useTls(ca_->localhost(), true);
    // After reading QUIT, the server sends data without end.
    server.send("220 hi\r\n").expectLine().flood();
    server.start();

    auto socket = client();
    ASSERT_TRUE(connectOverTls(*socket, server));
    EXPECT_EQ(socket->recvString(kLongWait), "220 hi");
    socket->sendString("QUIT\r\n");
    // Readable data shows the flood has begun before the close is tried.
    ASSERT_TRUE(socket->canRead(kLongWait));
    ASSERT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
    socket->closeSocket();
    EXPECT_EQ(socket->socket(), -1);
    // Closing while data keeps arriving must return at once and record no error.
    EXPECT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
    EXPECT_FALSE(socket->ssl().sslEnabled());
    server.waitFinished();
    EXPECT_EQ(server.lines(), (std::vector<std::string>{"QUIT"}));
}

TEST_F(TlsTest, SilentServerCannotHoldTheHandshake) {
    struct Bound {
        const char* name;
        int connectionTimeout;
        int fallbackTimeout;
    };
    const Bound bounds[] = {{"ConnectionTimeout", kShortWait, 0},
                            {"fallback time-out", 0, kShortWait}};
    for (const auto& [name, connectionTimeout, fallbackTimeout] : bounds) {
        SCOPED_TRACE(name);
        // Without useTls, the server never answers the client's hello, so the handshake has
        // nothing to read.
        ScriptedServer server;  // accepts, then never answers the client's hello
        server.waitForClose();
        server.start();
        auto socket = client();
        socket->setConnectionTimeout(connectionTimeout);
        socket->setFallbackTimeout(fallbackTimeout);
        socket->connect("localhost", server.portText());
        ASSERT_EQ(socket->lastError(), 0) << socket->lastErrorDesc();
        socket->sslDoConnect();
        // A handshake cut short by either time-out is reported with the generic not-ready code and
        // text.
        EXPECT_EQ(socket->lastError(), kWsaESysNotReady);
        EXPECT_EQ(socket->lastErrorDesc(), "Network subsystem is unusable");
        EXPECT_FALSE(socket->ssl().sslEnabled());
        // The bounded handshake leaves the socket in blocking mode for later calls.
        EXPECT_FALSE(socket->nonBlockMode());
    }
}

TEST_F(TlsTest, FailuresBeforeTheHandshake) {
    ScriptedServer server;
    server.waitForClose();
    server.start();

    auto missingCaFile = client();
    // A CA file that does not exist makes context setup fail inside the library. The specific text
    // it leaves differs from the generic not-ready message.
    missingCaFile->ssl().setCertCAFile(ca_->folder() + "/missing.pem");
    missingCaFile->connect("localhost", server.portText());
    missingCaFile->sslDoConnect();
    EXPECT_EQ(missingCaFile->lastError(), kWsaESysNotReady);
    EXPECT_NE(missingCaFile->ssl().lastError(), 0);
    EXPECT_FALSE(missingCaFile->lastErrorDesc().empty());
    EXPECT_NE(missingCaFile->lastErrorDesc(), "Network subsystem is unusable");

    // Versions never offered, the ones older than TLS 1.2 included: no handshake is tried.
    for (const SSLType type : {SSLType::LT_SSHv2, SSLType::LT_SSLv2, SSLType::LT_SSLv3,
                               SSLType::LT_TLSv1, SSLType::LT_TLSv1_1}) {
        // The enum's integer value names the type in the trace.
        SCOPED_TRACE(static_cast<int>(type));
        auto pinned = client();
        pinned->ssl().setSSLType(type);
        pinned->connect("localhost", server.portText());
        pinned->sslDoConnect();
        EXPECT_EQ(pinned->lastError(), kWsaESysNotReady);
        EXPECT_EQ(pinned->ssl().lastError(), 0);
        EXPECT_EQ(pinned->lastErrorDesc(), "Network subsystem is unusable");
        EXPECT_FALSE(pinned->ssl().sslEnabled());
    }

    auto noHandle = client();
    // connect on the TLS object with no TCP connection returns false without recording an error.
    EXPECT_FALSE(noHandle->ssl().connect());
    EXPECT_EQ(noHandle->ssl().lastError(), 0);
}

// Uses the plain gtest TEST because it needs no test CA. The first line requires that nothing in
// this process registered a default before it ran; the TlsTest cases pass kOpenSsl explicitly
// instead.
TEST(TlsPlugIn, SocketWithoutTlsSupport) {
    EXPECT_EQ(TcpSocket().ssl().libName(), "tls_none");  // the default until one registers
    ScriptedServer server;
    server.waitForClose();
    server.start();
    TcpSocket socket;
    EXPECT_EQ(socket.ssl().libVersion(), "Without SSL support");
    socket.connect(server.host(), server.portText());
    ASSERT_EQ(socket.lastError(), 0);
    // Without a TLS backend, the switch fails with this fixed text and a TLS error code of -1.
    socket.sslDoConnect();
    EXPECT_EQ(socket.lastError(), kWsaESysNotReady);
    EXPECT_EQ(socket.lastErrorDesc(), "SSL/TLS support is not compiled!");
    EXPECT_EQ(socket.ssl().lastError(), -1);
    EXPECT_EQ(socket.ssl().getVerifyCert(), 1);

    // Changes the process-wide default, so default-constructed sockets from here on get OpenSSL.
    // That is also why the unregistered checks above must come first.
    TlsOpenSsl::registerAsDefault();
    TcpSocket registered;
    EXPECT_EQ(registered.ssl().libName(), "tls_openssl");
    // A fresh OpenSSL object starts with the cipher list "DEFAULT" and with verification on.
    EXPECT_EQ(registered.ssl().ciphers(), "DEFAULT");
    EXPECT_TRUE(registered.ssl().verifyCert());
}

TEST(TlsPlugIn, AssignCopiesSettingsButNotState) {
    // Every setting on from differs from the defaults seen in the test above, so each copied value
    // below is proof of copying.
    TcpSocket from(kOpenSsl);
    from.ssl().setVerifyCert(false);
    from.ssl().setCiphers("HIGH");
    from.ssl().setCertCAFile("/ca.pem");
    from.ssl().setSNIHost("mail.example");
    from.ssl().setSSLType(SSLType::LT_TLSv1_2);
    // A copy of a mail component (the background sender's) resumes the run's sessions too.
    const auto sessions = std::make_shared<TlsSessionCache>();
    from.ssl().setSessionCache(sessions);
    TcpSocket to(kOpenSsl);
    // assign carries over the settings and the same shared session cache pointer. Connection state
    // is not copied: the target stays disabled with lastError 0.
    to.ssl().assign(from.ssl());
    EXPECT_EQ(to.ssl().sessionCache(), sessions);
    EXPECT_FALSE(to.ssl().verifyCert());
    EXPECT_EQ(to.ssl().ciphers(), "HIGH");
    EXPECT_EQ(to.ssl().certCAFile(), "/ca.pem");
    EXPECT_EQ(to.ssl().sniHost(), "mail.example");
    EXPECT_EQ(to.ssl().sslType(), SSLType::LT_TLSv1_2);
    EXPECT_FALSE(to.ssl().sslEnabled());
    EXPECT_EQ(to.ssl().lastError(), 0);
}

}  // namespace
}  // namespace lembrix::net
