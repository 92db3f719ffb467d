#pragma once

// TLS client over OpenSSL (linked directly). One context per TLS configuration (CertCAFile,
// VerifyCert, Ciphers, SSLType) is built on first use and shared by every connection of that
// configuration, on any thread; each connect makes its own connection object, with its own
// server name and expected host. The trusted certificates (the system's default paths plus
// CertCAFile) are loaded once per process and CA file. TLS 1.2 is the oldest version spoken,
// whatever the cipher list: a server that offers nothing newer is refused in the handshake, and
// an SSLType pinned to an older version fails before it (as LT_SSLv2 and LT_SSHv2 do).

#include <memory>
#include <optional>
#include <string>

#include "net/tlsbase.h"

struct ssl_st;
struct ssl_ctx_st;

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
    bool handshake();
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
};

}  // namespace lembrix::net
