#pragma once

// TLS client over OpenSSL (linked directly). One context per TLS configuration (CertCAFile,
// VerifyCert, Ciphers, SSLType) is built on first use and shared by every connection of that
// configuration, on any thread; each connect makes its own connection object, with its own
// server name and expected host. The trusted certificates (the system's default paths plus
// CertCAFile) are loaded once per process and CA file. TLS 1.2 is the oldest version spoken,
// whatever the cipher list: a server that offers nothing newer is refused in the handshake, and
// an SSLType pinned to an older version fails before it (as LT_SSLv2 and LT_SSHv2 do).
//
// With a session cache, a connection offers the session kept for its exact settings and keeps
// the sessions the server hands out (TLS 1.2 at the end of the handshake, TLS 1.3 tickets
// after it, read with the first replies), once the connection has been accepted. A resumed
// connection has its certificate checked for the expected host again.

#include <memory>
#include <optional>
#include <string>

#include "net/tlsbase.h"
#include "net/tlssessioncache.h"

struct ssl_st;
struct ssl_ctx_st;
struct ssl_session_st;

namespace lembrix::net {

class TlsOpenSsl : public TlsBase {
  public:
    explicit TlsOpenSsl(TcpSocket& socket);  // ciphers "DEFAULT", verification on
    ~TlsOpenSsl() override;

    // Makes TlsOpenSsl the TLS class of every socket created from now on.
    static void registerAsDefault();

    [[nodiscard]] std::string libVersion() const override;
    [[nodiscard]] std::string libName() const override;  // "tls_openssl"
    bool connect() override;
    bool shutdown() override;
    bool biShutdown() override;
    int sendBuffer(const char* data, int length) override;
    int recvBuffer(char* data, int length) override;
    int waitingData() override;
    [[nodiscard]] std::string getSSLVersion() const override;
    [[nodiscard]] std::string getCipherName() const override;
    [[nodiscard]] int getVerifyCert() const override;
    // The last connect resumed a session from the session cache (until the next connect).
    [[nodiscard]] bool resumed() const override { return resumed_; }
    // The context of the current connection (shared with every connection of the same
    // configuration); none while idle.
    [[nodiscard]] const ssl_ctx_st* context() const { return ctx_.get(); }

  private:
    struct CtxDeleter {
        void operator()(ssl_ctx_st* ctx) const;
    };
    struct SslDeleter {
        void operator()(ssl_st* ssl) const;
    };

    bool prepareContext();
    bool initContext();
    bool attachToSocket();
    bool setPeerName();
    // Server name sent and expected in the certificate: SNIHost, else the host connected to.
    [[nodiscard]] const std::string& expectedName() const;
    // With a session cache: the key of this connection, and its session offered when one is
    // kept. Never fails the connect: without a session the handshake is a full one.
    void offerSession();
    bool handshake();
    // A resumed connection skips the certificate chain check; the certificate it carries is
    // still checked for the expected name (the cache key makes this hold already).
    [[nodiscard]] bool resumedPeerMatches() const;
    // After the decision on the connection: an accepted one keeps the session that came during
    // the handshake, a refused or failed one keeps nothing and drops the session it offered.
    void settleSessions(bool accepted);
    // The library's callback for every new session of a connection.
    static int onNewSession(ssl_st* ssl, ssl_session_st* session);
    // One SSL_read or SSL_write (io), repeated while onWant(code, result) answers nullopt to
    // SSL_ERROR_WANT_READ or SSL_ERROR_WANT_WRITE; otherwise onWant's value is the result.
    template <typename Io, typename OnWant>
    int runIo(Io io, OnWant onWant);
    // The answer to SSL_ERROR_WANT_WRITE: nullopt once the send buffer has room; otherwise
    // result, with lastError() 10060 when the bounded wait ran out.
    std::optional<int> waitForRoom(int code, int result);
    // The bound of one wait for the handle: the socket's bounded time-out, -1 for none.
    [[nodiscard]] int waitLimit() const;
    void freeContext();
    // Moves the oldest queued library error into lastError()/lastErrorDesc() and empties the
    // queue; true when there was none.
    bool takeLibraryError();

    std::unique_ptr<ssl_ctx_st, CtxDeleter> ctx_;
    std::unique_ptr<ssl_st, SslDeleter> ssl_;
    // The session state of the current connection.
    std::shared_ptr<TlsSessionCache> connectionCache_;
    std::optional<TlsSessionCache::Key> sessionKey_;
    TlsSessionCache::Session pendingSession_;  // came before the connection was accepted
    bool offered_ = false;
    bool accepted_ = false;
    bool resumed_ = false;
};

}  // namespace lembrix::net
